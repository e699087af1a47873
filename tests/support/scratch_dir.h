// A scratch directory for tests: fresh, made the current directory while it
// lives (unless asked not to), removed afterwards; and whole-file reads and
// writes. Without GoogleTest: the fuzz targets use it too.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ziduve::test {

// A fresh temporary directory that is the current directory while it lives.
class ScratchDir {
public:
    // Whether the directory becomes the current one while it lives.
    enum class Enter { yes, no };

    ScratchDir() : ScratchDir(Enter::yes) {}
    explicit ScratchDir(Enter enter) {
        // Short: the library holds port names of at most 19 characters, and
        // tests put the device's link in here ("/tmp/zd-XXXXXX/sat").
        std::string pattern = "/tmp/zd-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        if (enter == Enter::no) return;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Writes the file of that name with content; its path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;  // empty: the current directory was left alone
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string ScratchDir::write(const std::string &name, const std::string &content) const {
    write_file(file(name), content);
    return file(name);
}

}  // namespace ziduve::test

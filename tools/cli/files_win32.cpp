#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "files_platform.h"
#include "win32_text.h"

namespace ziduve::cli::files {

std::filesystem::path path_from_utf8(const std::string &text) { return wide_text(text); }
std::string path_text(const std::filesystem::path &path) { return utf8_text(path.wstring()); }

std::tm local_time(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

bool writable_folder(const std::filesystem::path &dir) {
    // The only sure answer on Windows (ACLs, read-only media) is a file made
    // and removed again.
    wchar_t probe[MAX_PATH + 1];
    if (GetTempFileNameW(dir.c_str(), L"zdv", 0, probe) == 0) return false;
    DeleteFileW(probe);
    return true;
}

Written write_new_file(const std::filesystem::path &path, std::string_view content) {
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) return {false, errno};
    bool ok = true;
    int err = 0;
    while (ok && !content.empty()) {
        const unsigned chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(content.size());
        const int n = ::_write(fd, content.data(), chunk);
        if (n <= 0) {
            ok = false;
            err = errno;
        } else {
            content.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::_close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return {true, 0};
    ::_wunlink(path.c_str());
    return {true, err};
}

}  // namespace ziduve::cli::files

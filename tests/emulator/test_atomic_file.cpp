// The atomic replacement of a file: the new content whole with its mode,
// nothing left beside it, and on failure the old file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using ziduve::tools::remove_atomic_leftovers;
using ziduve::tools::replace_file_atomically;

namespace {

// A file that cannot be opened also reads as empty, so a check for empty content proves nothing
// alone; the test below follows it with stat(), which fails if the file is gone.
std::string content_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because directory iteration has no fixed order and the result is compared with a literal
// list.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(AtomicFile, ReplacesWholeWithItsModeAndLeavesNothingBeside) {
    ziduve::test::ScratchDir dir;
    const fs::path file = dir.path() / "estado";
    // The old text is longer than the new, so a rewrite in place without truncation would show as
    // a leftover tail. The temporary stream closes, and so flushes, at the end of the statement.
    std::ofstream(file) << "antigo, mais comprido que o novo";
    ::chmod(file.c_str(), 0644);
    // The length is given because the text holds a NUL; without it the string would end after the
    // four letters of "novo".
    const std::string fresh("novo\0com\nbytes", 14);
    // The result is an error code, so false means success.
    ASSERT_FALSE(replace_file_atomically(file.string(), fresh, 0600));
    EXPECT_EQ(content_of(file), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"estado"});

    ASSERT_FALSE(replace_file_atomically(file.string(), "", 0640));
    EXPECT_EQ(content_of(file), "");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFile, AFailedReplacementLeavesTheOldStateAndNoTemporaryFile) {
    ziduve::test::ScratchDir dir;
    // A folder where the file should be: the rename fails.
    const fs::path taken = dir.path() / "ocupado";
    fs::create_directory(taken);
    std::ofstream(taken / "dentro") << "x";
    EXPECT_TRUE(replace_file_atomically(taken.string(), "novo"));
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_EQ(content_of(taken / "dentro"), "x");
    // No folder to put the temporary file in.
    const std::error_code missing = replace_file_atomically((dir.path() / "falta" / "arquivo").string(), "novo");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    // Checked after both failures: neither a temporary file nor the folder "falta" may have
    // appeared.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ocupado"});
}

TEST(AtomicFile, LeftoversOfAKilledReplacementAreRemovedAndNothingElse) {
    ziduve::test::ScratchDir dir;
    const fs::path file = dir.path() / "estado";
    // Only a suffix of exactly six characters on this file's own name counts as a leftover:
    // "a1B2c3" goes, while three or seven characters, another file's name and the lock stay.
    for (const char *name :
         {"estado", "estado.tmp-a1B2c3", "estado.tmp-abc", "estado.tmp-abcdefg", "outro.tmp-a1B2c3", "estado.lock"})
        std::ofstream(dir.path() / name) << "x";
    remove_atomic_leftovers(file.string());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"estado", "estado.lock", "estado.tmp-abc",
                                                              "estado.tmp-abcdefg", "outro.tmp-a1B2c3"}));
}

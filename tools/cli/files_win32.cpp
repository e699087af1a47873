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

int open_new_file(const std::filesystem::path &path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

long write_some(int fd, std::string_view content) {
    // _write takes an unsigned count.
    const unsigned chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(content.size());
    return ::_write(fd, content.data(), chunk);
}

int close_file(int fd) { return ::_close(fd); }

}  // namespace ziduve::cli::files

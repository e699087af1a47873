// The tool's process on Windows.
#include <io.h>
#include <windows.h>

// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#include "console.h"
#include "win32_text.h"

namespace ziduve::cli {

namespace {

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A stream's bytes (UTF-8) to a console as wide characters: a character
// split between two writes waits for its last bytes.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

    bool write(std::string_view text) {
        pending_.append(text);
        // The end of the last whole character.
        std::size_t whole = pending_.size();
        for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
            if ((c & 0xC0) != 0x80) {  // a lead byte, or ASCII
                const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (length > back) whole = pending_.size() - back;
                break;
            }
        }
        const std::wstring wide = wide_text(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(console_, wide.data() + done, chunk, &written, nullptr) || written == 0) return false;
            done += written;
        }
        return true;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return write(std::string_view(&ch, 1)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        return write(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
    }

private:
    HANDLE console_;
    std::string pending_;
};

ConsoleBuffer *console_output = nullptr;  // set when standard output is a console

}  // namespace

void prepare_console() {
    // For what writes bytes to the console (the library's own messages): a
    // console reads them as UTF-8 only with its code page set (the default
    // is the OEM page, 850 in Brazil). Redirected output gets the bytes.
    SetConsoleOutputCP(CP_UTF8);
    static ConsoleBuffer output(GetStdHandle(STD_OUTPUT_HANDLE));
    static ConsoleBuffer error(GetStdHandle(STD_ERROR_HANDLE));
    if (is_console(GetStdHandle(STD_OUTPUT_HANDLE))) {
        std::cout.rdbuf(&output);
        console_output = &output;
    }
    if (is_console(GetStdHandle(STD_ERROR_HANDLE))) std::cerr.rdbuf(&error);
}

bool write_standard_output(std::string_view text) {
    if (console_output != nullptr) {
        std::cout.flush();
        return console_output->write(text);
    }
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

bool error_output_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

ProgramArguments::ProgramArguments(int argc, char **argv) {
    int wide_count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide != nullptr && wide_count == argc) {
        for (int i = 0; i < wide_count; ++i) texts_.push_back(utf8_text(wide[i]));
    } else {
        for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i]);
    }
    if (wide != nullptr) LocalFree(wide);
    for (std::string &t : texts_) pointers_.push_back(t.data());
}

}  // namespace ziduve::cli

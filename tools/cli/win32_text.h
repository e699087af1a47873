// Texts between the tool (UTF-8) and Windows' wide-character APIs, and the
// system's error codes told in Portuguese.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace ziduve::cli {

std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);

// What a Windows error code means, in Portuguese for the codes that loading
// a DLL and opening a port meet (the code's number always follows), else
// the system's own text.
std::string windows_error_text(DWORD code);

}  // namespace ziduve::cli

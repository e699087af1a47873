#include "win32_text.h"

namespace ziduve::cli {

std::wstring wide_text(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8_text(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string windows_error_text(DWORD code) {
    const char *known = nullptr;
    switch (code) {
    case ERROR_FILE_NOT_FOUND: known = "arquivo ou porta não encontrado"; break;
    case ERROR_PATH_NOT_FOUND: known = "caminho não encontrado"; break;
    case ERROR_ACCESS_DENIED: known = "acesso negado"; break;
    case ERROR_SHARING_VIOLATION: known = "violação de compartilhamento: outro programa está usando"; break;
    case ERROR_MOD_NOT_FOUND:
        known = "o módulo especificado não foi encontrado (falta uma DLL de que ele depende)";
        break;
    case ERROR_PROC_NOT_FOUND:
        known = "o procedimento especificado não foi encontrado (uma DLL de outra versão)";
        break;
    case ERROR_BAD_EXE_FORMAT: known = "não é um aplicativo Win32 válido (DLL de outra largura, 32 ou 64 bits)"; break;
    case ERROR_DLL_INIT_FAILED: known = "a rotina de inicialização da DLL falhou"; break;
    default: break;
    }
    std::string text;
    if (known != nullptr) {
        text = known;
    } else {
        wchar_t *buffer = nullptr;
        const DWORD n = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
        if (n > 0 && buffer != nullptr) text = utf8_text(std::wstring_view(buffer, n));
        if (buffer != nullptr) LocalFree(buffer);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
        if (text.empty()) text = "erro do Windows";
    }
    return text + " (erro " + std::to_string(code) + ")";
}

}  // namespace ziduve::cli

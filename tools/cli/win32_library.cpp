#include "win32_library.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "win32_text.h"

namespace ziduve::cli {

std::wstring module_path(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring folder_of(const std::wstring &path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring program_folder() { return folder_of(module_path(nullptr)); }

std::optional<std::wstring> find_dll(const std::wstring &name, const std::wstring &folder) {
    if (!folder.empty()) {
        const std::wstring beside = folder + L"\\" + name;
        if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
    }
    std::wstring found(MAX_PATH, L'\0');
    const DWORD n = SearchPathW(nullptr, name.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(),
                                nullptr);
    if (n == 0 || n >= found.size()) return std::nullopt;
    found.resize(n);
    return found;
}

namespace {

// Little-endian fields of the file, bounds-checked.
class Bytes {
public:
    explicit Bytes(std::string data) : data_(std::move(data)) {}
    bool has(std::size_t offset, std::size_t n) const { return offset <= data_.size() && n <= data_.size() - offset; }
    std::uint32_t u16(std::size_t o) const { return has(o, 2) ? byte(o) | byte(o + 1) << 8 : 0; }
    std::uint32_t u32(std::size_t o) const { return has(o, 4) ? u16(o) | u16(o + 2) << 16 : 0; }
    // A NUL-terminated name at the offset, at most 512 bytes.
    std::string name(std::size_t o) const {
        std::string out;
        while (has(o, 1) && data_[o] != '\0' && out.size() < 512) out += data_[o++];
        return out;
    }

private:
    std::uint32_t byte(std::size_t o) const { return static_cast<unsigned char>(data_[o]); }
    std::string data_;
};

struct Section {
    std::uint32_t address, size, raw;
};

}  // namespace

std::optional<PeImage> read_pe(const std::wstring &path, std::string &error) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        error = "não pode ser lido";
        return std::nullopt;
    }
    const Bytes f(std::string(std::istreambuf_iterator<char>(in), {}));
    if (f.u16(0) != 0x5A4D) {  // "MZ"
        error = "não é um programa nem uma DLL do Windows";
        return std::nullopt;
    }
    const std::size_t pe = f.u32(0x3C);
    if (f.u32(pe) != 0x00004550) {  // "PE\0\0"
        error = "não é um programa nem uma DLL do Windows (sem cabeçalho PE)";
        return std::nullopt;
    }
    PeImage image;
    const std::size_t header = pe + 4;
    image.machine = f.u16(header);
    const std::uint32_t sections = f.u16(header + 2);
    const std::uint32_t optional_size = f.u16(header + 16);
    image.dll = (f.u16(header + 18) & IMAGE_FILE_DLL) != 0;
    image.bits = image.machine == IMAGE_FILE_MACHINE_I386    ? 32
                 : image.machine == IMAGE_FILE_MACHINE_AMD64 ? 64
                 : image.machine == 0xAA64                   ? 64  // ARM64
                                                             : 0;
    const std::size_t optional = header + 20;
    const std::uint32_t magic = f.u16(optional);
    // The data directories: 96 bytes into the 32-bit optional header, 112
    // into the 64-bit one.
    const std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
    std::vector<Section> table;
    for (std::uint32_t i = 0; i < sections && i < 96; ++i) {
        const std::size_t s = optional + optional_size + i * 40;
        table.push_back({f.u32(s + 12), std::max(f.u32(s + 8), f.u32(s + 16)), f.u32(s + 20)});
    }
    auto offset = [&](std::uint32_t rva) -> std::size_t {
        for (const Section &s : table)
            if (rva >= s.address && rva - s.address < s.size) return s.raw + (rva - s.address);
        return SIZE_MAX;
    };
    // Export directory (entry 0): its names.
    if (const std::size_t exp = offset(f.u32(directories)); f.u32(directories) != 0 && f.has(exp, 40)) {
        const std::uint32_t count = std::min<std::uint32_t>(f.u32(exp + 24), 65536);
        const std::size_t names = offset(f.u32(exp + 32));
        for (std::uint32_t i = 0; i < count && names != SIZE_MAX; ++i) {
            const std::size_t name = offset(f.u32(names + 4 * i));
            if (name != SIZE_MAX) image.exports.push_back(f.name(name));
        }
    }
    // Import directory (entry 1): one descriptor of 20 bytes per DLL, ended
    // by an empty one.
    if (const std::size_t imp = offset(f.u32(directories + 8)); f.u32(directories + 8) != 0 && imp != SIZE_MAX) {
        for (std::size_t d = imp; f.has(d, 20) && f.u32(d + 12) != 0 && image.imports.size() < 256; d += 20) {
            const std::size_t name = offset(f.u32(d + 12));
            if (name != SIZE_MAX) image.imports.push_back(f.name(name));
        }
    }
    return image;
}

std::string machine_text(const PeImage &image) {
    switch (image.machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86 (32 bits)";
    case IMAGE_FILE_MACHINE_AMD64: return "x64 (64 bits)";
    case 0xAA64: return "ARM64 (64 bits)";
    default: break;
    }
    char text[48];
    std::snprintf(text, sizeof text, "máquina 0x%04x", image.machine);
    return text;
}

std::string file_version(const std::wstring &path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
    struct Translation {
        WORD language, code_page;
    } *translations = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations), &length) &&
        length >= sizeof(Translation)) {
        wchar_t key[64];
        std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[0].language,
                      translations[0].code_page);
        wchar_t *text = nullptr;
        if (VerQueryValueW(data.data(), key, reinterpret_cast<void **>(&text), &length) && length > 0)
            return utf8_text(std::wstring_view(text, wcsnlen(text, length)));
    }
    VS_FIXEDFILEINFO *fixed = nullptr;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) && fixed != nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
        return text;
    }
    return {};
}

}  // namespace ziduve::cli

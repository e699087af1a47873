// vezivevi.ini for a host that is to talk to the emulator, written row by
// row from the library's settings table, so that it names only keys that the
// library reads.
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "emulator.h"
#include "settings_table.h"

namespace ziduve::emu {

namespace {

// Values are written in double quotes, so that ";" and "#" in a path do not
// start a comment; a quote or a line break cannot be written at all.
std::string quoted(const std::string &value, const char *what) {
    if (value.find_first_of("\"\r\n") != std::string::npos)
        throw std::invalid_argument("o valor de " + std::string(what) +
                                    " no vezivevi.ini não pode ter aspas nem quebras de linha");
    return "\"" + value + "\"";
}

// The value that the file gets for the row, or nothing to leave it out.
std::optional<std::string> value_of(const settings::Row &row, const IniSettings &s) {
    switch (row.field) {
    case settings::Field::LogEnable: return s.log_enable ? "1" : "0";
    case settings::Field::LogLevel: return std::to_string(s.log_level);
    case settings::Field::LogFile:
        if (s.log_file.empty()) return std::nullopt;
        return quoted(s.log_file, row.key);
    case settings::Field::Port: return quoted(s.port, row.key);
    case settings::Field::KeepOpen:
        if (!s.keep_open) return std::nullopt;
        return *s.keep_open ? "1" : "0";
    case settings::Field::Timeout: {
        std::optional<std::string> value;  // the last one given for the command, as the reader would take it
        for (const auto &[command, seconds] : s.timeouts)
            if (settings::same_name(command, row.key)) value = std::to_string(seconds);
        return value;
    }
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path write_ini(const std::filesystem::path &dir, const IniSettings &wanted) {
    if (wanted.port.empty()) throw std::invalid_argument("falta a porta do vezivevi.ini");
    for (const auto &timeout : wanted.timeouts)
        if (settings::find_setting("TIMEOUT", timeout.first) == nullptr)
            throw std::invalid_argument("chave de tempo limite desconhecida no vezivevi.ini: " + timeout.first);
    const std::string text = "; written by the SAT device emulator\n" +
                             settings::ini_text([&](const settings::Row &row) { return value_of(row, wanted); });
    const std::filesystem::path file = dir / "vezivevi.ini";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "não foi possível escrever " + file.string());
    return file;
}

}  // namespace ziduve::emu

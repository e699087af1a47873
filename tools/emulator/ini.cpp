// vezivevi.ini for a host that is to talk to the emulator.
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "emulator.h"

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

}  // namespace

std::filesystem::path write_ini(const std::filesystem::path &dir, const IniSettings &settings) {
    if (settings.port.empty()) throw std::invalid_argument("falta a porta do vezivevi.ini");
    std::string text = "; written by the SAT device emulator\n[DEBUG]\n";
    text += "LOG_ENABLE = " + std::string(settings.log_enable ? "1" : "0") + "\n";
    text += "LOG_LEVEL = " + std::to_string(settings.log_level) + "\n";
    if (!settings.log_file.empty()) text += "LOG_FILE = " + quoted(settings.log_file, "LOG_FILE") + "\n";
    text += "\n[DEVICE]\nPORT = " + quoted(settings.port, "PORT") + "\n";
    text += "KEEP_OPEN = " + std::string(settings.keep_open ? "1" : "0") + "\n";
    if (!settings.timeouts.empty()) text += "\n[TIMEOUT]\n";
    for (const auto &[command, seconds] : settings.timeouts) {
        if (command.empty() || command.find_first_of(" =;#[]\"\r\n") != std::string::npos)
            throw std::invalid_argument("chave de tempo limite inválida no vezivevi.ini");
        text += command + " = " + std::to_string(seconds) + "\n";
    }
    const std::filesystem::path file = dir / "vezivevi.ini";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "não foi possível escrever " + file.string());
    return file;
}

}  // namespace ziduve::emu

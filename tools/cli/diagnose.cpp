// ziduve diagnostico, and the reasons the tool adds to the library's texts.
#include "diagnose.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "cli.h"
#include "commands.h"
#include "diagnose_settings.h"
#include "library_loader.h"
#include "settings_table.h"
#include "ziduve.h"

namespace ziduve::cli {

namespace {

constexpr const char *INI_FILE = "vezivevi.ini";
constexpr const char *SEE_DIAGNOSIS = "veja `ziduve diagnostico`";
constexpr const char *OPEN_FAILED = "Erro ao tentar abrir a porta";
constexpr const char *TIMED_OUT = "Timeout durante a comunicação com o SAT.";
constexpr unsigned SAT_VENDOR = 0x0525;
constexpr unsigned SAT_PRODUCT = 0xA4A7;

// ---- vezivevi.ini as the library will take it ------------------------------

IniReading read_settings() { return read_ini(INI_FILE); }

std::string port_path(const std::string &port) { return port[0] == '/' ? port : "/dev/" + port; }

bool is_auto(const std::string &port) { return port.rfind("AUTO", 0) == 0; }
bool is_api(const std::string &port) { return port.rfind("API", 0) == 0; }

// ---- USB devices from sysfs -----------------------------------------------

std::optional<unsigned> hex_attribute(const std::string &dir, const char *name) {
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || v > 0xFFFF) return std::nullopt;
    return static_cast<unsigned>(v);
}

struct UsbTty {
    std::string name;  // ttyACM0
    unsigned vendor = 0, product = 0;
};

// Every tty that sits on a USB device, with that device's numbers.
std::vector<UsbTty> usb_ttys() {
    std::vector<UsbTty> found;
    DIR *dir = ::opendir("/sys/class/tty");
    if (dir == nullptr) return found;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/sys/class/tty/") + e->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::filesystem::path path = target[0] == '/' ? std::filesystem::path(target)
                                                      : std::filesystem::path("/sys/class/tty") / target;
        path = path.lexically_normal();
        for (path = path.parent_path(); path.string().size() > std::strlen("/sys/devices"); path = path.parent_path()) {
            auto vendor = hex_attribute(path.string(), "idVendor");
            auto product = hex_attribute(path.string(), "idProduct");
            if (vendor && product) {
                found.push_back({e->d_name, *vendor, *product});
                break;
            }
        }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const UsbTty &a, const UsbTty &b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return found;
}

std::vector<std::string> sat_ttys(const std::vector<UsbTty> &ttys) {
    std::vector<std::string> names;
    for (const UsbTty &t : ttys)
        if (t.vendor == SAT_VENDOR && t.product == SAT_PRODUCT) names.push_back(t.name);
    return names;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// ---- Who holds a port -----------------------------------------------------

std::string program_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// The other process that locks the file (from /proc/locks), else one that
// has it open (from /proc/PID/fd); 0 when none is seen.
long holder_of(const std::string &path) {
    struct stat port {};
    if (::stat(path.c_str(), &port) != 0) return 0;
    const long self = static_cast<long>(::getpid());
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (pid != self && inode == port.st_ino && makedev(major, minor) == port.st_dev) return pid;
    }
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    long found = 0;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR *d = ::opendir(fds.c_str());
        if (d == nullptr) continue;
        while (dirent *f = ::readdir(d)) {
            struct stat st {};
            if (f->d_name[0] == '.' || ::stat((fds + "/" + f->d_name).c_str(), &st) != 0) continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == port.st_rdev) found = pid;
        }
        ::closedir(d);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

bool process_runs(const std::string &program) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool runs = false;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && program_of(pid) == program) runs = true;
    }
    ::closedir(proc);
    return runs;
}

std::string user_name() {
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::to_string(::getuid());
}

// Whether the user is in the group: in this session, or only in the group
// file (so only after logging in again).
struct Membership {
    bool now = false;
    bool listed = false;
};

Membership membership(gid_t gid) {
    Membership m;
    if (::getegid() == gid) m.now = true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) >= 0)
        m.now = m.now || std::find(groups.begin(), groups.end(), gid) != groups.end();
    if (const passwd *pw = ::getpwuid(::getuid())) {
        int count = 64;
        std::vector<gid_t> listed(64);
        if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) < 0) {
            listed.resize(static_cast<std::size_t>(count));
            ::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count);
        }
        listed.resize(static_cast<std::size_t>(std::max(count, 0)));
        m.listed = std::find(listed.begin(), listed.end(), gid) != listed.end();
    }
    return m;
}

std::string group_name(gid_t gid) {
    const group *g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

// What keeps this user from the port, checked the way the library opens it
// (and released at once): nullopt when it opens.
std::optional<Finding> port_access(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Finding{"porta", Level::Erro, "a porta " + path + " não existe",
                       "conecte o SAT, ou corrija PORT em vezivevi.ini (ziduve GetMapaPortasSAT lista as portas dos "
                       "SAT conectados)"};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            const std::string group = group_name(st.st_gid);
            const Membership m = membership(st.st_gid);
            std::string todo = m.listed ? "o usuário " + user_name() + " já está no grupo " + group +
                                              ": saia e entre de novo na sessão para que valha"
                                        : "sudo adduser " + user_name() + " " + group +
                                              " e depois saia e entre de novo na sessão";
            return Finding{
                "acesso", Level::Erro,
                "o usuário " + user_name() + " não pode abrir " + path + " (grupo " + group + ", modo " + mode + ")",
                todo};
        }
        if (err == EBUSY) {
            const long pid = holder_of(path);
            return Finding{"acesso", Level::Erro,
                           "a porta " + path + " está em uso" +
                               (pid ? " pelo processo " + std::to_string(pid) + " (" + program_of(pid) + ")" : ""),
                           "feche o programa que a usa, ou use o SAT por ele (por exemplo ziduve --hub)"};
        }
        return Finding{"acesso", Level::Erro, "a porta " + path + " não abre: " + std::strerror(err),
                       "verifique o cabo e o nome da porta"};
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) {
        const long pid = holder_of(path);
        return Finding{"acesso", Level::Erro,
                       "a porta " + path + " está em uso" +
                           (pid ? " pelo processo " + std::to_string(pid) + " (" + program_of(pid) + ")" : ""),
                       "feche o programa que a usa, ou use o SAT por ele (por exemplo ziduve --hub)"};
    }
    return std::nullopt;
}

bool udev_rule_installed() {
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                            "/usr/local/lib/udev/rules.d"})
        if (::access((std::string(dir) + "/60-ziduve.rules").c_str(), F_OK) == 0) return true;
    return false;
}

// The port the library will open, and the findings about it.
struct PortPlan {
    std::string path;  // empty: none to check
};

// ---- The checks -----------------------------------------------------------

void check_settings(const IniReading &s, std::vector<Finding> &out) {
    std::string here;
    std::error_code ec;
    here = std::filesystem::current_path(ec).string();
    if (!s.present)
        out.push_back({"configuração", Level::Aviso,
                       "não há vezivevi.ini em " + here + ": a biblioteca usa os valores de fábrica (" +
                           settings_summary(s) + ")",
                       "crie vezivevi.ini nesta pasta, ou execute o programa na pasta que o contém"});
    else if (!s.read)
        out.push_back({"configuração", Level::Erro,
                       "vezivevi.ini em " + here + " não vale: " + s.problem +
                           "; a biblioteca usa os valores de fábrica (" + settings_summary(s) + ")",
                       "corrija o arquivo (o leitor da biblioteca escreve o mesmo erro em vezivevi.error)"});
    else {
        // The summary first, as bad as the worst of what follows it.
        Level worst = Level::Ok;
        for (const Finding &f : s.findings) worst = std::max(worst, f.level);
        out.push_back({"configuração", worst, "vezivevi.ini em " + here + ": a biblioteca usa " + settings_summary(s),
                       worst == Level::Ok ? "" : "veja as linhas seguintes"});
        out.insert(out.end(), s.findings.begin(), s.findings.end());
    }
}

PortPlan check_devices(const IniReading &s, std::vector<Finding> &out) {
    const std::vector<UsbTty> ttys = usb_ttys();
    const std::vector<std::string> sats = sat_ttys(ttys);
    std::vector<std::string> others;
    for (const UsbTty &t : ttys)
        if (t.vendor == SAT_VENDOR && t.product != SAT_PRODUCT) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", t.vendor, t.product);
            others.push_back(t.name + " (" + ids + ")");
        }
    const std::string not_sat = others.empty() ? "" : "; " + joined(others) + " é outro produto, não um SAT";
    const bool named = !is_auto(s.port) && !is_api(s.port);
    if (sats.empty())
        out.push_back({"USB", named ? Level::Aviso : Level::Erro,
                       "nenhum SAT no USB (fabricante 0525, produto a4a7)" + not_sat,
                       named ? "a porta configurada não é de um SAT no USB: confira que ela é a do SAT"
                             : "conecte o SAT e verifique o cabo (lsusb deve mostrar 0525:a4a7)"});
    else if (sats.size() == 1) out.push_back({"USB", Level::Ok, "SAT no USB: /dev/" + sats[0] + not_sat, ""});
    else
        out.push_back({"USB", named ? Level::Ok : Level::Aviso,
                       std::to_string(sats.size()) + " SAT no USB: " + joined(sats) + not_sat,
                       named ? ""
                             : "com PORT = AUTO a biblioteca usa o primeiro (" + sats[0] +
                                   "); para escolher, dê PORT = o nome da porta (ou /dev/satN da regra udev)"});

    PortPlan plan;
    if (is_api(s.port)) {
        out.push_back({"porta", Level::Aviso, "PORT = API: o programa escolhe a porta com SetPortaSAT",
                       "use ziduve <comando> --porta PORTA, ou dê PORT = o nome da porta"});
        return plan;
    }
    if (!named) {
        if (!sats.empty()) plan.path = "/dev/" + sats[0];
        return plan;
    }
    if (port_too_long(s)) {
        // Never opened: the finding about the settings says so.
        out.push_back({"porta", Level::Erro,
                       "a biblioteca não abre " + s.port + ": o nome passa de " +
                           std::to_string(settings::PORT_NAME_MAX) + " caracteres",
                       "use PORT = /dev/sat ou um link curto para a porta"});
        return plan;
    }
    plan.path = port_path(s.port);
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(plan.path, ec);
    const std::string kernel = ec ? "" : real.filename().string();
    const bool is_sat = std::find(sats.begin(), sats.end(), kernel) != sats.end();
    if (ec)
        out.push_back({"porta", Level::Erro, "a porta configurada " + plan.path + " não existe",
                       sats.empty() ? "conecte o SAT, ou corrija PORT em vezivevi.ini"
                                    : "corrija PORT em vezivevi.ini: o SAT está em /dev/" + sats[0]});
    else if (!is_sat)
        out.push_back({"porta", sats.empty() ? Level::Aviso : Level::Erro,
                       "a porta configurada " + plan.path + " não é de um SAT no USB",
                       sats.empty() ? "confira que é a porta do SAT (um emulador, um adaptador)"
                                    : "corrija PORT em vezivevi.ini: o SAT está em /dev/" + sats[0]});
    else out.push_back({"porta", Level::Ok, "a porta configurada " + plan.path + " é a do SAT", ""});
    if (ec) plan.path.clear();
    return plan;
}

void check_access(const PortPlan &plan, std::vector<Finding> &out) {
    if (plan.path.empty()) return;
    if (std::optional<Finding> problem = port_access(plan.path)) out.push_back(*problem);
    else
        out.push_back(
            {"acesso", Level::Ok, "o usuário " + user_name() + " abre " + plan.path + " e ninguém mais a usa", ""});
}

void check_system(std::vector<Finding> &out) {
    const bool rule = udev_rule_installed();
    const bool modem_manager = process_runs("ModemManager");
    if (rule)
        out.push_back({"udev", Level::Ok,
                       std::string("regra 60-ziduve.rules instalada") +
                           (modem_manager ? "; o ModemManager roda e deixa o SAT em paz" : ""),
                       ""});
    else
        out.push_back({"udev", Level::Aviso,
                       std::string("regra 60-ziduve.rules não instalada") +
                           (modem_manager ? " e o ModemManager roda: ele pode sondar a porta do SAT" : ""),
                       "instale o pacote libziduve4 (ou cmake --install) e depois sudo udevadm control "
                       "--reload-rules; depois desconecte e conecte o SAT"});
}

// Loads the library (whose load routine may open the port: after the checks
// above) and asks the device; true when it answered.
bool check_round_trip(std::vector<Finding> &out) {
    std::string error;
    if (!load_library(error)) {
        out.push_back(
            {"biblioteca", Level::Erro, "não carrega " + library_file() + ": " + error, "instale o pacote libziduve4"});
        return false;
    }
    out.push_back({"biblioteca", Level::Ok, std::string(VersaoLib()) + " em " + loaded_library_path(), ""});
    const auto start = std::chrono::steady_clock::now();
    const char *reply = ConsultarSAT(GeraNumeroSessao());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string text = reply ? reply : "";
    const std::string took = " em " + std::to_string(ms) + " ms";
    if (exit_status_for_reply(reply) != EXIT_ERRO_LIB) {
        const std::vector<std::string_view> f = split_fields(text);
        out.push_back(
            {"ConsultarSAT", Level::Ok,
             "o SAT respondeu " + std::string(f[1]) + " (" + (f.size() > 2 ? std::string(f[2]) : "") + ")" + took, ""});
        return true;
    }
    out.push_back({"ConsultarSAT", Level::Erro, "sem resposta do SAT: \"" + text + "\"" + took,
                   text == TIMED_OUT ? "o SAT não respondeu: verifique se está ligado e se a porta é a dele"
                                     : "resolva os problemas acima"});
    return false;
}

const char *level_word(Level l) {
    switch (l) {
    case Level::Ok: return "OK";
    case Level::Aviso: return "AVISO";
    case Level::Erro: return "ERRO";
    }
    return "";
}

// The likely reason for a port that would not open, from the findings.
std::vector<Finding> open_findings() {
    std::vector<Finding> all;
    const IniReading s = read_settings();
    check_settings(s, all);
    const PortPlan plan = check_devices(s, all);
    check_access(plan, all);
    std::vector<Finding> problems;
    for (const Finding &f : all)
        if (f.level != Level::Ok) problems.push_back(f);
    return problems;
}

}  // namespace

int run_diagnosis(bool json) {
    std::vector<Finding> findings;
    const IniReading settings = read_settings();
    check_settings(settings, findings);
    const PortPlan plan = check_devices(settings, findings);
    check_access(plan, findings);
    check_system(findings);
    const bool answered = check_round_trip(findings);

    std::string text;
    if (json) {
        nlohmann::ordered_json j;
        j["verificacoes"] = nlohmann::ordered_json::array();
        for (const Finding &f : findings) {
            nlohmann::ordered_json item;
            item["verificacao"] = f.check;
            item["estado"] = level_word(f.level);
            item["mensagem"] = as_utf8(f.text);
            item["o_que_fazer"] = as_utf8(f.todo);
            j["verificacoes"].push_back(std::move(item));
        }
        j["sat_respondeu"] = answered;
        text = j.dump();
    } else {
        for (const Finding &f : findings) {
            char head[32];
            std::snprintf(head, sizeof head, "%-6s", level_word(f.level));
            text += head + f.check + ": " + f.text + (f.todo.empty() ? "" : " — o que fazer: " + f.todo) + "\n";
        }
    }
    write_output(text);
    return answered ? EXIT_SUCESSO : EXIT_ERRO_SAT;
}

void explain_failure(std::string_view command, std::string_view reply) {
    if (reply == OPEN_FAILED) {
        std::vector<Finding> problems = open_findings();
        if (problems.empty())
            std::cerr << "ziduve: a porta não abriu e nada aqui explica por quê; " << SEE_DIAGNOSIS << "\n";
        for (const Finding &f : problems)
            std::cerr << "ziduve: provável causa: " << f.text << (f.todo.empty() ? "" : "; " + f.todo) << "\n";
        if (!problems.empty()) std::cerr << "ziduve: " << SEE_DIAGNOSIS << "\n";
    } else if (reply == TIMED_OUT) {
        std::cerr << "ziduve: provável causa: o SAT não respondeu a " << command << " dentro de "
                  << reply_timeout_seconds(command) << " s (desligado, ocupado, ou a porta não é a dele); "
                  << SEE_DIAGNOSIS << "\n";
    }
}

int reply_timeout_seconds(std::string_view command) {
    const settings::Row *row = settings::find_setting("TIMEOUT", command);
    if (row == nullptr || tools::find_command(command) == nullptr) return 0;
    return read_settings().timeouts[row->command];
}

}  // namespace ziduve::cli

// The checks of this machine that tell why the SAT is out of reach.
#include "diagnose_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "commands.h"
#include "diagnose_shared.h"
#include "result_texts.h"
#include "settings_table.h"

namespace ziduve::cli {

const char *const SEE_DIAGNOSIS = "veja `ziduve diagnostico`";

namespace {

// check_devices writes this pair again as text in its messages, so a change here must be made
// there too.
constexpr unsigned SAT_VENDOR = 0x0525;
constexpr unsigned SAT_PRODUCT = 0xA4A7;

// "ttyACM0" becomes "/dev/ttyACM0"; a name that starts with a slash, such as "/dev/sat", stays as
// it is.
std::string port_path(const std::string &port) { return port[0] == '/' ? port : "/dev/" + port; }

// ---- USB devices from sysfs -----------------------------------------------

std::optional<unsigned> hex_attribute(const std::string &dir, const char *name) {
    // A missing file is an ordinary outcome: usb_ttys asks every folder on its way up, and most of
    // them have no such attribute.
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[16] = {};
    // One byte is kept back so that the zeroed buffer always ends the text for strtoul.
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    // "a4a7\n" gives 0xA4A7, as strtoul stops at the newline. Text without hex digits, or a value
    // over 16 bits, counts as no attribute.
    if (end == text || v > 0xFFFF) return std::nullopt;
    return static_cast<unsigned>(v);
}

struct UsbTty {
    std::string name;  // ttyACM0
    unsigned vendor = 0, product = 0;
};

// Every tty that sits on a USB device, with that device's numbers.
std::vector<UsbTty> usb_ttys() {
    // Each entry of /sys/class/tty is a link into the device tree. The link is resolved and its
    // parents climbed until one has both USB numbers; a tty with no such parent is left out.
    std::vector<UsbTty> found;
    DIR *dir = ::opendir("/sys/class/tty");
    if (dir == nullptr) return found;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/sys/class/tty/") + e->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        // readlink does not terminate the text; the buffer size passed above leaves room for this
        // zero.
        target[n] = '\0';
        // A relative target such as ../../devices/x/tty/ttyACM0 is joined to /sys/class/tty, and
        // normalising it gives /sys/devices/x/tty/ttyACM0.
        std::filesystem::path path = target[0] == '/' ? std::filesystem::path(target)
                                                      : std::filesystem::path("/sys/class/tty") / target;
        path = path.lexically_normal();
        // The nearest parent with both numbers wins, so the device itself is found before any hub
        // above it. The length test ends the climb at /sys/devices.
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
    // Shorter names go first so that ttyACM2 comes before ttyACM10, which plain text order would
    // reverse. readdir promises no order, and check_devices takes the first SAT of this list as
    // the one AUTO uses.
    std::sort(found.begin(), found.end(), [](const UsbTty &a, const UsbTty &b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return found;
}

// Keeps the order of the list given, so the first name is still the lowest numbered port.
std::vector<std::string> sat_ttys(const std::vector<UsbTty> &ttys) {
    std::vector<std::string> names;
    for (const UsbTty &t : ttys)
        if (t.vendor == SAT_VENDOR && t.product == SAT_PRODUCT) names.push_back(t.name);
    return names;
}

// ---- Who holds a port -----------------------------------------------------

std::string program_of(long pid) {
    // The kernel cuts comm to 15 characters, so a longer program name appears shortened. A process
    // that has ended meanwhile gives "?".
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// Whether the process holds the master side of pseudo-terminal `index`
// (its fdinfo names the terminal): the device's end, an emulator, rather
// than a program competing for the port.
bool holds_terminal_master(const std::string &pid, unsigned index) {
    const std::string fds = "/proc/" + pid + "/fd";
    DIR *d = ::opendir(fds.c_str());
    // Also the result when the process belongs to another user and its descriptors may not be
    // listed.
    if (d == nullptr) return false;
    bool holds = false;
    while (dirent *f = ::readdir(d)) {
        if (f->d_name[0] == '.') continue;
        char target[64] = "";
        const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
        // The view is made from the returned length because the target is not terminated. Only
        // descriptors on ptmx, the device that creates terminal masters, are worth a look at
        // fdinfo.
        if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).find("ptmx") == std::string_view::npos)
            continue;
        std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
        for (std::string line; std::getline(info, line);) {
            unsigned tty = 0;
            // The space in the format also matches the tab that the kernel writes after
            // "tty-index:".
            if (std::sscanf(line.c_str(), "tty-index: %u", &tty) == 1 && tty == index) holds = true;
        }
        if (holds) break;
    }
    ::closedir(d);
    return holds;
}

// Another process that has the port open (from /proc/PID/fd), lock or
// not; 0 when none is seen (or /proc hides them). For a pseudo-terminal,
// the process at its master side is the device and does not count.
long opener_of(const struct stat &port) {
    const long self = static_cast<long>(::getpid());
    const unsigned major_number = major(port.st_rdev);
    // Linux gives the slave sides of pseudo-terminals the majors 136 to 143, with 256 terminals in
    // each.
    const bool pseudo_terminal = major_number >= 136 && major_number <= 143;
    // Major 137 with minor 4 is terminal (137 - 136) * 256 + 4 = 260. For other majors the number
    // means nothing and is not used.
    const unsigned index = (major_number - 136) * 256 + minor(port.st_rdev);
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    long found = 0;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // /proc also holds names such as "self" and "locks"; only wholly numeric names are
        // processes. This process is passed over, as it does not compete with itself.
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR *d = ::opendir(fds.c_str());
        // Without privileges the descriptors of other users' processes cannot be listed, so a
        // result of 0 does not prove that the port is free.
        if (d == nullptr) continue;
        bool opened = false;
        while (dirent *f = ::readdir(d)) {
            struct stat st {};
            if (f->d_name[0] == '.' || ::stat((fds + "/" + f->d_name).c_str(), &st) != 0) continue;
            // stat follows the descriptor to the open device, and device numbers are compared
            // rather than paths, so a port opened through a link such as /dev/sat is recognised
            // too.
            if (S_ISCHR(st.st_mode) && st.st_rdev == port.st_rdev) opened = true;
        }
        ::closedir(d);
        // The master side is looked up only for a process that has the port open, which spares a
        // second walk over the descriptors of the others.
        if (opened && !(pseudo_terminal && holds_terminal_master(e->d_name, index))) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// The other process that locks the file (from /proc/locks), else one that
// has it open; 0 when none is seen.
long holder_of(const std::string &path) {
    // Locks are read first because they name the holder directly, whoever owns that process; the
    // walk over descriptors sees only the processes this user may inspect.
    struct stat port {};
    if (::stat(path.c_str(), &port) != 0) return 0;
    const long self = static_cast<long>(::getpid());
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        // The sample line gives pid 1234, device 00:19 read as hexadecimal and inode 5 read as
        // decimal. The skipped first number does not count towards the 7. A waiting lock has "->"
        // before its kind, so its fields do not fit and the line is passed over.
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_number,
                        &minor_number, &inode) != 7)
            continue;
        // /proc/locks names the file by its inode and the file system that holds it, hence st_dev
        // here and not the st_rdev that opener_of compares.
        if (pid != self && inode == port.st_ino && makedev(major_number, minor_number) == port.st_dev) return pid;
    }
    return opener_of(port);
}

// The name must equal comm exactly, so one of more than 15 characters would never match.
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

// A user without an entry in the user database, as can happen in a container, is shown by number.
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
    // A first call with size 0 only asks for the number of groups; a failure, -1, becomes an empty
    // list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) >= 0)
        m.now = m.now || std::find(groups.begin(), groups.end(), gid) != groups.end();
    if (const passwd *pw = ::getpwuid(::getuid())) {
        int count = 64;
        std::vector<gid_t> listed(64);
        // With more than 64 groups the call fails and leaves the needed number in count, so the
        // list is enlarged and asked for again.
        if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) < 0) {
            listed.resize(static_cast<std::size_t>(count));
            ::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count);
        }
        // Cuts the list to the entries filled in. With 3 groups the other 61 slots would still
        // hold 0, and the user would seem to be in group 0.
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
    // The stat comes first so that a missing port gets its own advice; the result also supplies
    // the group and mode for the denied case and the device number for opener_of.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Finding{"porta", Level::Erro, "a porta " + path + " não existe",
                       "conecte o SAT, ou corrija PORT em vezivevi.ini (ziduve GetMapaPortasSAT lista as portas dos "
                       "SAT conectados)"};
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since the lookups below may change errno.
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            // The mask drops the file type and leaves the permission bits, shown as four octal
            // digits such as 0660.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            const std::string group = group_name(st.st_gid);
            const Membership m = membership(st.st_gid);
            // A user listed in the group but still refused probably has a session older than the
            // membership, so logging in again is advised; otherwise the membership has to be added
            // first.
            std::string todo = m.listed ? "o usuário " + user_name() + " já está no grupo " + group +
                                              ": saia e entre de novo na sessão para que valha"
                                        : "sudo adduser " + user_name() + " " + group +
                                              " e depois saia e entre de novo na sessão";
            return Finding{
                "acesso", Level::Erro,
                "o usuário " + user_name() + " não pode abrir " + path + " (grupo " + group + ", modo " + mode + ")",
                todo};
        }
        // A terminal that another program has put in exclusive mode refuses the open itself,
        // before any lock can be tried.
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
    // Only EWOULDBLOCK means that someone else has the lock; other failures of flock are not taken
    // as use. A lock obtained here ends with the close below.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    // Without a lock another program reading the port still takes the
    // device's bytes: it is found by its open descriptor.
    if (!held)
        if (const long pid = opener_of(st))
            return Finding{"acesso", Level::Erro,
                           "a porta " + path + " está aberta pelo processo " + std::to_string(pid) + " (" +
                               program_of(pid) + "), sem trava: ele e a biblioteca leriam as respostas um do outro",
                           "feche o programa que a usa, ou use o SAT por ele (por exemplo ziduve --hub)"};
    if (held) {
        // A holder that cannot be seen gives 0, and the message then says only that the port is in
        // use.
        const long pid = holder_of(path);
        return Finding{"acesso", Level::Erro,
                       "a porta " + path + " está em uso" +
                           (pid ? " pelo processo " + std::to_string(pid) + " (" + program_of(pid) + ")" : ""),
                       "feche o programa que a usa, ou use o SAT por ele (por exemplo ziduve --hub)"};
    }
    return std::nullopt;
}

// Tells only that the file is in one of these folders, not that udev has loaded it.
bool udev_rule_installed() {
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                            "/usr/local/lib/udev/rules.d"})
        if (::access((std::string(dir) + "/60-ziduve.rules").c_str(), F_OK) == 0) return true;
    return false;
}

}  // namespace

// ---- The checks -----------------------------------------------------------

void check_settings(const IniReading &s, std::vector<Finding> &out) {
    // With the error code, a current folder that cannot be determined gives an empty path instead
    // of an exception.
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    check_settings_file(s, here, "crie vezivevi.ini nesta pasta, ou execute o programa na pasta que o contém", out);
}

// Reports on the USB bus first, then on the configured port. The path in the plan is what
// check_access will try to open; an empty path tells it to try nothing.
PortPlan check_devices(const IniReading &s, std::vector<Finding> &out) {
    const std::vector<UsbTty> ttys = usb_ttys();
    const std::vector<std::string> sats = sat_ttys(ttys);
    std::vector<std::string> others;
    for (const UsbTty &t : ttys)
        if (t.vendor == SAT_VENDOR && t.product != SAT_PRODUCT) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", t.vendor, t.product);
            // Devices of the same vendor with another product are named in the message, so that
            // the user does not take one of them for the SAT.
            others.push_back(t.name + " (" + ids + ")");
        }
    const std::string not_sat = others.empty() ? "" : "; " + joined(others) + " é outro produto, não um SAT";
    // True when PORT is a definite name. A named port may be an emulator or an adapter, so finding
    // no SAT on the bus is then a warning; with AUTO or API it is an error. Several SATs are a
    // warning only when none was named.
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
        // The path stays empty, because the port is known only once the program sets it.
        out.push_back({"porta", Level::Aviso, "PORT = API: o programa escolhe a porta com SetPortaSAT",
                       "use ziduve <comando> --porta PORTA, ou dê PORT = o nome da porta"});
        return plan;
    }
    if (!named) {
        // With no SAT the path stays empty, and the USB finding above has already said why.
        if (!sats.empty()) plan.path = "/dev/" + sats[0];
        return plan;
    }
    if (port_too_long(s)) {
        // Never opened: the finding about the settings says so.
        out.push_back(port_too_long_finding(s, "use PORT = /dev/sat ou um link curto para a porta"));
        return plan;
    }
    plan.path = port_path(s.port);
    std::error_code ec;
    // Follows links to the kernel's name: /dev/sat pointing to /dev/ttyACM0 gives "ttyACM0", the
    // form that the list of SATs uses. When the path does not resolve, the empty name matches
    // none.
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
    // The missing port is reported above; clearing the path keeps check_access from reporting it a
    // second time.
    if (ec) plan.path.clear();
    return plan;
}

void check_access(const PortPlan &plan, std::vector<Finding> &out) {
    if (plan.path.empty()) return;
    // The success text may claim that nobody else uses the port because port_access also looks for
    // locks and for other openers.
    if (std::optional<Finding> problem = port_access(plan.path)) out.push_back(*problem);
    else
        out.push_back(
            {"acesso", Level::Ok, "o usuário " + user_name() + " abre " + plan.path + " e ninguém mais a usa", ""});
}

// The rule alone decides the level; a running ModemManager only adds to the text.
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

// Runs the settings, device and access checks in the order run_diagnosis uses, since the access
// check needs the plan from the device check. Warnings are kept with the errors; only the findings
// that are Ok are dropped.
std::vector<Finding> open_findings(const IniReading &s) {
    std::vector<Finding> all;
    check_settings(s, all);
    const PortPlan plan = check_devices(s, all);
    check_access(plan, all);
    std::vector<Finding> problems;
    for (const Finding &f : all)
        if (f.level != Level::Ok) problems.push_back(f);
    return problems;
}

int timeout_seconds(const IniReading &reading, std::string_view command) {
    // The name must have a TIMEOUT row in the settings table and also be a known command. The row
    // is tested before its index is used on the timeouts read.
    const settings::Row *row = settings::find_setting("TIMEOUT", command);
    if (row == nullptr || tools::find_command(command) == nullptr) return 0;
    return reading.timeouts[row->command];
}

std::vector<std::string> failure_causes(std::string_view command, std::string_view reply, ReaderCallback callback) {
    // Both lambdas read the settings file afresh when called, and not before. They capture the
    // parameters by reference, so they must not be kept beyond this call.
    return failure_cause_lines(
        command, reply, [&] { return open_findings(read_ini(INI_FILE, callback)); },
        [&] { return timeout_seconds(read_ini(INI_FILE, callback), command); }, SEE_DIAGNOSIS);
}

}  // namespace ziduve::cli

// The built ziduve program telling what is wrong: `diagnostico` against the
// device emulator in the situations a shop meets, the reason it adds to
// the library's texts, its waiting line on a terminal, and a mistyped
// command.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ziduve::test {
namespace {

// One check of `diagnostico --json` by its name.
json check_named(const json &report, const std::string &name) {
    for (const json &c : report.at("verificacoes"))
        if (c.at("verificacao") == name) return c;
    return json();
}

std::string states(const json &report) {
    std::string out;
    for (const json &c : report.at("verificacoes"))
        out += c.at("estado").get<std::string>() + " " + c.at("verificacao").get<std::string>() + ": " +
               c.at("mensagem").get<std::string>() + "\n";
    return out;
}

// A process that holds the port as a program using it does (open and an
// exclusive lock) until it is destroyed.
class PortHolder {
public:
    explicit PortHolder(const std::string &port) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~PortHolder() {
        if (pid_ <= 0) return;
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class CliDiagnosis : public ::testing::Test {
protected:
    ProgramRun ziduve(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(ZIDUVE_CLI_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path(), {}, "ziduve");
    }
    json diagnose(const std::vector<std::string> &prefix = {}) {
        ProgramRun r = ziduve({"diagnostico", "--json"}, prefix);
        last_status = r.status;
        json report = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(report.is_object()) << r.out << r.err;
        return report.is_object() ? report : json{{"verificacoes", json::array()}};
    }
    ScratchDir dir;
    emu::Emulator sat{emu::Options{.link = (dir.path() / "sat").string()}};
    int last_status = -1;
};

TEST_F(CliDiagnosis, ADeviceThatAnswersIsAllOk) {
    sat.write_ini(dir.path());
    json report = diagnose();
    EXPECT_EQ(last_status, 0) << states(report);
    EXPECT_TRUE(report.at("sat_respondeu").get<bool>());
    EXPECT_EQ(check_named(report, "configuração").at("estado"), "OK") << states(report);
    EXPECT_NE(check_named(report, "configuração").at("mensagem").get<std::string>().find("PORT = " + sat.path()),
              std::string::npos);
    EXPECT_EQ(check_named(report, "acesso").at("estado"), "OK") << states(report);
    EXPECT_EQ(check_named(report, "ConsultarSAT").at("estado"), "OK") << states(report);
    EXPECT_NE(check_named(report, "ConsultarSAT").at("mensagem").get<std::string>().find("08000"), std::string::npos);
    EXPECT_NE(check_named(report, "biblioteca").at("mensagem").get<std::string>().find("libziduve.so"),
              std::string::npos);

    // The same checks as lines: one each, led by its state.
    ProgramRun lines = ziduve({"diagnostico"});
    EXPECT_EQ(lines.status, 0) << lines.out;
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.out.find('\n', at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, report.at("verificacoes").size()) << lines.out;
    EXPECT_EQ(lines.out.rfind("OK    configuração: ", 0), 0u) << lines.out;
}

// A program that has the port open without a lock (as a terminal program
// would), until it is destroyed: sleep, started with the port on its
// descriptor 3.
class PortOpener {
public:
    explicit PortOpener(const std::string &port) {
        pid_ = spawn_program({"sh", "-c", "exec 3<>\"$0\"; exec sleep 60", port}, "/", -1, -1);
        // Ready once sleep runs with the port open.
        struct stat wanted {};
        ::stat(port.c_str(), &wanted);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!open_ && std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
            std::string name;
            std::getline(comm, name);
            open_ = name == "sleep" && ::stat(("/proc/" + std::to_string(pid_) + "/fd/3").c_str(), &st) == 0 &&
                    st.st_rdev == wanted.st_rdev;
            if (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PortOpener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool open() const { return open_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool open_ = false;
};

// Each situation names its cause in the check that finds it, says what to
// do, and the exit status is 1 as the device did not answer.
TEST_F(CliDiagnosis, EachProblemIsNamedWithWhatToDo) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string check, state, found, todo;
    };
    std::unique_ptr<PortHolder> holder;
    const std::vector<Case> cases = {
        {"no ini", [&] { fs::remove(dir.path() / "vezivevi.ini"); }, "configuração", "AVISO", "não há vezivevi.ini",
         "crie vezivevi.ini"},
        {"a broken ini",
         [&] { write_file(dir.file("vezivevi.ini"), "[DEVICE]\nPORT = " + sat.path() + "\nKEEP_OPEN\n"); },
         "configuração", "ERRO", "syntax error", "corrija"},
        {"a port that does not exist", [&] { sat.write_ini(dir.path(), {.port = dir.file("nada")}); }, "porta", "ERRO",
         "não existe", "corrija PORT"},
        {"a port held by another process",
         [&] {
             sat.write_ini(dir.path());
             holder = std::make_unique<PortHolder>(sat.port_path());
             ASSERT_TRUE(holder->held());
         },
         "acesso", "ERRO", "em uso pelo processo", "feche o programa"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        json report = diagnose();
        EXPECT_EQ(last_status, 1) << states(report);
        EXPECT_FALSE(report.at("sat_respondeu").get<bool>());
        const json found = check_named(report, c.check);
        ASSERT_TRUE(found.is_object()) << states(report);
        EXPECT_EQ(found.at("estado"), c.state) << states(report);
        EXPECT_NE(found.at("mensagem").get<std::string>().find(c.found), std::string::npos) << states(report);
        EXPECT_NE(found.at("o_que_fazer").get<std::string>().find(c.todo), std::string::npos) << states(report);
    }
    // The holder by its pid and program.
    const std::string held = check_named(diagnose(), "acesso").at("mensagem");
    EXPECT_NE(held.find("processo " + std::to_string(holder->pid()) + " ("), std::string::npos) << held;
}

// Each mistake in vezivevi.ini is named on a line of its own with what the
// library does instead, the closest known name for a misspelt one, and a
// port name too long to be opened an ERRO with the fix; the same in --json.
TEST_F(CliDiagnosis, EachMistakeInTheSettingsIsNamedWithWhatTheLibraryUses) {
    const std::string long_link = dir.file("porta-do-sat-por-um-link-longo");
    ASSERT_EQ(::symlink(sat.port_path().c_str(), long_link.c_str()), 0);
    const std::string port = "[DEVICE]\nPORT = " + sat.path() + "\n";
    struct Case {
        std::string ini;  // empty: no file
        std::string state, line;
    };
    const std::vector<Case> cases = {
        {"", "AVISO", "a biblioteca usa os valores de fábrica (PORT = AUTO, KEEP_OPEN = 0, log desligado)"},
        {"[DEVICE]\nPROT = " + sat.path() + "\n", "AVISO", "chave PROT desconhecida em [DEVICE]; quis dizer PORT?"},
        {port + "[DEVCE]\nKEEP_OPEN = 0\n", "AVISO", "seção [DEVCE] desconhecida; quis dizer [DEVICE]?"},
        {"KEEP_OPEN = 0\n" + port, "AVISO", "chave KEEP_OPEN fora de uma seção: a biblioteca a ignora"},
        {port + "[DEBUG]\nLOG_ENABLED = 1\n", "AVISO",
         "chave LOG_ENABLED desconhecida em [DEBUG]; quis dizer LOG_ENABLE?"},
        {port + "[TIMEOUT]\nConsultaSAT = 5\n", "AVISO",
         "chave ConsultaSAT desconhecida em [TIMEOUT]; quis dizer ConsultarSAT?"},
        {port + "KEEP_OPEN = sim\n", "AVISO", "KEEP_OPEN = sim não é 0 nem 1: a biblioteca usa KEEP_OPEN = 1"},
        {port + "[TIMEOUT]\nConsultarSAT = 2\n", "AVISO",
         "ConsultarSAT = 2 fica abaixo do mínimo 3: a biblioteca usa ConsultarSAT = 3"},
        {port + "[TIMEOUT]\nConsultarSAT = 30s\n", "AVISO",
         "ConsultarSAT = 30s não é só um número: a biblioteca usa ConsultarSAT = 30"},
        {port + "[TIMEOUT]\nAtivarSAT = 4294967296\n", "AVISO",
         "AtivarSAT = 4294967296 passa do que cabe em 32 bits: a biblioteca usa AtivarSAT = 2147483647"},
        {"[DEVICE]\nPORT = " + long_link + "\n", "ERRO",
         "PORT = " + long_link + " tem " + std::to_string(long_link.size()) +
             " caracteres e a biblioteca abre nomes de até 19"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        if (c.ini.empty()) fs::remove(dir.path() / "vezivevi.ini");
        else write_file(dir.file("vezivevi.ini"), c.ini);
        // A line of its own, led by its state and check.
        const ProgramRun lines = ziduve({"diagnostico"});
        const std::string head = c.state + std::string(6 - c.state.size(), ' ') + "configuração: ";
        bool in_lines = false;
        std::istringstream out(lines.out);
        for (std::string line; std::getline(out, line);)
            in_lines = in_lines || (line.rfind(head, 0) == 0 && line.find(c.line) != std::string::npos);
        EXPECT_TRUE(in_lines) << lines.out;
        const json report = diagnose();
        bool in_json = false;
        for (const json &f : report.at("verificacoes"))
            in_json = in_json || (f.at("verificacao") == "configuração" && f.at("estado") == c.state &&
                                  f.at("mensagem").get<std::string>().find(c.line) != std::string::npos);
        EXPECT_TRUE(in_json);
    }
    // The long name: the fix, no port check of the name, and the command
    // fails to open rather than opening a cut name.
    const ProgramRun r = ziduve({"diagnostico"});
    EXPECT_NE(r.out.find("use PORT = /dev/sat (o link que a regra udev"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OK    acesso"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sem resposta do SAT: \"Erro ao tentar abrir a porta\""), std::string::npos) << r.out;
}

// A program that has the port open without locking it is found all the
// same, by its pid and program; the emulator at the terminal's other side
// (this process) is not taken for one.
TEST_F(CliDiagnosis, AProgramWithThePortOpenWithoutALockIsNamed) {
    sat.write_ini(dir.path());
    EXPECT_EQ(check_named(diagnose(), "acesso").at("estado"), "OK");
    PortOpener opener(sat.port_path());
    ASSERT_TRUE(opener.open());
    const json report = diagnose();
    const json found = check_named(report, "acesso");
    EXPECT_EQ(found.at("estado"), "ERRO") << states(report);
    EXPECT_NE(found.at("mensagem")
                  .get<std::string>()
                  .find("aberta pelo processo " + std::to_string(opener.pid()) + " (sleep), sem trava"),
              std::string::npos)
        << states(report);
    EXPECT_NE(found.at("o_que_fazer").get<std::string>().find("feche o programa"), std::string::npos);
}

// A library that will not load is said in Portuguese with the fix for its
// cause. The program copied out of the build tree loads the library by
// its SONAME, here from a folder of each case's making.
TEST_F(CliDiagnosis, ALibraryThatWillNotLoadIsSaidWithItsFix) {
    const fs::path bin = dir.path() / "bin", lib = dir.path() / "lib";
    fs::create_directories(bin);
    fs::copy_file(ZIDUVE_CLI_PATH, bin / "ziduve");
    const std::string soname = "libziduve.so.4";
    struct Case {
        std::string what;
        std::function<bool()> make;  // false: the case cannot be made here
        std::string said;
    };
    const std::vector<Case> cases = {
        {"no library",
         [&] {
             // Only when the system has none of its own.
             return ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD) == nullptr &&
                    run_program({"sh", "-c", "! ldconfig -p | grep -q " + soname}, dir.path()).status == 0;
         },
         "a biblioteca libziduve.so.4 não foi encontrada; instale o pacote libziduve4 (apt install libziduve4)"},
        {"a 32-bit library",
         [&] {
             // An ELF header of class 32 (i386) is all the loader reads first.
             std::string header = std::string(
                                      "\x7f"
                                      "ELF\x01\x01\x01",
                                      7) +
                                  std::string(9, '\0');
             header += std::string("\x03\x00\x03\x00\x01\x00\x00\x00", 8) + std::string(236, '\0');
             write_file(lib / soname, header);
             return true;
         },
         "é uma biblioteca de 32 bits e este ziduve é de 64"},
        {"not a library",
         [&] {
             write_file(lib / soname, "MZ, uma DLL talvez\n");
             return true;
         },
         "não é uma biblioteca para Linux"},
        {"a library it needs is missing",
         [&] {
             write_file(lib / "f.c", "int f(void) { return 1; }\n");
             const std::string cc = "cd " + lib.string() +
                                    " && gcc -shared -fPIC -o libfalta.so.9 -Wl,-soname,libfalta.so.9 f.c"
                                    " && gcc -shared -fPIC -o " +
                                    soname + " f.c -Wl,--no-as-needed -L. -l:libfalta.so.9 && rm libfalta.so.9";
             return run_program({"sh", "-c", cc}, dir.path(), {}, "cc").status == 0;
         },
         "precisa de libfalta.so.9, que não foi encontrada; instale o pacote que a fornece"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lib);
        fs::create_directories(lib);
        if (!c.make()) continue;
        ProgramRun r = run_program({(bin / "ziduve").string(), "ConsultarSAT"}, dir.path(),
                                   {"LD_LIBRARY_PATH=" + lib.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("ziduve: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot open"), std::string::npos) << r.err;
    }
}

// A user who may not open the port is told the port's group and the line
// that puts them into it.
TEST_F(CliDiagnosis, APortThisUserMayNotOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
    sat.write_ini(dir.path());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct stat port {};
    ASSERT_EQ(::stat(sat.port_path().c_str(), &port), 0);
    ASSERT_EQ(port.st_mode & 0006, 0u) << "the port is open to everyone here";
    json report = diagnose({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    EXPECT_EQ(last_status, 1) << states(report);
    const json found = check_named(report, "acesso");
    ASSERT_TRUE(found.is_object()) << states(report);
    EXPECT_EQ(found.at("estado"), "ERRO");
    EXPECT_NE(found.at("mensagem").get<std::string>().find("nobody não pode abrir"), std::string::npos) << found.dump();
    EXPECT_NE(found.at("o_que_fazer").get<std::string>().find("sudo adduser nobody "), std::string::npos)
        << found.dump();
    EXPECT_NE(found.at("o_que_fazer").get<std::string>().find("entre de novo"), std::string::npos) << found.dump();
}

// After the library's text, standard error says why, and standard output
// keeps the text alone.
TEST_F(CliDiagnosis, AFailedCommandSaysWhy) {
    sat.write_ini(dir.path(), {.timeouts = {{"ConsultarSAT", 3}}});
    {
        PortHolder holder(sat.port_path());
        ASSERT_TRUE(holder.held());
        ProgramRun r = ziduve({"ConsultarSAT"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "Erro ao tentar abrir a porta\n");
        EXPECT_NE(r.err.find("em uso pelo processo " + std::to_string(holder.pid())), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("veja `ziduve diagnostico`"), std::string::npos) << r.err;
    }
    sat.set_default(emu::Behaviour::silent());
    ProgramRun r = ziduve({"ConsultarSAT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Timeout durante a comunicação com o SAT.\n");
    EXPECT_NE(r.err.find("o SAT não respondeu a ConsultarSAT dentro de 3 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("veja `ziduve diagnostico`"), std::string::npos) << r.err;
    // Not on a terminal: no waiting line.
    EXPECT_EQ(r.err.find("aguardando"), std::string::npos) << r.err;
}

// On a terminal, a command that waits shows for how long and how long at
// most, and clears the line before anything else is written. The device
// stays silent, so the library waits its whole 3 s and the first second's
// line must come.
TEST_F(CliDiagnosis, TheWaitShowsOnATerminalOnly) {
    sat.write_ini(dir.path(), {.timeouts = {{"ConsultarSAT", 3}}});
    sat.set_default(emu::Behaviour::silent());
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out_file = dir.file("out.txt");
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn_program({ZIDUVE_CLI_PATH, "ConsultarSAT"}, dir.path(), out_fd, slave);
    ::close(out_fd);
    ::close(slave);
    ASSERT_GT(pid, 0);
    std::string terminal;
    char chunk[512];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;  // EIO once the tool has gone
        terminal.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(wait_exit(pid), 2);
    EXPECT_EQ(read_file(out_file), "Timeout durante a comunicação com o SAT.\n");
    const std::size_t shown = terminal.find("\raguardando o SAT: 1 s de 3 s");
    ASSERT_NE(shown, std::string::npos) << terminal;
    const std::size_t cleared = terminal.find("\r" + std::string(29, ' ') + "\r", shown);
    const std::size_t reason = terminal.find("ziduve: provável causa");
    EXPECT_NE(cleared, std::string::npos) << terminal;
    EXPECT_LT(cleared, reason) << terminal;
}

// A command name that is almost right gets the known name; a word that is
// no command's gets none, and what was typed is never repeated.
TEST_F(CliDiagnosis, AnUnknownCommandSuggestsTheClosestByItsNameOnly) {
    struct Case {
        std::string typed, suggestion;
    };
    for (const Case &c :
         std::vector<Case>{{"ConsultaSAT", "O mais parecido: ConsultarSAT\n"},
                           {"consultarstatusoperacionl", "O mais parecido: ConsultarStatusOperacional\n"},
                           {"diagnostik", "O mais parecido: diagnostico\n"},
                           {"segredo-1234", ""}}) {
        SCOPED_TRACE(c.typed);
        ProgramRun r = ziduve({c.typed});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("comando desconhecido\n"), std::string::npos) << r.err;
        if (c.suggestion.empty()) EXPECT_EQ(r.err.find("parecido"), std::string::npos) << r.err;
        else EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.typed), std::string::npos) << r.err;
    }
}

// A mistyped option gets the command's option most like it, by name only.
TEST_F(CliDiagnosis, AnUnknownOptionSuggestsTheClosestByItsNameOnly) {
    struct Case {
        std::vector<std::string> line;
        std::string message, suggestion;  // suggestion empty: none
    };
    for (const Case &c : std::vector<Case>{
             {{"ConsultarSAT", "--sesao", "7"}, "opção desconhecida: --sesao\n", "A mais parecida: --sessao\n"},
             {{"EnviarDadosVenda", "--dadosvendas=@venda.xml"},
              "opção desconhecida: --dadosvendas\n",
              "A mais parecida: --dadosVenda\n"},
             {{"--hbu", "https://127.0.0.1:1", "ConsultarSAT"},
              "opção desconhecida: --hbu\n",
              "A mais parecida: --hub\n"},
             {{"ConsultarSAT", "--segredo-1234"}, "opção desconhecida: --segredo-1234\n", ""},
             {{"ConsultarSAT", "-x", "--sesao"}, "opção desconhecida: -x\n", ""},
             {{"ConsultarSAT", "--version"}, "opção desconhecida: --version\n", "Essa opção vai antes do comando\n"},
         }) {
        SCOPED_TRACE(c.line.front() + " " + c.line[1]);
        ProgramRun r = ziduve(c.line);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.suggestion.empty()) EXPECT_EQ(r.err.find("parecida"), std::string::npos) << r.err;
        else EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("venda.xml"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace ziduve::test

namespace ziduve::test {
namespace {

// The devices on the bus as umockdev describes them, the tool's own walk
// of sysfs seeing exactly those.
TEST(CliDiagnosisOnTheBus, TheSatsOnTheBusAndWhatElseIsThere) {
    struct Case {
        std::string bed, state, found, todo;
    };
    const std::vector<Case> cases = {
        {"no-sat", "ERRO", "nenhum SAT no USB", "conecte o SAT"},
        {"other-product", "ERRO", "é outro produto, não um SAT", "conecte o SAT"},
        {"two-sats", "AVISO", "2 SAT no USB: ttyACM0, ttyACM1", "a biblioteca usa o primeiro (ttyACM0)"},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bed);
        // The testbed is a preloaded library, which AddressSanitizer would
        // refuse to follow in the load order.
        ProgramRun r = run_program(
            {"umockdev-run", "--device", std::string(ZIDUVE_DEVICES_DIR "/") + c.bed + ".umockdev", "--",
             ZIDUVE_CLI_PATH, "diagnostico", "--json"},
            dir.path(), {"ASAN_OPTIONS=verify_asan_link_order=0"}, "bus");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        json report = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out << r.err;
        const json usb = check_named(report, "USB");
        ASSERT_TRUE(usb.is_object()) << states(report);
        EXPECT_EQ(usb.at("estado"), c.state) << states(report);
        EXPECT_NE(usb.at("mensagem").get<std::string>().find(c.found), std::string::npos) << states(report);
        EXPECT_NE(usb.at("o_que_fazer").get<std::string>().find(c.todo), std::string::npos) << states(report);
    }
}

}  // namespace
}  // namespace ziduve::test

// A hub whose device does not answer at start says why in its log, with the
// causes `ziduve` gives after a failed command; and telling them leaves the
// library's own complaints about vezivevi.ini going to vezivevi.error.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

namespace fs = std::filesystem;

// Short enough for the library to try it.
constexpr const char *NO_SUCH_PORT = "/dev/zd-nao-existe";

// The hub's folder as the hub sees it (the causes name it so).
std::string hub_folder(const HubRig &rig) { return fs::canonical(rig.dir()).string(); }

struct NoAnswerCase {
    const char *name;
    emu::Options emulator;
    // Sets up the hub's folder; gives the lines its log must hold.
    std::function<std::vector<std::string>(HubRig &)> prepare;
};

TEST(HubStartCauses, TheLogSaysWhyTheDeviceDidNotAnswerAndWhatToDo) {
    emu::CommandFault silent;
    silent.command = "ConsultarSAT";
    silent.kind = emu::CommandFault::Kind::silent;
    const NoAnswerCase cases[] = {
        {"no vezivevi.ini in the folder",
         {},
         [](HubRig &rig) -> std::vector<std::string> {
             fs::remove(rig.dir() / "vezivevi.ini");
             return {"provável causa: não há vezivevi.ini em " + hub_folder(rig) +
                         ": a biblioteca usa os valores de fábrica (PORT = AUTO",
                     "; crie vezivevi.ini nesta pasta, ou execute o programa na pasta que o contém",
                     "provável causa: nenhum SAT no USB", "ziduve-hub: veja `ziduve diagnostico`"};
         }},
        {"a PORT that does not exist",
         {},
         [](HubRig &rig) -> std::vector<std::string> {
             const std::string port = NO_SUCH_PORT;
             emu::write_ini(rig.dir(), {.port = port});
             return {"provável causa: a porta configurada " + port +
                         " não existe; conecte o SAT, ou corrija PORT em vezivevi.ini",
                     "ziduve-hub: veja `ziduve diagnostico`"};
         }},
        {"a device that does not answer",
         {.faults = {silent}},
         [](HubRig &) -> std::vector<std::string> {
             // The library's wait for ConsultarSAT, as the rig's vezivevi.ini leaves it.
             return {
                 "provável causa: o SAT não respondeu a ConsultarSAT dentro de 3 s (desligado, ocupado, ou a "
                 "porta não é a dele); veja `ziduve diagnostico`"};
         }},
    };
    for (const NoAnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        HubRig rig(c.emulator);
        const std::vector<std::string> wanted = c.prepare(rig);
        rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
        const std::string log = rig.log();
        EXPECT_NE(log.find("o SAT não respondeu na partida"), std::string::npos) << log;
        for (const std::string &line : wanted) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(HubStartCauses, ADeviceThatAnswersGetsNoCauses) {
    HubRig rig;
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    EXPECT_NE(rig.log().find("SAT consultado na partida"), std::string::npos) << rig.log();
    EXPECT_EQ(rig.log().find("provável causa"), std::string::npos) << rig.log();
}

// iniparser has one error callback for the process and no way to read it
// back: had the causes' reading of vezivevi.ini replaced the library's, the
// library's complaint about a malformed file would never reach its file.
TEST(HubStartCauses, AfterTheCausesTheLibraryStillWritesVeziveviErrorForAMalformedIni) {
    HubRig rig;
    // A file at start, which the library then reads again at each call.
    emu::write_ini(rig.dir(), {.port = NO_SUCH_PORT});
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}});
    ASSERT_NE(rig.log().find("provável causa: a porta configurada"), std::string::npos) << rig.log();
    const fs::path error_file = rig.dir() / "vezivevi.error";
    ASSERT_FALSE(fs::exists(error_file));

    write_file((rig.dir() / "vezivevi.ini").string(),
               "[DEVICE]\nPORT = " + rig.sat().path() + "\nisto nao e uma linha de ini\n");
    rig.call_as(1, "consultarsat");
    EXPECT_NE(read_file(error_file.string()).find("isto nao e uma linha de ini"), std::string::npos)
        << read_file(error_file.string());
}

}  // namespace
}  // namespace ziduve::test

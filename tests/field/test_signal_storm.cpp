// SIGALRM every millisecond, caught by a handler installed without
// SA_RESTART, while the library loads, opens its port, writes a 1 MB sale
// into a device that stalls, waits for late and split replies and reads a
// 1.5 MB one: every wait, read, write and open is interrupted over and over.
// No call may return early or lose its reply.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <functional>
#include <thread>

#include "field.h"

namespace ziduve::field {
namespace {

volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

void block_alarm(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(how, &set, nullptr);
}

// The storm, for as long as it lives.
class Storm {
public:
    Storm() {
        struct sigaction action {};
        action.sa_handler = count_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(SIGALRM, &action, &previous_);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
    }
    ~Storm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

// Runs fn on a thread that never takes the storm's signals, so that they
// all land on the library's thread.
std::thread calm_thread(std::function<void()> fn) {
    block_alarm(SIG_BLOCK);
    std::thread t(std::move(fn));
    block_alarm(SIG_UNBLOCK);
    return t;
}

class SignalStorm : public ::testing::TestWithParam<bool> {};

TEST_P(SignalStorm, EveryKindOfCallKeepsItsReply) {
    // The emulator's thread starts with the signal blocked.
    block_alarm(SIG_BLOCK);
    Rig rig({.keep_open = GetParam(), .log_level = 2}, Load::later);
    block_alarm(SIG_UNBLOCK);
    const std::string sale = sale_document(1000000);
    const std::string cancellation = test::read_file(ZIDUVE_EXAMPLES_DIR "/cfe-cancelamento.xml");

    Storm storm;
    rig.load();  // with KEEP_OPEN the port opens here
    test::Library &lib = rig.lib();
    ASSERT_TRUE(lib.loaded());
    auto text = [](const char *reply) { return std::string(reply ? reply : "(NULL)"); };

    EXPECT_EQ(text(lib.ConsultarSAT(4201)).rfind("004201|08000|", 0), 0u);

    rig.sat().script(emu::Behaviour::delayed(1500ms));
    EXPECT_EQ(text(lib.ConsultarSAT(4202)).rfind("004202|08000|", 0), 0u);

    rig.sat().script(emu::Behaviour{.splits = {{5, 300ms}, {13, 300ms}, {20, 300ms}}});
    EXPECT_EQ(text(lib.ConsultarSAT(4203)).rfind("004203|08000|", 0), 0u);

    rig.sat().script(emu::Behaviour{.body = "004204|08000|SAT em operação||", .body_size = 1500000, .body_fill = 'x'});
    const std::string big = text(lib.ConsultarSAT(4204));
    EXPECT_EQ(big.size(), 1500000u);
    EXPECT_EQ(big.rfind("004204|08000|", 0), 0u);

    // The device stops reading for a while in the middle of the sale's
    // request: the host's writes fill the line and wait.
    rig.sat().set_reading(false);
    std::thread resume = calm_thread([&] {
        std::this_thread::sleep_for(400ms);
        rig.sat().set_reading(true);
    });
    const std::string issued = text(lib.EnviarDadosVenda(4205, CODE, sale.c_str()));
    resume.join();
    EXPECT_EQ(field_of(issued, 1), "06000") << issued.substr(0, 200);
    const std::optional<emu::Request> request = rig.sat().wait_for_request(rig.sat().request_count(), 1s);
    ASSERT_TRUE(request && request->sale_document);
    EXPECT_EQ(request->sale_document->size(), sale.size());
    const std::string key = field_of(issued, 8);
    EXPECT_FALSE(key.empty());

    const std::string recovered = text(lib.ConsultarUltimaSessaoFiscal(4206, CODE));
    EXPECT_EQ(field_of(recovered, 1), "06000") << recovered.substr(0, 200);
    EXPECT_EQ(field_of(recovered, 8), key);

    EXPECT_EQ(field_of(text(lib.ExtrairLogs(4207, CODE)), 1), "15000");
    EXPECT_NE(text(lib.Base64ToAscii()).find("EnviarDadosVenda"), std::string::npos);

    std::string for_this_sale = cancellation;
    const std::size_t named = for_this_sale.find("chCanc=\"") + 8;
    for_this_sale.replace(named, for_this_sale.find('"', named) - named, key);
    const std::string canceled = text(lib.CancelarUltimaVenda(4208, CODE, key.c_str(), for_this_sale.c_str()));
    EXPECT_EQ(field_of(canceled, 1), "07000") << canceled.substr(0, 200);

    EXPECT_EQ(field_of(text(lib.ConsultarNumeroSessao(4209, CODE, 4201)), 0), "004201");
    EXPECT_GT(lib.GeraNumeroSessao(), 0);

    // The storm did rage: about one signal a millisecond, each one an
    // interrupted call somewhere (fewer on a busy machine, where pending
    // signals merge).
    EXPECT_GT(alarms, 200);
}

INSTANTIATE_TEST_SUITE_P(KeepOpen, SignalStorm, ::testing::Bool(),
                         [](const auto &kept) { return kept.param ? "PortKeptOpen" : "PortOpenedPerCommand"; });

}  // namespace
}  // namespace ziduve::field

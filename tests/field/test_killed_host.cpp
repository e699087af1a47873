// A host killed in the middle of writing a 1 MB sale: the device never sees
// the sale whole, the next host works, and the recovery query gives the last
// sale that the device did issue.
#include <fstream>
#include <thread>

#include "field.h"

namespace ziduve::field {
namespace {

// True once the process waits in poll: the library's write has filled the
// line and waits for room.
bool waits_in_poll(pid_t pid) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("poll") != std::string::npos;
}

TEST(KilledHost, TheNextHostWorksAndRecoversTheLastSale) {
    Rig rig({}, Load::later);
    const std::string small = document(rig, "venda.xml", sale_document());
    const std::string large = document(rig, "venda-grande.xml", sale_document(1000000));

    Host first(rig.dir().path(), {"EnviarDadosVenda", "--dadosVenda", small});
    const auto [first_status, issued] = first.finish();
    ASSERT_EQ(first_status, 0) << issued;
    const std::string key = field_of(issued, 8);
    ASSERT_FALSE(key.empty());

    // The device stops reading: the large sale's request fills the line and
    // its host waits with most of it unwritten. It is killed there.
    rig.sat().set_reading(false);
    {
        Host killed(rig.dir().path(), {"EnviarDadosVenda", "--dadosVenda", large});
        const auto deadline = Clock::now() + 20s;
        while (!waits_in_poll(killed.pid()) && killed.running() && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(killed.running()) << "the host ended before it could be killed";
        ASSERT_TRUE(waits_in_poll(killed.pid())) << "the host never waited on its write";
        killed.kill_now();
    }
    rig.sat().set_reading(true);
    // The shop starts its program again, which takes longer than the
    // silence after which the device drops the piece of frame it holds.
    std::this_thread::sleep_for(1500ms);

    Host next(rig.dir().path(), {"ConsultarUltimaSessaoFiscal"});
    const auto [next_status, recovered] = next.finish();
    EXPECT_EQ(next_status, 0) << recovered;
    EXPECT_EQ(field_of(recovered, 1), "06000") << recovered.substr(0, 200);
    EXPECT_EQ(field_of(recovered, 8), key);

    Host query(rig.dir().path(), {"ConsultarSAT", "--sessao", "8100"});
    EXPECT_EQ(query.finish().second.rfind("008100|08000|", 0), 0u);

    // The large sale never reached the device as a request.
    std::size_t sales = 0;
    for (const emu::Request &r : rig.sat().requests()) sales += r.command == "EnviarDadosVenda";
    EXPECT_EQ(sales, 1u);
}

}  // namespace
}  // namespace ziduve::field

// A journal the kernel refuses to write: the call is refused before it
// reaches the device, since its reply could not be kept.
#include <gtest/gtest.h>

#include "hub_rig.h"

namespace ziduve::test {
namespace {

TEST(HubJournalWrites, ACallThatCannotBeJournaledIsAnswered503AndNeverSent) {
    HubRig rig;
    // The journal's write-ahead file grows with every call until it meets the limit.
    rig.start({.tls = false, .compat_clients = {{"127.0.0.1", 1}}, .file_size_limit = 256 * 1024});
    std::size_t answered = 0;
    HubReply refused;
    for (int i = 0; i < 500; ++i) {
        HubReply r = rig.call_as(1, "consultarsat");
        if (r.status != 200) {
            refused = r;
            break;
        }
        ++answered;
    }
    ASSERT_EQ(refused.status, 503) << refused.body << rig.log();
    EXPECT_EQ(refused.erro(), "o diário do hub não pôde ser gravado; o comando não foi enviado");
    EXPECT_GT(answered, 0u) << "the limit leaves room for the journal to open";
    EXPECT_EQ(rig.sat().request_count(), answered) << "the refused call never reached the device";
    EXPECT_NE(rig.log().find("diario-falhou"), std::string::npos) << rig.log();
    EXPECT_TRUE(rig.running());
}

}  // namespace
}  // namespace ziduve::test

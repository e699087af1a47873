// The device issues a sale but its reply never reaches the host: the host
// times out (a sale's timeout cannot be set below 25 s), and the recovery
// query returns the reply of that very sale.
#include "field.h"

namespace ziduve::field {
namespace {

TEST(LostReply, TheHostTimesOutAndRecoversTheSale) {
    Rig rig;
    test::Library &lib = rig.lib();
    ASSERT_TRUE(lib.loaded());
    const std::string sale = sale_document();

    rig.sat().script(emu::Behaviour::silent());
    EXPECT_STREQ(lib.EnviarDadosVenda(9001, CODE, sale.c_str()), TEXT_TIMEOUT);
    const std::string issued_key = rig.sat().device_state().last_key;
    ASSERT_FALSE(issued_key.empty()) << "the device did not issue the sale";

    const std::string recovered = lib.ConsultarUltimaSessaoFiscal(9002, CODE);
    EXPECT_EQ(field_of(recovered, 0), "009001") << recovered.substr(0, 200);
    EXPECT_EQ(field_of(recovered, 1), "06000") << recovered.substr(0, 200);
    EXPECT_NE(field_of(recovered, 8).find(issued_key), std::string::npos) << field_of(recovered, 8);
}

}  // namespace
}  // namespace ziduve::field

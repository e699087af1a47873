// What the device keeps across a restart, and the configuration file it
// writes for the host.
#include <gtest/gtest.h>

#include <iniparser.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "device_fixture.h"

using namespace sat_test;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sat-emu-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

TEST(State, SurvivesARestart) {
    TempDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    std::string sale_key, sale_reply;
    {
        ziduve::emu::Emulator sat(device_options(false, state));
        Client client(sat.port_path());
        ASSERT_EQ(split(client.exchange(std::string("000001|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35"))[1], "04000");
        sale_reply = client.exchange(sale_request(2, CODE, example("cfe-venda.xml")));
        sale_key = decode_sale(sale_reply).tail.at(2);
        ASSERT_EQ(split(client.exchange(std::string("000003|BloquearSAT|") + CODE))[1], "16000");
    }
    const std::string saved = read_file(state);
    EXPECT_EQ(saved.find(CODE), std::string::npos) << "no activation code in the clear";

    ziduve::emu::Emulator sat(device_options(false, state));
    Client client(sat.port_path());
    const auto status = split(client.exchange(std::string("000004|ConsultarStatusOperacional|") + CODE));
    ASSERT_EQ(status.size(), 28u);
    EXPECT_EQ(status[1], "10000");
    EXPECT_EQ("CFe" + status[20], sale_key);  // ULTIMO_CF_E_SAT
    EXPECT_EQ(status[27], "1") << "still blocked";
    EXPECT_EQ(split(client.exchange(std::string("000005|ConsultarNumeroSessao|") + CODE + "|2"))[1], "06000");
    ASSERT_EQ(split(client.exchange(std::string("000006|DesbloquearSAT|") + CODE))[1], "17000");
    const std::string next = decode_sale(client.exchange(sale_request(7, CODE, example("cfe-venda.xml")))).tail.at(2);
    EXPECT_EQ(next.substr(34, 6), "000002") << "numbering goes on";
    // The cancellation still knows the sale it may cancel.
    EXPECT_EQ(sat.device_state().sale.key, next.substr(3));
}

TEST(State, StartActivatedOnlyWhenNotActiveYet) {
    TempDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    { ziduve::emu::Emulator first(device_options(true, state)); }
    auto options = device_options(false, state);
    options.device.activation_code = "outro-codigo";
    ziduve::emu::Emulator sat(options);
    Client client(sat.port_path());
    EXPECT_EQ(split(client.exchange(std::string("000001|ConsultarStatusOperacional|") + CODE))[1], "10000");
    EXPECT_EQ(split(client.exchange("000002|ConsultarStatusOperacional|outro-codigo"))[1], "10001");
}

TEST(State, UnreadableStateFileIsAnError) {
    TempDir dir;
    const auto state = dir.path() / "sat.state";
    for (const char *text : {"no key value pairs here\n", "format=2\n", "format=1\nactivated=yes\n", "format=1\nlog=bad\\q\n"}) {
        std::ofstream(state) << text;
        EXPECT_THROW(ziduve::emu::Emulator(device_options(false, state.string())), std::runtime_error) << text;
    }
}

TEST(State, EscapedLinesRoundTripEveryByte) {
    ziduve::emu::DeviceState s;
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    s.sessions.emplace_back(-5, all);
    s.log.push_back("linha\\com\nquebra");
    s.sale.emitter_xml = "<emit><CNPJ>1</CNPJ></emit>";
    const auto back = ziduve::emu::parse_state(ziduve::emu::serialize_state(s));
    ASSERT_EQ(back.sessions.size(), 1u);
    EXPECT_EQ(back.sessions[0].first, -5);
    EXPECT_EQ(back.sessions[0].second, all);
    EXPECT_EQ(back.log, s.log);
    EXPECT_EQ(back.sale.emitter_xml, s.sale.emitter_xml);
}

TEST(Ini, WrittenFileReadsBackWithTheConfigurationReader) {
    TempDir dir;
    ziduve::emu::Emulator sat(ziduve::emu::Options{.link = (dir.path() / "porta;sat").string()});
    const auto file = sat.write_ini(dir.path(), {.keep_open = false,
                                                 .log_enable = true,
                                                 .log_level = 2,
                                                 .log_file = (dir.path() / "sat.log").string(),
                                                 .timeouts = {{"ConsultarSAT", 3}, {"EnviarDadosVenda", 30}}});
    EXPECT_EQ(file, dir.path() / "vezivevi.ini");
    dictionary *ini = iniparser_load(file.c_str());
    ASSERT_TRUE(ini);
    EXPECT_STREQ(iniparser_getstring(ini, "DEVICE:PORT", ""), sat.path().c_str());
    EXPECT_EQ(iniparser_getboolean(ini, "DEVICE:KEEP_OPEN", -1), 0);
    EXPECT_EQ(iniparser_getboolean(ini, "DEBUG:LOG_ENABLE", -1), 1);
    EXPECT_EQ(iniparser_getint(ini, "DEBUG:LOG_LEVEL", -1), 2);
    EXPECT_STREQ(iniparser_getstring(ini, "DEBUG:LOG_FILE", ""), (dir.path() / "sat.log").c_str());
    EXPECT_EQ(iniparser_getint(ini, "TIMEOUT:ConsultarSAT", -1), 3);
    EXPECT_EQ(iniparser_getint(ini, "TIMEOUT:EnviarDadosVenda", -1), 30);
    iniparser_freedict(ini);

    EXPECT_THROW(sat.write_ini(dir.path(), {.port = "a\"b"}), std::invalid_argument);
}

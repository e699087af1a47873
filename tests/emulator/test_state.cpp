// What the device keeps across a restart, and the configuration file it
// writes for the host.
#include <gtest/gtest.h>

#include <iniparser.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "device_fixture.h"
#include "scratch_dir.h"

using namespace sat_test;

TEST(State, SurvivesARestart) {
    ScratchDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    std::string sale_key, sale_reply;
    {
        ziduve::emu::Emulator sat(device_options(false, state));
        LineClient client(sat.port_path());
        ASSERT_EQ(split_fields(client.exchange(std::string("000001|AtivarSAT|1|") + CODE + "|" + TAXPAYER + "|35"))[1],
                  "04000");
        sale_reply = client.exchange(sale_request(2, CODE, example("cfe-venda.xml")));
        sale_key = decode_sale(sale_reply).tail.at(2);
        ASSERT_EQ(split_fields(client.exchange(std::string("000003|BloquearSAT|") + CODE))[1], "16000");
    }
    const std::string saved = read_file(state);
    EXPECT_EQ(saved.find(CODE), std::string::npos) << "no activation code in the clear";

    ziduve::emu::Emulator sat(device_options(false, state));
    LineClient client(sat.port_path());
    const auto status = split_fields(client.exchange(std::string("000004|ConsultarStatusOperacional|") + CODE));
    ASSERT_EQ(status.size(), 28u);
    EXPECT_EQ(status[1], "10000");
    EXPECT_EQ("CFe" + status[20], sale_key);  // ULTIMO_CF_E_SAT
    EXPECT_EQ(status[27], "1") << "still blocked";
    EXPECT_EQ(split_fields(client.exchange(std::string("000005|ConsultarNumeroSessao|") + CODE + "|2"))[1], "06000");
    ASSERT_EQ(split_fields(client.exchange(std::string("000006|DesbloquearSAT|") + CODE))[1], "17000");
    const std::string next = decode_sale(client.exchange(sale_request(7, CODE, example("cfe-venda.xml")))).tail.at(2);
    EXPECT_EQ(next.substr(34, 6), "000002") << "numbering goes on";
    // The cancellation still knows the sale it may cancel.
    EXPECT_EQ(sat.device_state().sale.key, next.substr(3));
}

TEST(State, OneDeviceAtATimeOnAFileThatHoldsItsKeysPrivately) {
    ScratchDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    {
        ziduve::emu::Emulator sat(device_options(true, state));
        try {
            ziduve::emu::Emulator other(device_options(true, state));
            ADD_FAILURE() << "two devices on one state file";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("em uso por outro emulador (pid " + std::to_string(::getpid()) + ")"),
                      std::string::npos)
                << e.what();
        }
        LineClient client(sat.port_path());
        ASSERT_EQ(decode_sale(client.exchange(sale_request(1, CODE, example("cfe-venda.xml")))).head.at(1), "06000");
        const auto log = base64_decode(split_fields(client.exchange(std::string("000002|ExtrairLogs|") + CODE)).at(5));
        ASSERT_TRUE(log);
        EXPECT_EQ(log->find("PRIVATE KEY"), std::string::npos) << "the key stays out of the device log";
    }
    EXPECT_NE(read_file(state).find("private_key=-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing left beside it but its lock; the next device takes the file.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sat.state", "sat.state.lock"}));
    EXPECT_NO_THROW(ziduve::emu::Emulator(device_options(true, state)));
}

TEST(State, StartActivatedOnlyWhenNotActiveYet) {
    ScratchDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    { ziduve::emu::Emulator first(device_options(true, state)); }
    auto options = device_options(false, state);
    options.device.activation_code = "outro-codigo";
    ziduve::emu::Emulator sat(options);
    LineClient client(sat.port_path());
    EXPECT_EQ(split_fields(client.exchange(std::string("000001|ConsultarStatusOperacional|") + CODE))[1], "10000");
    EXPECT_EQ(split_fields(client.exchange("000002|ConsultarStatusOperacional|outro-codigo"))[1], "10001");
}

TEST(State, UnreadableStateFileIsAnError) {
    ScratchDir dir;
    const auto state = dir.path() / "sat.state";
    for (const char *text :
         {"no key value pairs here\n", "format=2\n", "format=1\nactivated=yes\n", "format=1\nlog=bad\\q\n"}) {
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
    ScratchDir dir;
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

// A device without a link to the tax authority: what it issues waits in its
// list of documents to transmit until it is started again with its link,
// and an earlier emulator's state file, which had no list, still loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>

#include "device_fixture.h"

using namespace sat_test;

namespace {

// Sends one status query, its session number zero-padded to six digits, and returns the reply's
// fields for lookup through status_index. A wrong field count fails the test without stopping it,
// so the resize to 28 fills a short reply with empty strings and keeps the lookups in range.
std::vector<std::string> status(LineClient &client, int session) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%06d|ConsultarStatusOperacional|", session);
    auto fields = split_fields(client.exchange(prefix + std::string(CODE)));
    EXPECT_EQ(fields.size(), 28u);
    fields.resize(28);
    return fields;
}

// A sale; its key (44 digits).
std::string sell(LineClient &client, int session) {
    const SaleReply r = decode_sale(client.exchange(sale_request(session, CODE, example("cfe-venda.xml"))));
    EXPECT_EQ(r.head.at(1), "06000");
    // The third tail field is "CFe" followed by the key, so dropping three characters leaves the
    // digits. A shorter tail gives an empty key.
    return r.tail.size() > 2 ? r.tail[2].substr(3) : std::string();
}

// The cancellation of the sale of that key; the cancellation's key.
std::string cancel(LineClient &client, int session, const std::string &sale_key) {
    std::string xml = example("cfe-cancelamento.xml");
    const std::string placeholder = "CFe35261211222333000181599000040190000014829139";
    // The example names a fixed sale, so its key gives way to the one just issued and the XML
    // agrees with the key sent beside it. If the example loses that key, find returns npos and
    // replace throws std::out_of_range.
    xml.replace(xml.find(placeholder), placeholder.size(), "CFe" + sale_key);
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%06d|CancelarUltimaVenda|", session);
    const auto f = split_fields(client.exchange(prefix + std::string(CODE) + "|CFe" + sale_key + "|" + xml));
    EXPECT_EQ(f.at(1), "07000");
    return f.size() > 8 ? f[8].substr(3) : std::string();
}

// Emulators started in turn with the same state path continue one device; the tests vary only its
// link.
ziduve::emu::Options offline_options(const std::string &state, bool offline) {
    ziduve::emu::Options o = device_options(true, state);
    o.device.offline = offline;
    return o;
}

}  // namespace

TEST(Offline, WhatIsIssuedWaitsUntilTheLinkIsBack) {
    ScratchDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    std::string contact_before, first, last;
    {
        // The block ends this emulator before the next one opens the same state file, which a
        // running emulator holds for itself.
        ziduve::emu::Emulator sat(offline_options(state, false));
        LineClient client(sat.port_path());
        sell(client, 1);  // transmitted at once
        const auto online = status(client, 2);
        EXPECT_EQ(online[status_index("LISTA_INICIAL")], "") << "nothing waits on a device with its link";
        EXPECT_EQ(online[status_index("LISTA_FINAL")], "");
        EXPECT_EQ(online[status_index("DH_ULTIMA")], online[status_index("DH_CFe")]);
        contact_before = online[status_index("DH_ULTIMA")];
    }
    {
        ziduve::emu::Emulator sat(offline_options(state, true));
        LineClient client(sat.port_path());
        first = sell(client, 3);
        // The inner sell runs first, so session 5 is sent before session 4. last is the
        // cancellation's key, while the second sale's key is used only to cancel it.
        last = cancel(client, 4, sell(client, 5));
        const auto offline = status(client, 6);
        EXPECT_EQ(offline[status_index("LISTA_INICIAL")], first);
        EXPECT_EQ(offline[status_index("LISTA_FINAL")], last);
        EXPECT_EQ(offline[status_index("ULTIMO_CF_E_SAT")], last);
        EXPECT_EQ(offline[status_index("DH_ULTIMA")], contact_before) << "no contact without a link";
        EXPECT_EQ(offline[status_index("STATUS_LAN")], "NAO_CONECTADO");
        // Characters 31 to 36 of the bare key are the receipt number: the online sale took 000001,
        // the two offline sales 000002 and 000003, and the cancellation 000004.
        EXPECT_EQ(last.substr(31, 6), "000004") << "the numbering goes on offline";

        const std::string test = "000007|TesteFimAFim|" + std::string(CODE) + "|" + example("cfe-venda.xml");
        EXPECT_EQ(client.exchange(test), "000007|09099|Erro desconhecido||");
        const auto log = sat.device_state().log;
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string &line) {
            return line.find("teste fim a fim: sem comunicação com a SEFAZ") != std::string::npos;
        }));
    }

    // Back online: the list goes out on its own, without a request.
    ziduve::emu::Emulator sat(offline_options(state, false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The emulator transmits in its own time, so the test polls every 20 ms. The loop also ends at
    // the deadline, and the assertion after it tells the two outcomes apart.
    while (!sat.device_state().pending_first.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sat.device_state().pending_first, "") << "not transmitted within 10 s";
    LineClient client(sat.port_path());
    const auto after = status(client, 8);
    EXPECT_EQ(after[status_index("LISTA_INICIAL")], "");
    EXPECT_EQ(after[status_index("LISTA_FINAL")], "");
    EXPECT_EQ(after[status_index("ULTIMO_CF_E_SAT")], last);
    EXPECT_EQ(after[status_index("STATUS_LAN")], "CONECTADO");
    // The times are digits from the year down to the second, like 20261201120000, so comparing
    // them as strings orders them in time. Equality is allowed because both may fall in the same
    // second.
    EXPECT_GE(after[status_index("DH_ULTIMA")], after[status_index("DH_CFe")])
        << "the contact came after the last CF-e";
    const auto log = sat.device_state().log;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &line) {
        return line.find("CF-e transmitidos à SEFAZ: CFe" + first + " a CFe" + last) != std::string::npos;
    }));
    // And the transmission was saved: a restart finds nothing waiting.
    EXPECT_EQ(ziduve::emu::parse_state(read_file(state)).pending_first, "");
}

TEST(Offline, AStateFileWithoutTheListLoadsAsNothingWaiting) {
    ScratchDir dir;
    const std::string state = (dir.path() / "sat.state").string();
    std::string key;
    {
        // Selling offline puts a document on the list, so the state file has a pending_first value
        // to lose.
        ziduve::emu::Emulator sat(offline_options(state, true));
        LineClient client(sat.port_path());
        key = sell(client, 1);
    }
    // As an earlier emulator wrote it: no list, no last contact.
    std::string text = read_file(state), older;
    // Copies the file line by line. For "a\nb\n", pos goes 0, 2, 4 and stops at the size; min
    // covers a last line without a line end, where find returns npos.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("pending_first=", 0) != 0 && line.rfind("last_contact=", 0) != 0) older += line + "\n";
        pos = end + 1;
    }
    // Shows that the filter removed something; otherwise the emulator below would just load a
    // current state file.
    ASSERT_NE(older.size(), text.size());
    ziduve::test::write_file(state, older);

    ziduve::emu::Emulator sat(offline_options(state, false));
    LineClient client(sat.port_path());
    const auto fields = status(client, 2);
    EXPECT_EQ(fields[status_index("ULTIMO_CF_E_SAT")], key);
    EXPECT_EQ(fields[status_index("LISTA_INICIAL")], "");
    EXPECT_EQ(fields[status_index("DH_ULTIMA")], fields[status_index("DH_CFe")])
        << "the last emission, as earlier emulators said";
}

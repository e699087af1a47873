// An emulated SAT with a line client (line_client.h) on its line, and
// helpers to read the device's replies.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"
#include "fields.h"
#include "independent_checks.h"
#include "line_client.h"
#include "requests.h"
#include "scratch_dir.h"
#include "test_constants.h"
#include "wire.h"

namespace sat_test {

using namespace std::chrono_literals;
using ziduve::test::LineClient;
using ziduve::test::read_file;
using ziduve::test::REPLY_WAIT;
using ziduve::test::reply_frame;
using ziduve::test::ReplyFrame;
using ziduve::test::request_frame;
using ziduve::test::sale_request;
using ziduve::test::ScratchDir;
using ziduve::test::split_fields;

inline constexpr const char *CODE = "codigo-ativacao-1";
inline constexpr const char *TAXPAYER = ziduve::test::TAXPAYER_CNPJ;
inline constexpr const char *SERIAL = ziduve::test::DEVICE_SERIAL;

inline std::string example(const std::string &name) { return read_file(std::string(ZIDUVE_EXAMPLES_DIR) + "/" + name); }

// Where a status field stands in ConsultarStatusOperacional's reply: behind
// the five fields every reply has.
inline std::size_t status_index(std::string_view name) {
    const auto &names = ziduve::emu::STATUS_FIELDS;
    return 5 + static_cast<std::size_t>(std::find(std::begin(names), std::end(names), name) - std::begin(names));
}

// Without active no activation code is set, so the device starts as one not yet activated. An
// empty state_file is handed on as it is.
inline ziduve::emu::Options device_options(bool active, std::string state_file = {}) {
    ziduve::emu::Options o;
    o.device.serial_number = SERIAL;
    o.device.state_file = std::move(state_file);
    if (active) o.device.activation_code = CODE;
    return o;
}

// A sale reply taken apart: the six leading fields, and for a success the
// six fields of the unpacked part and the decoded CF-e.
struct SaleReply {
    std::vector<std::string> head;
    std::vector<std::string> tail;
    std::string xml;
    // Stays false when nothing follows the sixth pipe, and then tail and xml are empty.
    bool compressed = false;
};

// Looks for the sixth pipe, splits what is before it into head, and unpacks what is behind it:
// four length bytes, then a zlib stream. In "000061|06000|0000|ok|||" the search ends with pos at
// 23, just behind the last pipe.
inline SaleReply decode_sale(const std::string &body) {
    SaleReply r;
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        pos = body.find('|', pos);
        if (pos == std::string::npos) {
            // A refusal: the six fields and nothing behind them.
            r.head = split_fields(body);
            return r;
        }
        ++pos;
    }
    // The sixth pipe closes the last field, so it is cut off before splitting.
    r.head = split_fields(body.substr(0, pos - 1));
    if (pos == body.size()) return r;
    r.compressed = true;
    if (body.size() < pos + 4) {
        ADD_FAILURE() << "no length field";
        return r;
    }
    uint32_t m = 0;
    // Least significant byte first, read from the top down: 05 01 00 00 gives 261. The cast keeps
    // bytes above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i) m = m << 8 | static_cast<unsigned char>(body[pos + i]);
    EXPECT_EQ(m, body.size() - pos - 4) << "length field against the bytes behind it";
    // n goes in as the capacity, 4 MiB, and comes back as the unpacked size. A longer text makes
    // uncompress fail, which is recorded without stopping the test.
    std::string text(4u << 20, '\0');
    uLongf n = text.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(text.data()), &n,
                         reinterpret_cast<const Bytef *>(body.data() + pos + 4), body.size() - pos - 4),
              Z_OK);
    text.resize(n);
    r.tail = split_fields(text);
    // A first field that is not Base64 leaves xml empty instead of failing here, so tests have to
    // check xml themselves.
    if (!r.tail.empty()) r.xml = base64_decode(r.tail[0]).value_or("");
    return r;
}

class SatTest : public ::testing::Test {
protected:
    explicit SatTest(bool active) : sat(device_options(active)), client(sat.port_path()) {}

    std::string ask(const std::string &request) { return client.exchange(request); }
    std::vector<std::string> fields(const std::string &request) { return split_fields(ask(request)); }

    // Must stay ahead of client: members are built in this order, and client opens the port path
    // that sat provides. Destruction runs in reverse, closing the client first.
    ziduve::emu::Emulator sat;
    LineClient client;
};

// Starts with CODE as its activation code, so requests carrying CODE match it.
class ActiveSat : public SatTest {
protected:
    ActiveSat() : SatTest(true) {}
};

class NewSat : public SatTest {
protected:
    NewSat() : SatTest(false) {}
};

}  // namespace sat_test

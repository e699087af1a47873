// Writes the seeds of fuzz_reply_frame, reply frames as a device sends them,
// with the tests' frame builder (tests/support/wire.h); make_corpus.py writes
// the seeds of the other targets. Run when a seed changes:
//   build-fuzz/fuzz/make_frame_seeds fuzz/corpus/fuzz_reply_frame
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commusb/commusb.h"
#include "wire.h"

using ziduve::test::reply_frame;

namespace {

// The 13 header bytes of a control frame (ACK, DC1, NAK, SYN): its type, a
// sequence number and filler.
std::string control_header(char type) {
    std::string header{type, '\x07'};
    for (char filler = 2; filler < 13; ++filler) header += filler;
    return header;
}

// A data frame's header alone, declaring a body that never comes.
std::string bare_header(uint8_t seq, uint32_t declared) {
    const std::string frame = reply_frame("", {.seq = seq, .declared = declared});
    return frame.substr(0, frame.size() - 1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_frame_seeds FOLDER\n");
        return 2;
    }
    const std::string consultar = "000042|08000|SAT em operação|0000|";
    const struct {
        const char *name;
        std::string bytes;
    } seeds[] = {
        {"good_08000", reply_frame(consultar)},
        {"bad_checksum", reply_frame(consultar, {.checksum_delta = 1})},
        {"ack_then_reply", control_header('\x06') + reply_frame(consultar, {.seq = 1})},
        {"dc1_nak_syn_then_reply",
         control_header('\x11') + control_header('\x15') + control_header('\x16') + reply_frame(consultar, {.seq = 2})},
        {"empty_body", reply_frame("")},
        {"oversized_then_reply", bare_header(3, 3u << 20) + reply_frame(consultar, {.seq = 4})},
        // One byte more than the reply area takes.
        {"beyond_area_then_reply",
         bare_header(5, static_cast<uint32_t>(ziduve::MAX_REPLY_BODY + 1)) + reply_frame(consultar, {.seq = 6})},
    };
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto &seed : seeds) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out << seed.bytes;
        if (!out.flush()) {
            std::fprintf(stderr, "make_frame_seeds: cannot write %s\n", (folder / seed.name).c_str());
            return 1;
        }
    }
    return 0;
}

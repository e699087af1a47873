/*
 * Turns the serial byte stream into request frames, splits the text of a request into its fields,
 * and builds the frames that answer it. Bytes enter RequestReader through feed(), and next() is
 * called until it returns nullopt, since one chunk may complete several frames. start_ marks the
 * first byte not yet consumed; dropping and accepting only move it, and compact() later discards
 * what lies before it. expire() has to be called once deadline() passes, or a partial frame would
 * keep holding back the bytes behind it.
 */
#include "wire.h"

#include <algorithm>
#include <charconv>

#include "protocolo/protocolo.h"
#include "util.h"

namespace ziduve::emu {

namespace {

// The largest document the device inflates: beyond the sale size limit,
// so that an oversized document is reported as such and not as garbage.
constexpr std::size_t MAX_SALE_DOCUMENT = 8u << 20;

uint8_t sum_bytes(std::string_view bytes) {
    return checksum8(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace

const char *describe(DroppedBytes::Why why) {
    switch (why) {
    case DroppedBytes::Why::noise: return "noise before a frame header";
    case DroppedBytes::Why::bad_checksum: return "frame with a bad checksum";
    case DroppedBytes::Why::incomplete: return "frame left incomplete";
    }
    return "?";
}

void RequestReader::feed(const char *bytes, std::size_t n, Clock::time_point now, Clock::duration silence_before) {
    if (n == 0) return;
    // Before the append, buffer_.size() is the offset that bytes[0] is about to get. next() may
    // resume there if the frame now pending turns out bad.
    if (pending() && silence_before >= RESYNC_PAUSE && static_cast<uint8_t>(bytes[0]) == FRAME_SOH)
        after_pause_.push_back(buffer_.size());
    buffer_.append(bytes, n);
    last_byte_ = now;
}

std::size_t RequestReader::find_header(std::size_t from) const {
    for (std::size_t p = from; p < buffer_.size(); ++p) {
        if (static_cast<uint8_t>(buffer_[p]) != FRAME_SOH) continue;
        const std::size_t have = buffer_.size() - p;
        // Only bytes that have arrived are tested, so a lone 01 at the end of the buffer still
        // counts as a possible header and is not dropped as noise.
        if ((have > 2 && buffer_[p + 2] != 0) || (have > 3 && buffer_[p + 3] != 0)) continue;
        if (have >= REQUEST_HEADER_SIZE && get_le32(buffer_.data() + p + 4) > MAX_REQUEST_DATA) continue;
        return p;
    }
    return buffer_.size();
}

void RequestReader::drop_to(std::size_t offset, DroppedBytes::Why why) {
    if (offset <= start_) return;
    const std::size_t n = offset - start_;
    skipped_bytes_ += n;
    // Consecutive noise is merged into one entry, so noise arriving in small pieces does not fill
    // the list. Each bad or incomplete frame keeps its own entry.
    if (!dropped_.empty() && dropped_.back().why == why && why == DroppedBytes::Why::noise) dropped_.back().bytes += n;
    else dropped_.push_back(DroppedBytes{n, why});
    start_ = offset;
}

std::vector<DroppedBytes> RequestReader::take_dropped() {
    std::vector<DroppedBytes> out;
    out.swap(dropped_);
    return out;
}

std::optional<RequestFrame> RequestReader::next() {
    for (;;) {
        drop_to(find_header(start_), DroppedBytes::Why::noise);
        if (buffer_.size() - start_ < REQUEST_HEADER_SIZE) break;
        const uint32_t length = get_le32(buffer_.data() + start_ + 4);
        const std::size_t total = REQUEST_HEADER_SIZE + length + CHECKSUM_SIZE;
        if (buffer_.size() - start_ < total) break;
        const std::string_view frame(buffer_.data() + start_, total);
        // The sum runs from seq to the last data byte, leaving out the leading 01 and the checksum
        // itself.
        if (sum_bytes(frame.substr(1, total - 2)) != static_cast<uint8_t>(frame.back())) {
            ++bad_frames_;
            std::size_t resume = start_ + total;
            // Offsets are oldest first, so the earliest plausible header inside the frame wins.
            // Example: a header at 0 declares 100 data bytes, its host dies after 40 bytes, and a
            // new request starts at 40 after a pause. Reading resumes at 40 instead of 8 + 100 + 1
            // = 109, which would swallow the new request.
            for (const std::size_t at : after_pause_)
                if (at > start_ && at < resume && find_header(at) == at) {
                    resume = at;
                    break;
                }
            drop_to(resume, DroppedBytes::Why::bad_checksum);
            continue;
        }
        // frame is a view into buffer_, so seq, bytes and data must be copied out before compact()
        // may erase or clear it.
        start_ += total;
        RequestFrame out;
        out.seq = static_cast<uint8_t>(frame[1]);
        out.bytes.assign(frame);
        out.data.assign(frame.substr(REQUEST_HEADER_SIZE, length));
        compact();
        return out;
    }
    compact();
    return std::nullopt;
}

// Leading noise goes first, so that it is not counted as part of the incomplete frame. The search
// then starts one byte further on, as otherwise it would find the same header again.
void RequestReader::expire(Clock::time_point now) {
    if (!pending() || now - last_byte_ < PARTIAL_FRAME_IDLE) return;
    drop_to(find_header(start_), DroppedBytes::Why::noise);
    if (!pending()) return;
    // The frame at the start will not be completed; a frame that began
    // inside it may be whole already.
    drop_to(find_header(start_ + 1), DroppedBytes::Why::incomplete);
    compact();
}

Clock::time_point RequestReader::deadline() const {
    return pending() ? last_byte_ + PARTIAL_FRAME_IDLE : Clock::time_point::max();
}

// Erasing moves the remaining bytes, so it waits until more than 65536 bytes are consumed and they
// make up over half of the buffer. The offsets in after_pause_ must shift by the same amount;
// those at or before start_ are of no more use and go first.
void RequestReader::compact() {
    std::erase_if(after_pause_, [this](std::size_t at) { return at <= start_; });
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        for (std::size_t &at : after_pause_) at -= start_;
        start_ = 0;
    }
}

// 1 + 1 + 7 + 4 bytes make the 13-byte header.
std::string reply_header(uint8_t seq, uint32_t length) {
    std::string out;
    out += char(FRAME_SOH);
    out += char(seq);
    out.append(7, '\0');  // bytes 2-4 and the word at 5
    put_le32(out, length);
    return out;
}

std::string reply_frame(uint8_t seq, std::string_view body) {
    std::string out = reply_header(seq, static_cast<uint32_t>(body.size()));
    out.reserve(out.size() + body.size() + 1);
    out.append(body);
    out += char(sum_bytes(std::string_view(out).substr(1)));
    return out;
}

std::string control_frame(uint8_t type, uint8_t seq) {
    std::string out(REPLY_HEADER_SIZE, '\0');
    out[0] = char(type);
    out[1] = char(seq);
    return out;
}

// Never fails as a whole: what cannot be parsed is left empty or explained in sale_error, and the
// caller has to check. Text without a bar yields only text.
ParsedRequest parse_request(std::string_view data) {
    ParsedRequest out;
    const auto first = data.find('|');
    if (first == std::string_view::npos) {
        out.text.assign(data);
        return out;
    }
    int32_t session = 0;
    const char *begin = data.data(), *end = data.data() + first;
    const auto [ptr, ec] = std::from_chars(begin, end, session);
    // The number must fill the whole field: "000123" gives 123, while "12x" leaves session empty
    // and parsing goes on.
    if (ec == std::errc() && ptr == end) out.session = session;

    const auto second = data.find('|', first + 1);
    out.command.assign(
        data.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    const int wanted = argument_count(out.command);

    // The compressed document may contain any byte, '|' included, so a sale cannot go through the
    // general splitting below.
    if (out.command == "EnviarDadosVenda" && second != std::string_view::npos) {
        const auto third = data.find('|', second + 1);
        if (third == std::string_view::npos) {
            out.text.assign(data);
            out.args.emplace_back(data.substr(second + 1));
            out.sale_error = "dados de venda ausentes";
            return out;
        }
        // The text ends with the third bar, which keeps the binary part out of it.
        out.text.assign(data.substr(0, third + 1));
        out.args.emplace_back(data.substr(second + 1, third - second - 1));
        const std::string_view rest = data.substr(third + 1);
        if (rest.size() < 4) {
            out.sale_error = "campo de tamanho ausente";
            return out;
        }
        const uint32_t length = get_le32(rest.data());
        // The declared length must match the bytes behind it exactly; neither a short document nor
        // extra bytes are accepted.
        if (length != rest.size() - 4) {
            out.sale_error = "tamanho dos dados comprimidos não confere";
            return out;
        }
        out.sale_document = inflate_zlib(rest.substr(4), MAX_SALE_DOCUMENT);
        if (!out.sale_document) out.sale_error = "dados comprimidos inválidos";
        return out;
    }

    out.text.assign(data);
    // An unknown command (-1), or one without arguments, gets no args; whatever followed it is
    // still in text.
    if (second == std::string_view::npos || wanted <= 0) return out;
    std::size_t pos = second + 1;
    for (int i = 0; i < wanted; ++i) {
        if (i == wanted - 1) {
            out.args.emplace_back(data.substr(pos));
            break;
        }
        const auto bar = data.find('|', pos);
        // Too few fields give a shorter args, so its size must be checked before indexing. With
        // two wanted, "a" gives one field and "a|b|c" gives "a" and "b|c".
        if (bar == std::string_view::npos) {
            out.args.emplace_back(data.substr(pos));
            break;
        }
        out.args.emplace_back(data.substr(pos, bar - pos));
        pos = bar + 1;
    }
    return out;
}

}  // namespace ziduve::emu

/*
 * Limits how many streams an HTTP/2 client may reset, and builds the GOAWAY that tells it so.
 * admit follows the client's bytes, past the preface, frame by frame, and takes one unit from a
 * refilling budget for each RST_STREAM. Once the budget is spent it refuses for good.
 */
#include <brovand_api_grpc/resets.hpp>

#include <algorithm>
#include <string_view>

namespace brovand_api_grpc::resets {

namespace {

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t HEADERS = 0x1;
constexpr std::uint8_t RST_STREAM = 0x3;
constexpr std::uint8_t GOAWAY = 0x7;
constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xB;
constexpr std::string_view CALM_DEBUG = "too_many_resets";

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

}  // namespace

bool ResetBudget::spend(std::chrono::steady_clock::time_point now) {
    const std::chrono::duration<double> since = now - m_refilled;
    m_refilled = now;
    m_left = std::min(BURST, m_left + std::max(since.count(), 0.0) * PER_SECOND);
    if (m_left < 1) return false;
    m_left -= 1;
    return true;
}

bool ResetBudget::admit(std::span<const char> bytes, std::chrono::steady_clock::time_point now) {
    if (m_spent) return false;
    if (m_opaque) return true;
    while (m_preface_seen < PREFACE.size() && !bytes.empty()) {
        if (bytes.front() != PREFACE[m_preface_seen]) {
            m_opaque = true;
            return true;
        }
        ++m_preface_seen;
        bytes = bytes.subspan(1);
    }
    // Committed only if the whole chunk is admitted, so last_stream() does not count streams from
    // a refused chunk.
    std::uint32_t last = m_last_stream;
    m_frames.feed(bytes, [&](const Frames::Header& header) {
        if (header.type == HEADERS) last = std::max(last, header.stream);
        if (header.type == RST_STREAM && !spend(now)) m_spent = true;
        return !m_spent;
    });
    if (m_spent) return false;
    m_last_stream = last;
    return true;
}

std::string calm_goaway(std::uint32_t last_stream) {
    std::string out;
    // 8 fixed bytes and 15 of debug text make 23, sent as 00 00 17. The frame header is not
    // counted.
    const auto length = static_cast<std::uint32_t>(8 + CALM_DEBUG.size());
    out.push_back(static_cast<char>((length >> 16U) & 0xFFU));
    out.push_back(static_cast<char>((length >> 8U) & 0xFFU));
    out.push_back(static_cast<char>(length & 0xFFU));
    out.push_back(static_cast<char>(GOAWAY));
    out.push_back('\0');
    put_u32(out, 0);
    put_u32(out, last_stream & 0x7FFFFFFFU);
    put_u32(out, ENHANCE_YOUR_CALM);
    out.append(CALM_DEBUG);
    return out;
}

}  // namespace brovand_api_grpc::resets

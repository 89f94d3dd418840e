// What a session shows of the traffic it relays, and the reading of the
// miner's summary: pure text work, kept apart from the socket code.
#include <brovand/modes/relay/relay.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brovand::stratum_proxy {
namespace {

namespace blog = brovand_common::log;
using brovand_common::Error;

constexpr std::size_t PREVIEW_BYTES = 192;
constexpr std::string_view AUTHORIZE = "mining.authorize";

std::string_view preview_span(std::string_view chunk) {
    return chunk.substr(0, std::min(chunk.size(), PREVIEW_BYTES));
}

// The object's string "method", if it is one.
std::optional<std::string> method_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("method");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::uint64_t count_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

}  // namespace

std::string ascii_preview(std::string_view chunk) {
    std::string out;
    out.reserve(PREVIEW_BYTES * 2);
    for (const char c : preview_span(chunk)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte >= 0x20 && byte <= 0x7E) {
            out += c;
        } else {
            out += '.';
        }
    }
    return out;
}

std::string hex_preview(std::string_view chunk) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(PREVIEW_BYTES * 3);
    for (const char c : preview_span(chunk)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!out.empty()) out += ' ';
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

bool is_json_method_line(std::string_view chunk) {
    if (!brovand_common::text::is_valid_utf8(chunk)) return false;
    const std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) return false;
    const nlohmann::json value = nlohmann::json::parse(chunk.substr(0, newline), nullptr, false);
    if (value.is_discarded()) return false;
    return method_of(value).has_value();
}

void sniff_line(std::uint64_t session, std::string_view direction, std::string_view chunk, const ProxyStats* stats) {
    if (stats == nullptr || !brovand_common::text::is_valid_utf8(chunk)) return;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = chunk.find('\n', start);
        const std::string_view piece = brovand_common::text::trim(
            chunk.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
        if (piece.starts_with('{')) {
            const nlohmann::json value = nlohmann::json::parse(piece, nullptr, false);
            if (!value.is_discarded()) {
                const std::optional<std::string> method = method_of(value);
                if (method == "mining.notify" && direction == "proxy->bosminer") {
                    BROVAND_DEBUG(LOG_TARGET, "sniffed mining.notify", blog::field("session", session));
                } else if (method == "mining.submit" && direction == "bosminer->proxy") {
                    BROVAND_DEBUG(LOG_TARGET, "sniffed mining.submit", blog::field("session", session));
                }
            }
        }
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
}

bool AuthorizeRedactor::withhold(std::string_view chunk) {
    // A line that has not ended may still be an authorize request whose
    // method name the next chunk completes, so the unfinished line is kept
    // and searched together with the new bytes.
    const std::string joined = m_unfinished + std::string(chunk);
    const bool withhold = joined.find(AUTHORIZE) != std::string::npos;
    const std::size_t newline = joined.rfind('\n');
    m_unfinished = newline == std::string::npos ? joined : joined.substr(newline + 1);
    return withhold;
}

void log_chunk(std::uint64_t session, std::string_view direction, std::string_view chunk, std::size_t event_idx,
               bool withhold_previews) {
    constexpr std::string_view REDACTED = "<redacted>";
    BROVAND_INFO(LOG_TARGET, "chunk", blog::field("session", session), blog::field("event_idx", event_idx),
                 blog::text("direction", direction), blog::field("bytes", chunk.size()),
                 blog::field("has_newline", chunk.find('\n') != std::string_view::npos),
                 blog::text("ascii", withhold_previews ? std::string(REDACTED) : ascii_preview(chunk)),
                 blog::text("hex", withhold_previews ? std::string(REDACTED) : hex_preview(chunk)));
}

brovand_common::Result<MinerSummary> parse_summary_reply(std::string_view reply) {
    while (!reply.empty()) {
        const char last = reply.back();
        if (last != '\0' && last != '\n' && last != '\r' && last != ' ') break;
        reply.remove_suffix(1);
    }
    // A NUL left inside is no JSON (the parser would take it for the end).
    const bool inner_nul = reply.find('\0') != std::string_view::npos;
    const nlohmann::json document = inner_nul ? nlohmann::json(nlohmann::json::value_t::discarded)
                                              : nlohmann::json::parse(reply, nullptr, false);
    if (document.is_discarded()) return brovand_common::fail("bosminer summary JSON parse failed");
    if (!document.is_object()) return brovand_common::fail("bosminer summary missing SUMMARY[0]");
    const auto summary = document.find("SUMMARY");
    if (summary == document.end() || !summary->is_array() || summary->empty()) {
        return brovand_common::fail("bosminer summary missing SUMMARY[0]");
    }
    const nlohmann::json& first = summary->front();
    MinerSummary out;
    if (!first.is_object()) return out;
    out.accepted = count_member(first, "Accepted");
    out.rejected = count_member(first, "Rejected");
    const auto rate = first.find("MHS 5s");
    if (rate != first.end() && rate->is_number()) out.mhs_5s = rate->get<double>();
    return out;
}

std::uint64_t mhs_to_milli(double mhs) {
    return brovand_common::num::saturating_cast<std::uint64_t>(mhs * 1000.0);
}

}  // namespace brovand::stratum_proxy

#include <brovand/modes/s19j_hybrid/presence.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
using brovand_hal::HalResult;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::uint8_t GET_ADDRESS[] = {0x52, 0x05, 0x00, 0x00};
constexpr std::size_t PREVIEW_CHIPS = 8;

// Whitespace tokens of a summary (the "first=" list may hold blanks, so it
// always comes last).
template <class F>
void for_each_token(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i && f(text.substr(i, j - i))) return;
        i = j;
    }
}

std::uint32_t parse_u32(std::string_view rest) {
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return 0;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return value;
}

}  // namespace

std::string summarize_presence_frames(std::span<const std::vector<std::uint8_t>> bodies) {
    std::size_t chipid_like = 0;
    std::size_t nonce_like = 0;
    std::size_t other = 0;
    std::size_t malformed = 0;
    std::set<std::uint8_t> addrs;
    for (const auto& body : bodies) {
        if (body.size() != 9) {
            ++malformed;
        } else if ((body[8] & 0x80) != 0) {
            ++nonce_like;
        } else if (body[0] == 0x13 && body[1] == 0x62 && body[2] == 0x03 && body[5] == 0x00) {
            ++chipid_like;
            addrs.insert(body[4]);
        } else {
            ++other;
        }
    }
    std::string preview;
    std::size_t shown = 0;
    for (const std::uint8_t a : addrs) {
        if (shown++ == PREVIEW_CHIPS) break;
        if (!preview.empty()) preview += ',';
        preview += fmt::format("{:02X}", a);
    }
    if (preview.empty()) preview = "none";
    const std::string first = bodies.empty() ? std::string("none") : brovand_common::text::debug_hex_bytes(bodies[0]);
    const std::size_t duplicates = chipid_like > addrs.size() ? chipid_like - addrs.size() : 0;
    return fmt::format(
        "count={} chipid_like={} unique_chip_addrs={} duplicate_chipid={} nonce_like={} other={} malformed={} "
        "chip_preview={} first={}",
        bodies.size(), chipid_like, addrs.size(), duplicates, nonce_like, other, malformed, preview, first);
}

std::string read_presence_frames(brovand_hal::serial_chain::SerialChainBackend& chain, std::uint64_t window_ms) {
    const auto bodies = chain.read_all_responses(window_ms);
    if (!bodies) return "read_error=" + bodies.error().to_string();
    return summarize_presence_frames(*bodies);
}

std::uint32_t summary_field_u32(std::string_view summary, std::string_view key) {
    std::uint32_t value = 0;
    for_each_token(summary, [&](std::string_view token) {
        if (token.size() < key.size() || token.substr(0, key.size()) != key) return false;
        value = parse_u32(token.substr(key.size()));
        return true;
    });
    return value;
}

std::uint32_t parse_unique_chip_addrs(std::string_view summary) {
    return summary_field_u32(summary, "unique_chip_addrs=");
}

HalResult<PresenceSummary> probe_chip_presence(brovand_hal::serial_chain::SerialChainBackend& chain) {
    (void)chain.read_all_responses(0);
    if (auto sent = chain.send_command(GET_ADDRESS); !sent) {
        return std::unexpected(with_context("send_get_address_bm1397plus failed", sent.error()));
    }
    if (auto drained = chain.drain(); !drained) {
        return std::unexpected(with_context("drain_tx after GetAddress failed", drained.error()));
    }
    PresenceSummary result;
    result.summary = read_presence_frames(chain, 300);
    result.unique_chips = parse_unique_chip_addrs(result.summary);
    return result;
}

std::string check_chip_presence(brovand_hal::serial_chain::SerialChainBackend& chain) {
    if (auto sent = chain.send_command(GET_ADDRESS); !sent) return "send_error=" + sent.error().to_string();
    return read_presence_frames(chain, 250);
}

void verify_presence_after_phase(brovand_hal::serial_chain::SerialChainBackend& chain, std::string_view phase) {
    if (!env_flag("BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE")) return;
    const auto probe = probe_chip_presence(chain);
    if (!probe) {
        BROVAND_WARN(TARGET, "[AM2-ABLATION] phase={} probe read failed (non-fatal, instrumentation only)", phase,
                     blog::text("phase", phase), blog::text("error", probe.error().to_string()));
        return;
    }
    const std::string& s = probe->summary;
    const std::uint32_t total = summary_field_u32(s, "count=");
    const std::uint32_t unique = summary_field_u32(s, "unique_chip_addrs=");
    const std::uint32_t duplicates = summary_field_u32(s, "duplicate_chipid=");
    std::string preview = "none";
    for_each_token(s, [&](std::string_view token) {
        constexpr std::string_view KEY = "chip_preview=";
        if (!token.starts_with(KEY)) return false;
        preview = std::string(token.substr(KEY.size()));
        return true;
    });
    BROVAND_INFO(TARGET,
                 "[AM2-ABLATION] phase={} total_responding={} unique_chip_ids={} duplicate_id_collisions={} "
                 "chip_preview={}",
                 phase, total, unique, duplicates, preview, blog::text("phase", phase),
                 blog::field("total_responding", total), blog::field("unique_chip_ids", unique),
                 blog::field("duplicate_id_collisions", duplicates), blog::text("chip_preview", preview));
}

}  // namespace brovand::s19j_hybrid_mining

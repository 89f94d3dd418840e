#include <brovand_stratum/v2/channel.hpp>

#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/messages.hpp>

#include "channel_detail.hpp"

#include <brovand_common/byte_order.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_stratum::v2::channel {

namespace blog = brovand_common::log;
using detail::LOG_TARGET;
using detail::optional_id;
using detail::u16_at;
using detail::u256_at;
using detail::u32_at;
using detail::u64_at;
namespace m = messages;

namespace detail {

std::uint16_t u16_at(std::span<const std::uint8_t> p, std::size_t k) {
    return static_cast<std::uint16_t>(p[k] | (p[k + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> p, std::size_t k) {
    return brovand_common::load_le32(p.data() + k);
}

std::uint64_t u64_at(std::span<const std::uint8_t> p, std::size_t k) {
    return static_cast<std::uint64_t>(u32_at(p, k)) | (static_cast<std::uint64_t>(u32_at(p, k + 4)) << 32);
}

U256 u256_at(std::span<const std::uint8_t> p, std::size_t k) {
    U256 out{};
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(k), 32, out.begin());
    return out;
}

std::string optional_id(std::optional<std::uint32_t> id) { return brovand_common::text::debug(id); }

}  // namespace detail

std::expected<DecodedStr, std::string> decode_str(std::span<const std::uint8_t> payload, std::size_t offset) {
    if (offset >= payload.size()) {
        return std::unexpected(fmt::format("decode_str: offset {} past end (len={})", offset, payload.size()));
    }
    const std::size_t n = payload[offset];
    if (payload.size() - offset - 1 < n) {
        return std::unexpected(
            fmt::format("decode_str: need {} bytes for string, have {}", offset + 1 + n, payload.size()));
    }
    return DecodedStr{detail::lossy_utf8(payload.subspan(offset + 1, n)), n + 1};
}

std::size_t count_sent_messages(const messages::MessageTrace& trace) { return trace.count_sent_messages(); }
std::size_t count_received_messages(const messages::MessageTrace& trace) { return trace.count_received_messages(); }

namespace {

using Payload = std::span<const std::uint8_t>;

// A difficulty as log text: shortest form, no exponent.
std::string display(double d) { return brovand_common::text::display_f64(d); }

// The 32 target bytes at `k`, read as the little-endian number SV2 sends.
double target_difficulty_at(Payload p, std::size_t k) {
    return adapter::approx_difficulty(adapter::reverse_u256(u256_at(p, k)));
}

std::string str_or_malformed(Payload p, std::size_t offset) {
    auto s = decode_str(p, offset);
    return s ? std::move(s->text) : std::string("<malformed>");
}

std::string str_or_raw(Payload p, std::size_t offset) {
    auto s = decode_str(p, offset);
    return s ? std::move(s->text) : detail::lossy_utf8(p.subspan(offset));
}

void fail_channel(ChannelState& state, std::string reason) {
    state.status = ChannelStatus::failed(reason);
    state.pending_actions.emplace_back(ChannelFailed{std::move(reason)});
}

void on_setup_connection_error(ChannelState& state, Payload p) {
    std::string reason;
    if (p.empty()) {
        reason = "SetupConnection rejected (no reason given)";
    } else if (auto first = decode_str(p, 0); !first) {
        reason = detail::lossy_utf8(p);
    } else if (auto second = decode_str(p, first->consumed); second) {
        reason = first->text + ": " + second->text;
    } else {
        reason = std::move(first->text);
    }
    BROVAND_ERROR(LOG_TARGET, "SV2: SetupConnection rejected: {}", reason);
    fail_channel(state, std::move(reason));
}

void on_channel_endpoint_changed(const ChannelState& state, Payload p) {
    if (p.size() < 4) {
        BROVAND_WARN(LOG_TARGET, "SV2: ChannelEndpointChanged payload too short ({} bytes)", p.size());
        return;
    }
    const std::uint32_t id = u32_at(p, 0);
    if (state.is_our_channel_or_group(id)) {
        BROVAND_INFO(LOG_TARGET, "SV2: pool reported endpoint change for our channel", blog::field("channel_id", id),
                     blog::debug("current_channel_id", state.status.open_channel_id()),
                     blog::debug("group_channel_id", state.group_channel_id));
    } else {
        BROVAND_DEBUG(LOG_TARGET, "SV2: ChannelEndpointChanged for unrelated channel", blog::field("channel_id", id),
                      blog::debug("current_channel_id", state.status.open_channel_id()));
    }
}

void on_reconnect(ChannelState& state, Payload p) {
    std::string host;
    std::size_t at = 0;
    if (auto s = decode_str(p, 0); s) {
        host = std::move(s->text);
        at = s->consumed;
    }
    const std::uint16_t port = p.size() >= at + 2 ? u16_at(p, at) : 0;
    BROVAND_INFO(LOG_TARGET, "SV2: pool requested reconnect to {}:{}", host, port);
    state.pending_actions.emplace_back(Reconnect{std::move(host), port});
}

void open_channel(ChannelState& state, std::uint32_t channel_id, std::uint16_t extranonce_size, Bytes prefix,
                  std::optional<std::uint32_t> group) {
    state.status = ChannelStatus::open(channel_id);
    state.extranonce_size = extranonce_size;
    state.extranonce_prefix = std::move(prefix);
    state.group_channel_id = group;
}

void on_open_standard_success(ChannelState& state, Payload p) {
    const std::size_t len = p.size();
    if (len < 8) {
        BROVAND_WARN(LOG_TARGET, "SV2: OpenStandardMiningChannelSuccess payload too short ({})", len);
        return;
    }
    const std::uint32_t id = u32_at(p, 4);
    if (len < 40) {
        BROVAND_INFO(LOG_TARGET, "SV2: mining channel {} opened (no target in payload)", id);
        open_channel(state, id, 0, {}, std::nullopt);
        return;
    }
    Bytes prefix;
    std::optional<std::uint32_t> group;
    if (len > 40) {
        const std::size_t l = p[40];
        if (l > 32) {
            BROVAND_WARN(LOG_TARGET, "SV2: OpenStandardMiningChannelSuccess extranonce prefix too long ({})", l);
            return;
        }
        if (len < 41 + l) {
            BROVAND_WARN(LOG_TARGET, "SV2: OpenStandardMiningChannelSuccess extranonce prefix truncated ({}/{})", len,
                         41 + l);
            return;
        }
        prefix.assign(p.begin() + 41, p.begin() + static_cast<std::ptrdiff_t>(41 + l));
        if (len >= 45 + l) group = u32_at(p, 41 + l);
    }
    const double d = target_difficulty_at(p, 8);
    BROVAND_INFO(LOG_TARGET, "SV2: mining channel {} opened, initial target approx_diff≈{}", id, display(d));
    open_channel(state, id, 0, std::move(prefix), group);
    state.pending_actions.emplace_back(TargetChanged{d});
}

void on_open_mining_channel_error(ChannelState& state, Payload p) {
    std::string reason;
    if (p.size() < 4) {
        reason = fmt::format("OpenMiningChannelError payload too short ({} bytes)", p.size());
    } else {
        reason = fmt::format("OpenMiningChannelError request_id={} code={}", u32_at(p, 0), str_or_malformed(p, 4));
    }
    BROVAND_ERROR(LOG_TARGET, "SV2: pool refused mining channel open: {}", reason);
    fail_channel(state, std::move(reason));
}

void on_open_extended_success(ChannelState& state, Payload p) {
    const std::size_t len = p.size();
    if (len < 8) {
        BROVAND_WARN(LOG_TARGET, "SV2: OpenExtendedMiningChannelSuccess payload too short ({})", len);
        return;
    }
    const std::uint32_t id = u32_at(p, 4);
    if (len < 43) {
        BROVAND_INFO(LOG_TARGET, "SV2: extended mining channel {} opened (short success payload)", id);
        open_channel(state, id, 0, {}, std::nullopt);
        return;
    }
    const std::uint16_t extranonce_size = u16_at(p, 40);
    const std::size_t l = p[42];
    if (l > 32) {
        BROVAND_WARN(LOG_TARGET, "SV2: OpenExtendedMiningChannelSuccess extranonce prefix too long ({})", l);
        return;
    }
    if (len < 43 + l) {
        BROVAND_WARN(LOG_TARGET, "SV2: OpenExtendedMiningChannelSuccess extranonce prefix truncated ({}/{})", len,
                     43 + l);
        return;
    }
    Bytes prefix(p.begin() + 43, p.begin() + static_cast<std::ptrdiff_t>(43 + l));
    std::optional<std::uint32_t> group;
    if (len >= 47 + l) group = u32_at(p, 43 + l);
    const double d = target_difficulty_at(p, 8);
    BROVAND_INFO(LOG_TARGET,
                 "SV2: extended mining channel {} opened, extranonce_size={}, prefix_len={}, initial target "
                 "approx_diff≈{}",
                 id, extranonce_size, l, display(d));
    open_channel(state, id, extranonce_size, std::move(prefix), group);
    state.pending_actions.emplace_back(TargetChanged{d});
}

void on_update_channel_error(const ChannelState& state, Payload p) {
    if (p.size() < 4) {
        BROVAND_WARN(LOG_TARGET, "SV2: UpdateChannelError payload too short ({} bytes)", p.size());
        return;
    }
    const std::uint32_t id = u32_at(p, 0);
    const std::string code = str_or_malformed(p, 4);
    if (state.is_our_channel_or_group(id)) {
        BROVAND_WARN(LOG_TARGET,
                     "SV2: pool returned UpdateChannelError for our channel — BROVA_OS does not send UpdateChannel, "
                     "this is unexpected",
                     blog::field("channel_id", id), blog::text("error_code", code));
    } else {
        BROVAND_DEBUG(LOG_TARGET, "SV2: UpdateChannelError for unrelated channel", blog::field("channel_id", id),
                      blog::text("error_code", code),
                      blog::debug("current_channel_id", state.status.open_channel_id()));
    }
}

void on_close_channel(ChannelState& state, Payload p) {
    if (p.size() < 4) {
        BROVAND_WARN(LOG_TARGET, "SV2: CloseChannel payload too short ({} bytes)", p.size());
        return;
    }
    const std::uint32_t id = u32_at(p, 0);
    std::string code = str_or_malformed(p, 4);
    if (state.is_our_channel_or_group(id)) {
        std::string reason = fmt::format("CloseChannel channel_id={} reason={}", id, code);
        BROVAND_WARN(LOG_TARGET, "SV2: pool closed our mining channel: {}", reason);
        fail_channel(state, std::move(reason));
    } else {
        BROVAND_INFO(LOG_TARGET, "SV2: CloseChannel for unrelated channel — ignoring", blog::field("channel_id", id),
                     blog::text("reason", code), blog::debug("current_channel_id", state.status.open_channel_id()));
    }
}

void on_set_extranonce_prefix(ChannelState& state, Payload p) {
    const std::size_t len = p.size();
    if (len < 5) {
        BROVAND_WARN(LOG_TARGET, "SV2: SetExtranoncePrefix payload too short ({})", len);
        return;
    }
    const std::uint32_t id = u32_at(p, 0);
    const std::size_t l = p[4];
    if (l > 32) {
        BROVAND_WARN(LOG_TARGET, "SV2: SetExtranoncePrefix prefix too long ({})", l);
        return;
    }
    if (len < 5 + l) {
        BROVAND_WARN(LOG_TARGET, "SV2: SetExtranoncePrefix prefix truncated ({}/{})", len, 5 + l);
        return;
    }
    Bytes prefix(p.begin() + 5, p.begin() + static_cast<std::ptrdiff_t>(5 + l));
    if (len > 5 + l) BROVAND_WARN(LOG_TARGET, "SV2: SetExtranoncePrefix has {} trailing bytes", len - (5 + l));
    if (state.is_our_channel(id)) state.extranonce_prefix = prefix;
    BROVAND_INFO(LOG_TARGET, "SV2: extranonce prefix changed", blog::field("channel_id", id),
                 blog::field("prefix_len", l));
    state.pending_actions.emplace_back(ExtranoncePrefix{std::move(prefix), id});
}

void on_submit_shares_success(ChannelState& state, Payload p) {
    const std::size_t len = p.size();
    if (len < 8) {
        BROVAND_WARN(LOG_TARGET, "SV2: SubmitSharesSuccess payload too short ({})", len);
        return;
    }
    const std::uint32_t id = u32_at(p, 0);
    const std::uint32_t seq = u32_at(p, 4);
    if (len < 20) {
        BROVAND_WARN(LOG_TARGET, "SV2: SubmitSharesSuccess truncated below spec — reporting last_sequence_number only",
                     blog::field("channel_id", id), blog::field("last_sequence_number", seq),
                     blog::field("payload_bytes", len));
        state.pending_actions.emplace_back(SharesAccepted{0, 0, seq, 0});
        return;
    }
    const std::uint32_t count = u32_at(p, 8);
    const std::uint64_t sum = u64_at(p, 12);
    BROVAND_INFO(LOG_TARGET, "SV2: SubmitSharesSuccess batch", blog::field("channel_id", id),
                 blog::field("last_sequence_number", seq), blog::field("new_submits_accepted_count", count),
                 blog::field("new_shares_sum", sum));
    state.pending_actions.emplace_back(SharesAccepted{sum, 0, seq, count});
}

void on_submit_shares_error(ChannelState& state, Payload p) {
    std::string reason = p.size() < 9 ? std::string("unknown error") : str_or_raw(p, 8);
    BROVAND_WARN(LOG_TARGET, "SV2: share rejected: {}", reason);
    state.pending_actions.emplace_back(ShareRejected{std::move(reason), 0});
}

void on_set_target(ChannelState& state, Payload p) {
    if (p.size() < 36) return;
    const std::uint32_t id = u32_at(p, 0);
    if (!state.is_our_channel_or_group(id)) {
        BROVAND_WARN(LOG_TARGET, "SV2: ignoring SetTarget for channel/group {} (current={}, group={})", id,
                     optional_id(state.status.open_channel_id()), optional_id(state.group_channel_id));
        return;
    }
    const double d = target_difficulty_at(p, 4);
    BROVAND_INFO(LOG_TARGET, "SV2: SetTarget approx_diff≈{}", display(d));
    state.pending_actions.emplace_back(TargetChanged{d});
}

void on_set_custom_mining_job_success(ChannelState& state, Payload p) {
    if (p.size() < 12) {
        BROVAND_WARN(LOG_TARGET, "SV2: SetCustomMiningJobSuccess payload too short ({})", p.size());
        return;
    }
    const CustomJobAccepted accepted{u32_at(p, 0), u32_at(p, 4), u32_at(p, 8)};
    BROVAND_INFO(LOG_TARGET, "SV2: custom mining job accepted", blog::field("channel_id", accepted.channel_id),
                 blog::field("request_id", accepted.request_id), blog::field("job_id", accepted.job_id));
    state.pending_actions.emplace_back(accepted);
}

void on_set_custom_mining_job_error(ChannelState& state, Payload p) {
    if (p.size() < 9) {
        BROVAND_WARN(LOG_TARGET, "SV2: SetCustomMiningJobError payload too short ({})", p.size());
        return;
    }
    CustomJobRejected rejected{str_or_raw(p, 8), u32_at(p, 0), u32_at(p, 4)};
    BROVAND_WARN(LOG_TARGET, "SV2: custom mining job rejected", blog::field("channel_id", rejected.channel_id),
                 blog::field("request_id", rejected.request_id), blog::text("reason", rejected.reason));
    state.pending_actions.emplace_back(std::move(rejected));
}

void on_set_group_channel(ChannelState& state, Payload p) {
    const std::size_t len = p.size();
    std::string error;
    std::size_t need = 6;
    if (len < 6) {
        error = fmt::format("SetGroupChannel too short: need at least 6 bytes, have {}", len);
    } else {
        need = 6 + 4 * static_cast<std::size_t>(u16_at(p, 4));
        if (len < need) error = fmt::format("SetGroupChannel channel_ids truncated: need {} bytes, have {}", need, len);
    }
    if (!error.empty()) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse SetGroupChannel", blog::text("error", error));
        return;
    }
    const std::uint32_t group = u32_at(p, 0);
    const std::size_t n = u16_at(p, 4);
    std::vector<std::uint32_t> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(u32_at(p, 6 + 4 * i));
    if (len > need) BROVAND_WARN(LOG_TARGET, "SV2: SetGroupChannel has {} trailing bytes", len - need);
    if (state.status.is_open() && std::find(ids.begin(), ids.end(), state.status.channel_id) != ids.end()) {
        state.group_channel_id = group;
    }
    BROVAND_INFO(LOG_TARGET, "SV2: group channel assignment received", blog::field("group_channel_id", group),
                 blog::field("channel_count", ids.size()));
    state.pending_actions.emplace_back(GroupChannel{std::move(ids), group});
}

}  // namespace

void handle_message(ChannelState& state, messages::MessageTrace& trace, std::uint16_t extension_type,
                    std::uint8_t msg_type, std::span<const std::uint8_t> payload) {
    const auto traced = [&] { trace.record_recv(msg_type, static_cast<std::uint32_t>(payload.size())); };
    switch (msg_type) {
        case m::SETUP_CONNECTION_SUCCESS:
            traced();
            BROVAND_INFO(LOG_TARGET, "SV2: SetupConnection accepted (pool ready)");
            state.pending_actions.emplace_back(SetupAccepted{});
            return;
        case m::SETUP_CONNECTION_ERROR: traced(); return on_setup_connection_error(state, payload);
        case m::CHANNEL_ENDPOINT_CHANGED: traced(); return on_channel_endpoint_changed(state, payload);
        case m::RECONNECT: traced(); return on_reconnect(state, payload);
        case m::OPEN_STANDARD_MINING_CHANNEL_SUCCESS: traced(); return on_open_standard_success(state, payload);
        case m::OPEN_MINING_CHANNEL_ERROR: traced(); return on_open_mining_channel_error(state, payload);
        case m::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS: traced(); return on_open_extended_success(state, payload);
        case m::NEW_MINING_JOB: traced(); return detail::on_new_mining_job(state, payload);
        case m::UPDATE_CHANNEL_ERROR: traced(); return on_update_channel_error(state, payload);
        case m::CLOSE_CHANNEL: traced(); return on_close_channel(state, payload);
        case m::SET_EXTRANONCE_PREFIX: traced(); return on_set_extranonce_prefix(state, payload);
        case m::SUBMIT_SHARES_SUCCESS: traced(); return on_submit_shares_success(state, payload);
        case m::SUBMIT_SHARES_ERROR: traced(); return on_submit_shares_error(state, payload);
        case m::NEW_EXTENDED_MINING_JOB: traced(); return detail::on_new_extended_mining_job(state, payload);
        case m::SET_NEW_PREV_HASH: traced(); return detail::on_set_new_prev_hash(state, payload);
        case m::SET_TARGET: traced(); return on_set_target(state, payload);
        case m::SET_CUSTOM_MINING_JOB_SUCCESS: traced(); return on_set_custom_mining_job_success(state, payload);
        case m::SET_CUSTOM_MINING_JOB_ERROR: traced(); return on_set_custom_mining_job_error(state, payload);
        case m::SET_GROUP_CHANNEL: traced(); return on_set_group_channel(state, payload);
        default:
            BROVAND_DEBUG(LOG_TARGET, "SV2: unhandled msg_type=0x{:02x} extension=0x{:04x} len={}", msg_type,
                          extension_type, payload.size());
            return;
    }
}

void handle_message(messages::MiningMessages& client, framing::Sv2Frame frame) {
    const auto header = frame.header();
    const Bytes payload = std::move(frame).take_payload();
    handle_message(client.channel(), client.trace(), header.extension_type, header.msg_type, payload);
}

}  // namespace brovand_stratum::v2::channel

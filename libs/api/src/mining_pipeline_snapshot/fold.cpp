#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace brovand_api::mining_pipeline_snapshot {

namespace {

namespace decode = brovand_common::decode;
using brovand_api_types::MiningSyncEventKind;

// The record's members in their positional (array form) order.
enum class Member : std::uint8_t {
    Type,
    TimestampMs,
    Event,
    ChainId,
    Count,
    JobId,
    Difficulty,
    TargetDifficulty,
    Intensity,
    ErrorCode,
    ErrorMsg,
};
constexpr std::array<std::string_view, 11> MEMBER_NAMES = {"type",       "timestamp_ms",      "event",
                                                           "chain_id",   "count",             "job_id",
                                                           "difficulty", "target_difficulty", "intensity",
                                                           "error_code", "error_msg"};
constexpr std::size_t EVENT_KIND_COUNT = 8;

std::optional<std::uint64_t> unsigned_up_to(const decode::Node& n, std::uint64_t max) {
    if (n.kind != decode::Kind::Integer) return std::nullopt;
    const std::uint64_t v = n.integer_is_u64 ? n.u64 : static_cast<std::uint64_t>(n.integer);
    if (!n.integer_is_u64 && n.integer < 0) return std::nullopt;
    if (v > max) return std::nullopt;
    return v;
}

std::optional<double> number_of(const decode::Node& n) {
    if (n.kind == decode::Kind::Float) return n.number;
    if (n.kind != decode::Kind::Integer) return std::nullopt;
    return n.integer_is_u64 ? static_cast<double>(n.u64) : static_cast<double>(n.integer);
}

// Stores `v` into member `m` of `out`; false when the value does not fit.
bool take(WsMiningSyncMessage& out, Member m, const decode::Node& v) {
    const bool null = v.kind == decode::Kind::Null;
    switch (m) {
        case Member::Type:
            if (v.kind != decode::Kind::String) return false;
            out.type = v.text;
            return true;
        case Member::TimestampMs: {
            const auto ts = unsigned_up_to(v, std::numeric_limits<std::uint64_t>::max());
            if (!ts) return false;
            out.timestamp_ms = *ts;
            return true;
        }
        case Member::Event:
            if (v.kind != decode::Kind::String) return false;
            for (std::size_t i = 0; i < EVENT_KIND_COUNT; ++i) {
                const auto kind = static_cast<MiningSyncEventKind>(i);
                if (v.text != brovand_api_types::mining_sync_event_name(kind)) continue;
                out.event = kind;
                return true;
            }
            return false;
        case Member::ChainId: {
            if (null) return true;
            const auto id = unsigned_up_to(v, 255);
            if (id) out.chain_id = static_cast<std::uint8_t>(*id);
            return id.has_value();
        }
        case Member::Count: {
            if (null) return true;
            const auto count = unsigned_up_to(v, std::numeric_limits<std::uint32_t>::max());
            if (count) out.count = static_cast<std::uint32_t>(*count);
            return count.has_value();
        }
        case Member::JobId:
        case Member::ErrorMsg: {
            if (null) return true;
            if (v.kind != decode::Kind::String) return false;
            (m == Member::JobId ? out.job_id : out.error_msg) = v.text;
            return true;
        }
        case Member::Difficulty:
        case Member::TargetDifficulty:
        case Member::Intensity: {
            if (null) return true;
            const auto number = number_of(v);
            if (!number) return false;
            if (m == Member::Difficulty) out.difficulty = *number;
            if (m == Member::TargetDifficulty) out.target_difficulty = *number;
            if (m == Member::Intensity) out.intensity = static_cast<float>(*number);
            return true;
        }
        case Member::ErrorCode:
            if (null) return true;
            if (v.kind != decode::Kind::Integer || v.integer_is_u64) return false;
            out.error_code = v.integer;
            return true;
    }
    return false;
}

// The last member named `key` of a table (a later member replaces an
// earlier one, as the raw object keeps it).
const decode::Node* member(const decode::Node& raw, std::string_view key) {
    if (raw.kind != decode::Kind::Table) return nullptr;
    const decode::Node* found = nullptr;
    for (const decode::Entry& e : raw.entries) {
        if (e.key == key) found = &e.value;
    }
    return found;
}

void copy_u32(std::optional<std::uint32_t>& field, const decode::Node& raw, std::string_view key) {
    const decode::Node* n = member(raw, key);
    if (n == nullptr) return;
    if (const auto v = unsigned_up_to(*n, std::numeric_limits<std::uint32_t>::max())) {
        field = static_cast<std::uint32_t>(*v);
    }
}

void copy_u64(std::optional<std::uint64_t>& field, const decode::Node& raw, std::string_view key) {
    const decode::Node* n = member(raw, key);
    if (n == nullptr) return;
    if (const auto v = unsigned_up_to(*n, std::numeric_limits<std::uint64_t>::max())) field = *v;
}

bool copy_trimmed(std::optional<std::string>& field, const decode::Node& raw, std::string_view key) {
    const decode::Node* n = member(raw, key);
    if (n == nullptr || n->kind != decode::Kind::String) return false;
    const std::string_view trimmed = brovand_common::text::trim(n->text);
    if (trimmed.empty()) return false;
    field = std::string(trimmed);
    return true;
}

void count_up(std::optional<std::uint64_t>& counter, std::uint64_t increment) {
    if (!counter) {
        counter = increment;
        return;
    }
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - *counter;
    *counter += increment > room ? room : increment;
}

void record_share(MiningPipelineSnapshot& s, const WsMiningSyncMessage& m, std::string_view result) {
    s.last_share_timestamp_ms = m.timestamp_ms;
    s.last_share_result = std::string(result);
    s.last_share_job_id = m.job_id;
    s.last_share_achieved_difficulty.reset();
    if (m.difficulty && std::isfinite(*m.difficulty)) s.last_share_achieved_difficulty = *m.difficulty;
    s.last_share_target_difficulty.reset();
    if (m.target_difficulty && std::isfinite(*m.target_difficulty) && *m.target_difficulty > 0.0) {
        s.last_share_target_difficulty = *m.target_difficulty;
    }
    s.last_share_error_code = m.error_code;
    s.last_share_error_msg = m.error_msg;
}

}  // namespace

std::optional<DecodedMiningSync> decode_mining_sync_message(std::string_view text) {
    auto tree = brovand_common::json::parse_tree(text);
    if (!tree) return std::nullopt;
    DecodedMiningSync out;
    std::array<bool, MEMBER_NAMES.size()> seen{};
    if (tree->kind == decode::Kind::Table) {
        for (const decode::Entry& e : tree->entries) {
            std::size_t index = MEMBER_NAMES.size();
            for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
                if (e.key == MEMBER_NAMES[i]) index = i;
            }
            if (index == MEMBER_NAMES.size()) continue;
            if (seen[index]) return std::nullopt;
            seen[index] = true;
            if (!take(out.message, static_cast<Member>(index), e.value)) return std::nullopt;
        }
    } else if (tree->kind == decode::Kind::Array) {
        if (tree->items.size() > MEMBER_NAMES.size()) return std::nullopt;
        for (std::size_t i = 0; i < tree->items.size(); ++i) {
            seen[i] = true;
            if (!take(out.message, static_cast<Member>(i), tree->items[i])) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    out.raw = std::move(*tree);
    return out;
}

MiningPipelineSnapshot waiting_snapshot() {
    MiningPipelineSnapshot s = MiningPipelineSnapshot::disabled();
    s.publisher_enabled = true;
    s.source = std::string(WAITING_SOURCE);
    s.limitations.assign(std::begin(PUBLISHER_LIMITATIONS), std::end(PUBLISHER_LIMITATIONS));
    return s;
}

void apply_mining_sync_event(MiningPipelineSnapshot& s, const WsMiningSyncMessage& m, const decode::Node& raw) {
    const std::uint64_t ts = m.timestamp_ms;
    s.publisher_last_update_ms = ts;
    s.publisher_enabled = true;
    if (s.source != PUBLISHER_SOURCE) {
        s.source = std::string(PUBLISHER_SOURCE);
        s.limitations.assign(std::begin(PUBLISHER_LIMITATIONS), std::end(PUBLISHER_LIMITATIONS));
    }

    copy_u32(s.work_ring_occupancy, raw, "work_ring_occupancy");
    copy_u32(s.dispatch_queue_depth, raw, "dispatch_queue_depth");
    copy_u64(s.stale_nonce_drops_total, raw, "stale_nonce_drops_total");
    copy_u64(s.unsupported_version_drops_total, raw, "unsupported_version_drops_total");
    copy_u64(s.local_validation_drops_total, raw, "local_validation_drops_total");
    if (const decode::Node* n = member(raw, "pool_authorized"); n != nullptr && n->kind == decode::Kind::Bool) {
        s.pool_authorized = n->boolean;
    }
    if (!copy_trimmed(s.pool_authorize_state, raw, "authorize_state")) {
        (void)copy_trimmed(s.pool_authorize_state, raw, "pool_authorize_state");
    }

    if (m.event == MiningSyncEventKind::AuthorizeState) {
        if (!s.pool_authorize_state) s.pool_authorize_state = "unknown";
        return;
    }
    if (m.job_id && !brovand_common::text::trim(*m.job_id).empty()) s.current_job_id = m.job_id;
    const std::uint64_t increment = m.count && *m.count > 1 ? *m.count : 1;
    switch (m.event) {
        case MiningSyncEventKind::AuthorizeState: break;
        case MiningSyncEventKind::JobReceived: s.last_notify_timestamp_ms = ts; break;
        case MiningSyncEventKind::CleanJob:
            s.last_notify_timestamp_ms = ts;
            count_up(s.clean_jobs_total, increment);
            break;
        case MiningSyncEventKind::DispatchBurst: count_up(s.dispatch_bursts_total, increment); break;
        case MiningSyncEventKind::NonceBurst: count_up(s.nonce_bursts_total, increment); break;
        case MiningSyncEventKind::ShareAccepted:
            count_up(s.shares_accepted_total, increment);
            record_share(s, m, "accepted");
            break;
        case MiningSyncEventKind::ShareRejected:
            count_up(s.shares_rejected_total, increment);
            record_share(s, m, "rejected");
            break;
        case MiningSyncEventKind::LuckyShare:
            count_up(s.lucky_shares_total, increment);
            record_share(s, m, "lucky");
            break;
    }
}

}  // namespace brovand_api::mining_pipeline_snapshot

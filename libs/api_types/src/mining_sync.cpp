#include "brovand_api_types/mining_sync.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "brovand_common/json.hpp"

namespace brovand_api_types {

namespace {

constexpr std::array<std::string_view, 8> EVENT_NAMES = {
    "authorize_state", "job_received",   "clean_job",      "dispatch_burst",
    "nonce_burst",     "share_accepted", "share_rejected", "lucky_share",
};

constexpr std::size_t INITIAL_CAPACITY = 128;

// Widest text of each value kind: u64/i64 digits with sign, the longest
// shortest-form f64 ("-2.2250738585072014e-308") and f32 ("-1.17549435e-38").
constexpr std::size_t U8_CHARS = 3;
constexpr std::size_t U32_CHARS = 10;
constexpr std::size_t I64_CHARS = 20;
constexpr std::size_t F64_CHARS = 24;
constexpr std::size_t F32_CHARS = 15;
constexpr std::size_t EVENT_CHARS = 17;

// `,"key":` around a value.
constexpr std::size_t member_overhead(std::string_view key) { return key.size() + 4; }

// An upper bound of the plain text's size (strings counted without escapes),
// so a share event with a real 13-digit timestamp, which outgrows 128 bytes,
// still costs one allocation.
std::size_t plain_size_bound(const WsMiningSyncMessage& m) {
    std::size_t n = 2 + member_overhead("type") + m.type.size() + 2 + member_overhead("timestamp_ms") + I64_CHARS +
                    member_overhead("event") + EVENT_CHARS;
    if (m.chain_id) n += member_overhead("chain_id") + U8_CHARS;
    if (m.count) n += member_overhead("count") + U32_CHARS;
    if (m.job_id) n += member_overhead("job_id") + m.job_id->size() + 2;
    if (m.difficulty) n += member_overhead("difficulty") + F64_CHARS;
    if (m.target_difficulty) n += member_overhead("target_difficulty") + F64_CHARS;
    if (m.intensity) n += member_overhead("intensity") + F32_CHARS;
    if (m.error_code) n += member_overhead("error_code") + I64_CHARS;
    if (m.error_msg) n += member_overhead("error_msg") + m.error_msg->size() + 2;
    return std::max(n, INITIAL_CAPACITY);
}

}  // namespace

std::string_view mining_sync_event_name(MiningSyncEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < EVENT_NAMES.size() ? EVENT_NAMES[i] : std::string_view("authorize_state");
}

std::string WsMiningSyncMessage::to_json() const {
    std::string out;
    out.reserve(plain_size_bound(*this));
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("type", type);
    w.member("timestamp_ms", timestamp_ms);
    w.member("event", mining_sync_event_name(event));
    if (chain_id) w.member("chain_id", *chain_id);
    if (count) w.member("count", *count);
    if (job_id) w.member("job_id", *job_id);
    if (difficulty) w.member("difficulty", *difficulty);
    if (target_difficulty) w.member("target_difficulty", *target_difficulty);
    if (intensity) w.member("intensity", *intensity);
    if (error_code) w.member("error_code", *error_code);
    if (error_msg) w.member("error_msg", *error_msg);
    w.end_object();
    return out;
}

std::string WsMiningSyncMessage::to_json_with_extra(std::vector<MiningSyncExtraField> extra) const {
    // nlohmann::json keeps its object keys sorted by bytes, which is the
    // order this form promises; non-finite floats stay numbers here and the
    // writer turns them into null with their key kept.
    nlohmann::json obj = nlohmann::json::object();
    obj["type"] = type;
    obj["timestamp_ms"] = timestamp_ms;
    obj["event"] = mining_sync_event_name(event);
    if (chain_id) obj["chain_id"] = *chain_id;
    if (count) obj["count"] = *count;
    if (job_id) obj["job_id"] = *job_id;
    if (difficulty) obj["difficulty"] = *difficulty;
    if (target_difficulty) obj["target_difficulty"] = *target_difficulty;
    if (intensity) obj["intensity"] = static_cast<double>(*intensity);
    if (error_code) obj["error_code"] = *error_code;
    if (error_msg) obj["error_msg"] = *error_msg;
    for (auto& [key, value] : extra) obj[key] = std::move(value);

    std::string out;
    out.reserve(INITIAL_CAPACITY);
    brovand_common::json::Writer w(out);
    brovand_common::json::write(w, obj);
    return out;
}

}  // namespace brovand_api_types

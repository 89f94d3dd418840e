#include "brovand_api_types/mining_sync.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "brovand_common/json.hpp"

namespace brovand_api_types {

namespace {

constexpr std::array<std::string_view, 8> EVENT_NAMES = {
    "authorize_state", "job_received",   "clean_job",      "dispatch_burst",
    "nonce_burst",     "share_accepted", "share_rejected", "lucky_share",
};

// Every producer's event fits in one 128-byte buffer, so the common case
// makes one allocation.
constexpr std::size_t INITIAL_CAPACITY = 128;

}  // namespace

std::string_view mining_sync_event_name(MiningSyncEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < EVENT_NAMES.size() ? EVENT_NAMES[i] : std::string_view("authorize_state");
}

std::string WsMiningSyncMessage::to_json() const {
    std::string out;
    out.reserve(INITIAL_CAPACITY);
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
    extra.clear();

    std::string out;
    out.reserve(INITIAL_CAPACITY);
    brovand_common::json::Writer w(out);
    brovand_common::json::write(w, obj);
    return out;
}

}  // namespace brovand_api_types

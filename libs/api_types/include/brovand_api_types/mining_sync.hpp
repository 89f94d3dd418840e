#pragma once
// One mining-pipeline event as the live views show it, with its two JSON
// text forms. Producers build a message per event and send the text on the
// live-update channel; nothing here sends or stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api_types {

enum class MiningSyncEventKind : std::uint8_t {
    AuthorizeState = 0,
    JobReceived = 1,
    CleanJob = 2,
    DispatchBurst = 3,
    NonceBurst = 4,
    ShareAccepted = 5,
    ShareRejected = 6,
    LuckyShare = 7,
};

// "authorize_state", "job_received", ... as written in the event key.
[[nodiscard]] std::string_view mining_sync_event_name(MiningSyncEventKind kind);

// A key beyond the record's own, with any JSON value.
using MiningSyncExtraField = std::pair<std::string, nlohmann::json>;

struct WsMiningSyncMessage {
    std::string type = "mining_sync";
    std::uint64_t timestamp_ms = 0;
    MiningSyncEventKind event = MiningSyncEventKind::AuthorizeState;
    std::optional<std::uint8_t> chain_id;
    std::optional<std::uint32_t> count;
    std::optional<std::string> job_id;
    std::optional<double> difficulty;
    std::optional<double> target_difficulty;
    std::optional<float> intensity;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_msg;

    // Compact object, keys in member order, absent members left out,
    // non-finite floats as null, intensity in its own 32-bit shortest form.
    [[nodiscard]] std::string to_json() const;

    // The record's keys merged with `extra` (a later key replaces an earlier
    // one, an extra key replaces the record's), written with keys in
    // ascending byte order. intensity is widened to 64 bits first.
    [[nodiscard]] std::string to_json_with_extra(std::vector<MiningSyncExtraField> extra) const;
};

}  // namespace brovand_api_types

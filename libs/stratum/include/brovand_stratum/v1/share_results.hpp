#pragma once
// The pool's answers to mining.submit: match each to its pending submit,
// measure the latency, count the share as accepted or rejected (or neither,
// for an ambiguous answer), log it for the operator, report it on the status
// queue and decide whether the answer ends the session.
//
// The decision is made synchronously (process_submit_response) and yields the
// status events in order; handle_submit_response then sends them, waiting for
// room on the status queue.

#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/v1/messages.hpp>
#include <brovand_stratum/v1/shared_pool_status.hpp>

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_stratum::v1::client {

using Instant = std::chrono::steady_clock::time_point;

// Which pool the client's time belongs to at the moment.
enum class DonationPhase : std::uint8_t { User, Donation, Disabled };

// "User", "Donation", "Disabled".
[[nodiscard]] std::string_view donation_phase_name(DonationPhase phase);

// One submitted share waiting for the pool's answer.
struct PendingSubmit {
    std::optional<ShareSubmission> share;
    // When the mining.submit line was sent.
    Instant sent_at{};
    // Request id of the mining.submit.
    std::uint64_t id = 0;
    // The session's pool difficulty when it was sent: the pool credits the
    // share at that difficulty, even when a retarget comes before the answer.
    double difficulty = 0.0;
};

// The code and message of a submit error value.
struct SubmitErrorParts {
    std::int64_t code = -1;
    std::string message;
    friend bool operator==(const SubmitErrorParts&, const SubmitErrorParts&) = default;
};

[[nodiscard]] SubmitErrorParts submit_error_parts(const messages::Json& error);

// The operator hint appended to a rejection of `code`.
[[nodiscard]] std::string_view submit_reject_hint(std::int64_t code);

// Code 24, or a message naming a lost authorisation or subscription.
[[nodiscard]] bool is_session_fatal(std::int64_t code, std::string_view message);

// What one answer needs of the session and the client. The pointees belong
// to the client, which outlives the handling of the answer.
struct SubmitResultContext {
    std::deque<PendingSubmit>* pending_submits = nullptr;
    acceptance_tracker::AcceptanceTracker* acceptance = nullptr;
    SharedPoolStatusCell* status = nullptr;
    std::uint32_t active_pool_index = 0;
    // The primary plus the configured failover pools (1..3).
    std::size_t configured_pools = 1;
    DonationPhase donation_phase = DonationPhase::User;
    // Arrival of the answer.
    Instant now{};
};

struct SubmitResultOutcome {
    // End the session now: the client reconnects and authorizes again.
    bool end_session = false;
    // To send on the status queue, in this order.
    std::vector<StratumEvent> events;
};

[[nodiscard]] SubmitResultOutcome process_submit_response(const SubmitResultContext& context,
                                                          const std::optional<messages::Json>& result,
                                                          const std::optional<messages::Json>& error, std::uint64_t id);

// Sends each event, waiting for room; a closed queue drops it with the WARN
// "Status channel closed".
[[nodiscard]] brovand_common::runtime::Task<void> send_status_events(
    brovand_common::sync::mpsc::Sender<StratumEvent> status_tx, std::vector<StratumEvent> events);

// The whole handling of one answer; true: end the session.
[[nodiscard]] brovand_common::runtime::Task<bool> handle_submit_response(
    SubmitResultContext context, brovand_common::sync::mpsc::Sender<StratumEvent> status_tx,
    std::optional<messages::Json> result, std::optional<messages::Json> error, std::uint64_t id);

}  // namespace brovand_stratum::v1::client

#pragma once
// The dispatch tick: every active chain whose work FIFO has room gets one
// freshly built work item of its own from the current pool job, numbered
// with a hardware work id from the work ring and sent through the chip
// driver. Also the mining-sync publish that the job and burst arms share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>
#include <brovand_api_types/mining_sync.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand_common::clock {
class Clock;
}
namespace brovand_common::sync::broadcast {
template <class T>
class Sender;
}
namespace brovand_asic::drivers {
class AsicDriver;
}

namespace brovand::work_dispatcher {

using MiningSyncSender = brovand_common::sync::broadcast::Sender<std::string>;

// What the job arm and the dispatch tick share: the job being mined and the
// counters that number its work.
struct WorkState {
    std::optional<brovand_stratum::work::StratumJob> current_job;
    // The next build's extranonce2; back to 0 on every clean job.
    std::uint64_t extranonce2 = 0;
    // +1 per built work item, whether or not its send succeeds.
    std::uint64_t generation = 0;
    std::uint16_t work_id_cursor = 0;
    // Job-level fields shared by the work items of the current job, one per
    // chip family; rebuilt whenever the current job changes.
    std::vector<std::shared_ptr<const WorkJob>> shared_jobs;

    // Makes `job` the current job (none: empties it).
    void set_job(std::optional<brovand_stratum::work::StratumJob> job);
};

// The rolling mask a work item for `chip_id` is built with.
[[nodiscard]] std::uint32_t build_rolling_mask(std::uint16_t chip_id, std::uint32_t job_mask);

// Text to bytes: surrounding white space trimmed, two characters a byte
// (high digit first), any non-hex character read as 0, an odd last
// character dropped.
[[nodiscard]] std::vector<std::uint8_t> lenient_hex_decode(std::string_view text);

// The 76-byte header (no nonce) rebuilt from a job and an extranonce2 text,
// as the first-work diagnostic writes it; also the pieces it logs.
struct HeaderReconstruction {
    std::size_t coinbase_len = 0;
    Bytes32 coinbase_hash{};
    Bytes32 merkle_root{};
    Bytes32 prev_hash_internal{};
    std::array<std::uint8_t, 76> header{};
};
[[nodiscard]] HeaderReconstruction reconstruct_header(const brovand_stratum::work::StratumJob& job,
                                                      std::string_view extranonce2_hex, std::uint32_t version,
                                                      std::uint32_t ntime, std::uint32_t nbits);

// ---- dispatch tick ----------------------------------------------------------------

struct DispatchContext {
    const brovand_common::clock::Clock& clock;
    // None: the tick is idle.
    const brovand_asic::drivers::AsicDriver* driver = nullptr;
    // Every chain of the board, in chain order.
    std::span<const DispatchChain> chains;
    WorkRing& ring;
    // work_id_space - 1.
    std::uint16_t work_id_mask = 0;
    DispatcherCounters& counters;
    BurstCounters& bursts;
    // No register access while set.
    const std::atomic<bool>& hardware_pause;
};

// Whether the chain's WORK_TX_STAT_REG shows room (TX_FULL clear).
[[nodiscard]] bool chain_has_room(const DispatchChain& chain);

// One dispatch tick (after the curtailment gate). The number of work items
// sent.
std::size_t dispatch_tick(WorkState& state, DispatchContext& ctx);

// ---- mining-sync events ------------------------------------------------------------

using MiningSyncDetailValue = std::variant<std::uint64_t, std::string>;
using MiningSyncDetail = std::pair<std::string, MiningSyncDetailValue>;

// The value of "error_code" when a caller asks for it.
inline constexpr std::int64_t MINING_SYNC_ERROR_CODE = -1387;

struct MiningSyncEvent {
    brovand_api_types::MiningSyncEventKind kind = brovand_api_types::MiningSyncEventKind::JobReceived;
    std::optional<std::uint8_t> chain_id;
    std::optional<double> target_difficulty;
    // Clamped to [0, 1].
    float intensity = 0.0F;
    std::uint32_t count = 0;
    std::optional<std::string> job_id;
    bool with_error_code = false;
    std::optional<std::string> error_msg;
    std::vector<MiningSyncDetail> details;
};

// The event's JSON text at `wall_now`.
[[nodiscard]] std::string mining_sync_text(const MiningSyncEvent& event,
                                           std::chrono::system_clock::time_point wall_now);
// Builds the text and broadcasts it; nobody listening is not an error.
void publish_mining_sync(const MiningSyncSender* sender, const brovand_common::clock::Clock& clock,
                         const MiningSyncEvent& event);

// The pool difficulty as an event's target difficulty: present when above 0.
[[nodiscard]] inline std::optional<double> target_difficulty_of(double pool_difficulty) {
    return pool_difficulty > 0.0 ? std::optional<double>(pool_difficulty) : std::nullopt;
}

}  // namespace brovand::work_dispatcher

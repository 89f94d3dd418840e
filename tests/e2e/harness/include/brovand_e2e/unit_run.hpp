#pragma once
// Runs the daemon's async main in-process over a SimUnit: the unit's temp
// root with a configuration file, its device seams and board path, the test
// clock (virtual time) and a fake signal source, with a pool simulator on
// loopback (Stratum V1, or V2 on request) that hands out a job and judges
// every share.

#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/entry/entry.hpp>
#include <brovand/history/history.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_e2e/sim_unit.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_stratum::sim {
class V1PoolSim;
class V1PoolConn;
}

namespace brovand_e2e {

class ThermalCoupling;

struct UnitRunOptions {
    // Extra TOML after the mining, pool and API sections.
    std::string extra_config;
    bool mining_enabled = true;
    // API ports on 127.0.0.1 (0: ephemeral, so a test never takes a real port).
    std::uint16_t http_port = 0;
    std::uint16_t cgminer_port = 0;
    // Extra lines of the mining section.
    std::string mining_extra;
    // Extra lines of the pool section.
    std::string pool_extra;
    // The pool speaks Stratum V2 (Noise handshake, then one channel of the
    // kind the daemon asks for) instead of V1: [pool] sv2_url names it with
    // its authority key and protocol is "v2".
    bool sv2_pool = false;
    // mining.model and mining.voltage_mv; unset: the unit's own.
    std::optional<std::string> model;
    std::optional<std::uint16_t> voltage_mv;
    // The pool accepts connections only after this much virtual time (0: at once).
    std::chrono::seconds pool_down_for{0};
    // The pool goes away mid-run: at `pool_gone_at` virtual time it drops its
    // connection and refuses new ones for `pool_gone_for` (0: never).
    std::chrono::seconds pool_gone_at{0};
    std::chrono::seconds pool_gone_for{0};
    // SIGTERM after this much virtual time.
    std::chrono::seconds stop_after{60};
    // Steps with the run's clock while the run lasts (not owned).
    ThermalCoupling* thermal = nullptr;
    // The webhook sender's transport (time-out, trust anchors, Telegram
    // base); the defaults are the daemon's own.
    brovand::daemon::WebhookSenderSeams webhook{};
    // Called with the run's API state just before SIGTERM, on the run's
    // context, for what a test reads of the interfaces at that moment.
    std::function<void(const brovand_api::AppState&)> at_stop;
    // Called once the run's virtual time reaches `at` (before SIGTERM), on
    // the run's context, with the unit and the run's API state (null before
    // the API is up): for what a test changes while the unit mines, such as
    // its configuration file, and what it reads at that moment.
    struct TimedAction {
        std::chrono::seconds at{0};
        std::function<void(SimUnit&, const brovand_api::AppState*)> act;
    };
    std::vector<TimedAction> during;
};

// One text the run published on a live channel, with the virtual time since
// the run started.
struct LiveMessage {
    std::chrono::milliseconds at{0};
    std::string text;
};

// What the devices looked like at a moment of the run.
struct UnitSnapshot {
    std::size_t rails_on = 0;
    int heartbeats = 0;
    std::uint32_t fan_pwm = 0;
    // Bytes the SoC watchdog node received so far.
    std::size_t watchdog_bytes = 0;
    // The unit's hardware time.
    brovand_hal::HwClock::Instant hw_at{};
};

struct UnitRun {
    // Main's outcome; none when it did not end in the budget.
    std::optional<brovand::main::MainOutcome> outcome;
    std::vector<brovand_common::sim::CapturedEvent> events;
    // Just before SIGTERM, at the line after Step 5b, at the end.
    UnitSnapshot at_stop;
    std::optional<UnitSnapshot> after_step_5b;
    UnitSnapshot at_end;
    // At the first and at the last line of a withheld watchdog kick.
    std::optional<UnitSnapshot> first_withheld;
    std::optional<UnitSnapshot> last_withheld;
    // What main wrote to its standard output and error.
    std::string console;
    // Tasks the daemon started that were still running once async main had
    // returned (by the name of the place that spawned them): none, when every
    // owner joined its tasks before letting go of what they use.
    std::vector<std::string> tasks_left;
    // Shares the pool judged, and how many met its difficulty.
    std::size_t pool_submits = 0;
    std::size_t pool_valid = 0;
    bool pool_connected = false;
    // Stratum V2 pool only: the channel the daemon opened, and the shares
    // that met the pool's target more than once (same job, nonce, time,
    // version and extranonce), which a pool refuses as duplicates.
    std::optional<bool> sv2_extended;
    std::size_t pool_duplicates = 0;
    // Shares that met the pool's difficulty when it came back from a
    // mid-run absence (none without one).
    std::optional<std::size_t> pool_valid_at_return;

    // What the run published once its mining runtime was wired (before the
    // runtime-health task started), until the end: the live-event
    // broadcast the WebSocket stream forwards and the mining-sync
    // broadcast. `lagged` counts messages a slow reader missed (none
    // expected).
    bool wired = false;
    std::vector<LiveMessage> live_events;
    std::vector<LiveMessage> mining_sync;
    std::uint64_t lagged = 0;
    // The runtime state and the sample history just before SIGTERM.
    std::optional<brovand_api::MinerState> state_at_stop;
    std::vector<brovand::history::HistorySample> history_at_stop;
    // What the API reports just before SIGTERM, built from the run's API
    // state: the chip and board snapshot and the live power block (JSON).
    std::optional<brovand_api::rest::ChipBoardSnapshot> report_at_stop;
    std::string power_block_at_stop;
    std::optional<brovand_api::HardwareIdentity> identity_at_stop;
    // The "/api/status" body and the cgminer "devs" reply just before SIGTERM.
    std::string status_at_stop;
    std::string cgminer_devs_at_stop;
    // The boot routes' bodies just before SIGTERM (the timeline as served
    // with its exposure on), and the boot milestones.
    std::string boot_timeline_at_stop;
    std::string boot_phase_at_stop;
    std::vector<brovand_api::boot_phase_tracker::PhaseRecord> boot_marks_at_stop;
    // The runtime state the API served at each milestone of the graceful
    // shutdown as it was logged (each chain's "voltage DISABLED" line, Step
    // 5b, Step 8, the final banner), in order; and the "/api/status" body and
    // the cgminer "devs" reply at the final banner.
    std::vector<std::pair<std::string, brovand_api::MinerState>> states_in_shutdown;
    std::string status_at_shutdown_end;
    std::string cgminer_devs_at_shutdown_end;

    [[nodiscard]] std::size_t index_of(std::string_view message) const;
    [[nodiscard]] bool logged(std::string_view message) const { return index_of(message) < events.size(); }
    [[nodiscard]] std::size_t count(std::string_view message) const;
    [[nodiscard]] std::size_t count_prefix(std::string_view prefix) const;
    [[nodiscard]] const brovand_common::sim::CapturedEvent* event(std::string_view message) const;
    // Messages of one target, in order.
    [[nodiscard]] std::vector<std::string> lines(std::string_view target) const;
    // Exit status main gave (nullopt when it ended with an error).
    [[nodiscard]] std::optional<int> exit_code() const;
};

// What the simulated pool saw: connections that got past the handshake,
// shares submitted (each answered true) and shares that met its difficulty.
struct PoolSide {
    std::atomic<bool> connected{false};
    std::atomic<std::size_t> submits{0};
    std::atomic<std::size_t> valid{0};
    // Stratum V2 only: the channel the daemon opened (written and read on the
    // pool's thread), and shares refused as duplicates.
    std::optional<bool> sv2_extended;
    std::atomic<std::size_t> duplicates{0};
};

// A window in which the pool is gone: the live connection is dropped at
// `from` and connections are refused until `until`. Same thread as the pool.
struct PoolOutage {
    brovand_common::clock::Instant from{};
    brovand_common::clock::Instant until{};
    brovand_stratum::sim::V1PoolConn* live = nullptr;
};

// The pool: refuses connections until `up_at`, then on each connection the
// handshake, a very low difficulty (the simulated chips' test difficulty
// passes), one job, and true for every share it judges. Runs until cancelled.
[[nodiscard]] brovand_common::runtime::Task<void> serve_pool(brovand_stratum::sim::V1PoolSim* pool,
                                                             std::shared_ptr<brovand_common::clock::Clock> clock,
                                                             brovand_common::clock::Instant up_at, PoolSide* side,
                                                             PoolOutage* outage = nullptr);

// brovand-sim's pool fault, the same on every unit: "pool-gone" (five
// minutes) or "pool-gone=<s>" (1 to 3600 s). Once the pool took a share it
// drops its connections and refuses new ones for that long, then listens
// again on the same address; stdout tells "sim: pool gone for <s> s" and
// "sim: pool back".
struct PoolFaults {
    // The unit's own faults, left for its parser.
    std::vector<std::string> rest;
    std::optional<std::chrono::seconds> gone_for;
    // Why a pool fault was refused.
    std::optional<std::string> refused;
};
[[nodiscard]] PoolFaults take_pool_faults(const std::vector<std::string>& faults);
void arm_pool_faults(brovand_stratum::sim::V1PoolSim& pool, const PoolFaults& faults);

// The configuration file the run reads ("/data/brovand.toml").
[[nodiscard]] std::string unit_config(const UnitRunOptions& options, const std::string& pool_url);

[[nodiscard]] UnitRun run_unit(SimUnit& unit, const UnitRunOptions& options);

// The end of a simulated unit's process once its run has returned, as the
// daemon's own exit: waits for every task of the runtime to end and names on
// stderr each one that did not. False when some task still ran.
[[nodiscard]] bool finish_sim_runtime(std::unique_ptr<brovand_common::runtime::Runtime>& runtime);

// The chain a graceful shutdown's "Chain N voltage DISABLED" line confirms
// off; none for any other line.
[[nodiscard]] std::optional<std::uint8_t> chain_confirmed_off(std::string_view line);

}  // namespace brovand_e2e

#pragma once
// The shared state behind the REST/WebSocket API and the cgminer-compatible
// API, built by whoever starts the API and shared by reference counting.

#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/i2c_port.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/routes/posture/network_block.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_api/webhook_events.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_api_types/boot_timeline.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_api_types/share_validation.hpp>
#include <brovand_autotuner/live_command.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_silicon_profiles/registry.hpp>
#include <brovand_stratum/v2/jd.hpp>
#include <brovand_thermal/curtailment.hpp>
#include <brovand_thermal/offgrid.hpp>
#include <brovand_thermal/pid_channel.hpp>
#include <brovand_thermal/supervisor_slot.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_hal {
struct HwEnv;
class HwClock;
}

namespace brovand_api::history {
struct HistoryRows;
}

namespace brovand_api::auth {
class AuthRuntime;
}

namespace brovand_api::routes::restore_to_stock {
class RestoreRuntime;
// The process's restore status and in-flight slot, empty.
[[nodiscard]] std::shared_ptr<RestoreRuntime> make_restore_runtime();
}  // namespace brovand_api::routes::restore_to_stock

namespace brovand_api::cgminer_luxos {
class SessionStore;
// An empty store of the LuxOS write session.
[[nodiscard]] std::shared_ptr<SessionStore> make_session_store();
}

namespace brovand_api {

class BoardPowerDown;

inline constexpr std::size_t WS_STATS_CAPACITY = 64;
inline constexpr std::size_t MINING_SYNC_CAPACITY = 256;
inline constexpr std::size_t DIAGNOSTIC_PROGRESS_CAPACITY = 32;
inline constexpr std::size_t WS_SECONDARY_CAPACITY = 64;
inline constexpr std::size_t BOOT_PHASE_CAPACITY = 32;
inline constexpr std::size_t LOCAL_REJECT_RING_CAPACITY = 64;

// The copy of the [api] settings the servers and handlers read.
struct ApiSettings {
    std::string http_bind = "0.0.0.0";
    std::uint16_t cgminer_port = 4028;
    std::uint16_t http_port = 8080;
    bool websocket = true;
    bool websocket_tickets = false;
    bool cgminer_bind_lan = false;
    bool cgminer_lan_writes = false;
    bool metrics_require_auth = true;
    bool expose_boot_timeline = false;

    friend bool operator==(const ApiSettings&, const ApiSettings&) = default;
};

// The operating mode in force, read by handlers and changed by the mode API.
class OperatingModeCell {
public:
    explicit OperatingModeCell(brovand_api_types::OperatingMode mode) : m_mode(mode) {}
    [[nodiscard]] brovand_api_types::OperatingMode get() const { return m_mode.load(); }
    void set(brovand_api_types::OperatingMode mode) { m_mode.store(mode); }

private:
    std::atomic<brovand_api_types::OperatingMode> m_mode;
};

// The last GET /api/status document and the fingerprint of everything it
// was rendered from (value versions, mode, chip type, read-backs, wall
// second, configuration stamp): every dashboard polls it, and an unchanged
// fingerprint means the same bytes.
struct StatusDocumentCache {
    std::mutex mutex;
    std::string key;
    std::string document;
};

// The resolved hardware identity: empty until the daemon resolved it; the
// daemon's writers and the API's readers share the slot.
struct HardwareInfoSlot {
    mutable std::mutex mutex;
    std::optional<brovand_api_types::hardware_info::HardwareInfo> info;

    // A copy taken under the lock.
    [[nodiscard]] std::optional<brovand_api_types::hardware_info::HardwareInfo> get() const {
        std::lock_guard lock(mutex);
        return info;
    }
    // Appends the chip type to `out` when the identity is resolved; read in
    // place, for callers that need only this field on every request.
    void append_chip_type(std::string& out) const {
        std::lock_guard lock(mutex);
        if (info) out += info->chip_type;
    }
    void set(brovand_api_types::hardware_info::HardwareInfo value) {
        std::lock_guard lock(mutex);
        info = std::move(value);
    }
};

// See AppState::psu_api_slot.
struct PsuApiSlot {
    // How long a request waits for its turn (a probe takes a few hundred
    // milliseconds, a voltage change 2.5 s), and the answer when it waited
    // in vain.
    static constexpr std::chrono::seconds TURN_WAIT{3};
    static constexpr std::string_view BUSY = "Another request is talking to the power supply; try again";
    // Held by the one API request that talks to the supply.
    std::mutex gate;
    // When the last PSU probe ended (the supply clock's time), and its answer.
    std::optional<std::chrono::steady_clock::time_point> probe_ended_at;
    std::string probe_answer;

    // The gate, waited for up to TURN_WAIT on the supply's clock (a test's
    // virtual one runs the wait at once); not owned when others kept it.
    [[nodiscard]] std::unique_lock<std::mutex> take_turn(brovand_hal::HwClock& clock);
};

struct AppState {
    ApiSettings settings;
    brovand_common::sync::watch::Receiver<MinerState> runtime_rx;
    // Present when the running mode publishes live state through the API.
    std::optional<brovand_common::sync::watch::Sender<MinerState>> runtime_tx;
    std::shared_ptr<OperatingModeCell> operating_mode;
    brovand_common::sync::broadcast::Sender<std::string> ws_stats_tx;
    brovand_common::sync::broadcast::Sender<std::string> mining_sync_tx;
    brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress> diagnostic_progress_tx;
    brovand_common::sync::broadcast::Sender<std::string> ws_secondary_tx;
    // Live WebSocket sessions admitted now (at most 10); raised by compare-and-
    // swap on admission and lowered when a session ends.
    std::shared_ptr<std::atomic<std::size_t>> active_ws_sessions = std::make_shared<std::atomic<std::size_t>>(0);
    // The refusals at that cap are logged once a minute: a client that
    // reconnects at once after each one would fill the log ring.
    std::shared_ptr<brovand_common::log::LineBudget> ws_refused_log =
        std::make_shared<brovand_common::log::LineBudget>(brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD);
    brovand_autotuner::telemetry::AutotunerStatus autotuner_status;
    brovand_autotuner::telemetry::CharacterizationTelemetry autotuner_telemetry;
    // The autotuner's telemetry as it publishes it; absent where no
    // autotuner runs (readers then take `autotuner_telemetry`).
    std::optional<brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::CharacterizationTelemetry>>
        autotuner_telemetry_rx{};
    // The background monitor's live efficiency snapshot (empty until it
    // publishes one); absent where no autotuner runs.
    std::optional<
        brovand_common::sync::watch::Receiver<std::optional<brovand_autotuner::power_budget::EfficiencySnapshot>>>
        efficiency_snapshot{};
    // The wall-meter calibration in force; absent counts as not calibrated.
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> power_calibration{};
    // Held by a calibration save from its file write until the live record
    // above is replaced, so two saves at once leave the file and the record
    // equal.
    std::shared_ptr<std::mutex> power_calibration_save_lock = std::make_shared<std::mutex>();
    std::shared_ptr<HardwareInfoSlot> hardware_info = std::make_shared<HardwareInfoSlot>();
    // Set where the daemon serves management only without having resolved
    // its hardware (mining switched off, a gated model, a failed bring-up):
    // the identity is a placeholder that grants no write. Restarting the
    // daemon (REST, with a login) and switching mining on stay open there,
    // since they act only at the next start, whose bring-up resolves the
    // identity and applies its own gates; without them such a unit could
    // not be brought back from any interface.
    bool identity_awaits_bring_up = false;
    // The LED engine's command queue; absent when the board's GPIO
    // controller was not initialised.
    std::optional<brovand_hal::led::LedCommandSender> led_tx{};
    // The LED engine's published status; absent when no LED engine runs.
    std::optional<brovand_hal::led::LedStatusReceiver> led_status{};
    // The running autotuner's live command queue; absent when no autotuner
    // runs in this mode.
    std::optional<brovand_autotuner::LiveTunerCommandSender> live_tuner_tx{};
    std::shared_ptr<brovand_diagnostics::DiagnosticsService> diagnostics;
    // "BROVA_OS (proxy mode)" and the like.
    std::string mode_label;
    // The audit ring that handlers and the thermal supervisor record into,
    // created empty with all its slots whenever the state is built.
    std::shared_ptr<brovand_api_types::audit_log::SharedAuditRing> audit_ring =
        std::make_shared<brovand_api_types::audit_log::SharedAuditRing>(
            brovand_api_types::audit_log::AUDIT_RING_CAPACITY);
    // The process's silicon-profile registry, loaded at start-up; a state
    // built without one gets an empty registry of its own.
    std::shared_ptr<brovand_silicon_profiles::registry::SharedProfileRegistry> profiles =
        std::make_shared<brovand_silicon_profiles::registry::SharedProfileRegistry>();
    // The boot timeline the API serves (room for 32 records).
    std::shared_ptr<boot_phase_tracker::BootPhaseTracker> boot_phases =
        std::make_shared<boot_phase_tracker::BootPhaseTracker>(BOOT_PHASE_CAPACITY);
    // The recent share results, filled by the running mode's pool-state
    // task; empty in modes without one.
    std::shared_ptr<share_history::RecentShareHistory> recent_share_history =
        std::make_shared<share_history::RecentShareHistory>();
    // The bounded mining-pipeline publisher's latest snapshot; absent unless
    // the running mode started the publisher. Fixed for the server's life.
    std::optional<brovand_common::sync::watch::Receiver<brovand_api_types::MiningPipelineSnapshot>>
        mining_pipeline_snapshot_rx{};
    // How old a mining-pipeline snapshot may be before it reads as stale, ms
    // (at least 1).
    std::uint64_t snapshot_stale_after_ms = 1;
    // The solar policy's latest status; absent while no solar policy runs.
    std::optional<brovand_common::sync::watch::Receiver<rest::SolarRuntimeStatus>> solar_status{};
    // The solar policy's verification records; the run shares its ring, a
    // state built without one serves an empty history.
    std::shared_ptr<rest::SolarVerificationRing> solar_verification =
        std::make_shared<rest::SolarVerificationRing>();
    // The running off-grid controller's latest status; absent while no
    // controller runs (the status route then reads the saved settings).
    std::optional<brovand_common::sync::watch::Receiver<std::optional<brovand_thermal::OffGridStatus>>>
        offgrid_status{};
    // The run's live power reading; absent in modes that publish none.
    std::optional<LivePowerReceiver> live_power{};
    // The sample history's JSON rows, filled by the run's history recorder;
    // readers take a missing buffer as an empty history.
    std::shared_ptr<history::HistoryRows> history_rows{};
    // The autotuner's per-chip health; absent where no autotuner publishes.
    std::optional<brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::ChipHealthSnapshot>>
        chip_health{};
    // The room temperature in tenths of a degree Celsius; 0 = no reading.
    std::shared_ptr<std::atomic<std::uint32_t>> room_temp_tenths = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Non-zero when the unit supports the identify signal.
    std::shared_ptr<std::atomic<std::uint32_t>> identify = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Where the handlers' device and data paths resolve ("/" on a board).
    brovand_common::fs::Root root{};
    // Time for the server's limits and the handlers; absent only in states
    // built by tests that never serve.
    std::shared_ptr<brovand_common::clock::Clock> clock{};
    // Child processes the handlers start; absent where nothing may be run.
    std::shared_ptr<brovand_common::process::CommandRunner> runner{};
    // Switches the running mode's hash boards off before a reboot; absent
    // where no mode has boards to switch off.
    std::shared_ptr<BoardPowerDown> board_power_down{};
    // Where named profiles are saved (a logical path under `root`).
    std::string profile_dir = "/data/brova/profiles";
    // The autotuner's own directory: the per-chain profile files, their
    // backups and "state.toml" (a logical path under `root`).
    std::string autotuner_data_dir = "/data/brova";
    // The API's own data directory (a logical path under `root`): the
    // operator's V/F profile document lives here, wherever the autotuner's
    // files are configured to go.
    std::string api_data_dir = "/data/brova";
    // The bring-up phases the running mode records; the boot routes only
    // read it.
    std::shared_ptr<brovand_api_types::BootTimeline> boot_timeline =
        std::make_shared<brovand_api_types::BootTimeline>();
    // The autotuner's published status as it changes; absent where no
    // autotuner publishes (readers then use `autotuner_status`).
    std::optional<brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::AutotunerStatus>>
        autotuner_status_rx{};
    // The read-only handlers' copy of the configuration table.
    std::shared_ptr<rest::DaemonConfigCache> config_cache = std::make_shared<rest::DaemonConfigCache>();
    std::shared_ptr<StatusDocumentCache> status_cache = std::make_shared<StatusDocumentCache>();
    // Sessions, tickets, limiters and the auth files' locks, over the same
    // root and clock as the rest of the state.
    std::shared_ptr<auth::AuthRuntime> auth{};
    // The thermal supervisor's snapshot slot; only the default run installs
    // one, so a null slot means this daemon path has no supervisor.
    std::shared_ptr<brovand_thermal::SupervisorSnapshotSlot> supervisor_slot{};
    // The cgminer API's one LuxOS write session: a mutex between
    // cooperating tools, never authentication.
    std::shared_ptr<cgminer_luxos::SessionStore> luxos_sessions = cgminer_luxos::make_session_store();
    // The [network_block] settings the daemon started the API with; edits
    // of the file reach it at the next start.
    rest::NetworkBlockSettings network_block{};
    // The Job Declaration supervisor's published status; absent in modes
    // that run no supervisor.
    std::optional<brovand_common::sync::watch::Receiver<brovand_stratum::v2::jd::JdRuntimeStatus>> jd_status_rx{};
    // The curtailment sleep state; null when the run has no curtailment path
    // (readers then see Active).
    std::shared_ptr<brovand_thermal::SleepStateCell> curtailment{};
    // Work a request starts and does not wait for (the delayed daemon
    // restart). Created where the servers start, on their executor; the
    // tasks end with the state or at the runtime's shutdown.
    std::shared_ptr<brovand_common::runtime::TaskScope> background_tasks{};
    // The nonces the dispatcher rejected before they became shares; the
    // running mode shares its ring, else it stays empty.
    std::shared_ptr<brovand_api_types::share_validation::SharedLocalRejectRing> local_rejects =
        std::make_shared<brovand_api_types::share_validation::SharedLocalRejectRing>(LOCAL_REJECT_RING_CAPACITY);
    // Held by every API handler that talks to the power supply, for as long
    // as it talks; the running mode's own supply traffic takes the same lock.
    std::shared_ptr<std::mutex> psu_control_lock = std::make_shared<std::mutex>();
    // The API's turn at the supply: one request at a time talks to it, and
    // the probe's answer serves the requests that come soon after. Every
    // holder of the lock above delays the feed of the supply's own watchdog,
    // so requests must not queue on it, one transfer each.
    std::shared_ptr<PsuApiSlot> psu_api_slot = std::make_shared<PsuApiSlot>();
    // The mining's stop, once begun (the daemon's stop, or the power-down
    // before a reboot): fan writes are refused from then on, so that none
    // undoes the stop's own cool-down, and so are sleep and wake. Never
    // cancelled in paths that do not hand theirs over.
    brovand_common::sync::CancellationToken shutdown{};
    // The running mode's I2C service, for the debug bus routes; empty while
    // no service runs.
    std::shared_ptr<I2cDebugPortSlot> i2c_port = std::make_shared<I2cDebugPortSlot>();
    // The bus and clock seams the PSU probe opens the supply through; null:
    // the host's, under `root`.
    std::shared_ptr<const brovand_hal::HwEnv> hw_env{};
    // Where the webhook test sends Telegram's sendMessage and how long it
    // waits for the endpoint; only tests change them.
    std::string telegram_api_base = std::string(webhook::TELEGRAM_API_BASE);
    std::chrono::milliseconds webhook_test_timeout{5000};
    // The fan controller's gain queue and its last PID sample; absent in
    // daemon paths without the thermal loop.
    std::optional<brovand_thermal::PidGainSender> thermal_command_tx{};
    std::optional<brovand_thermal::PidStateReceiver> pid_telemetry{};
    // The restore-to-stock status and its one operation in flight.
    std::shared_ptr<routes::restore_to_stock::RestoreRuntime> restore_to_stock =
        routes::restore_to_stock::make_restore_runtime();
};

// The autotuner's latest published status, else the state's seed copy (in a
// run where no autotuner publishes).
[[nodiscard]] inline brovand_autotuner::telemetry::AutotunerStatus published_autotuner_status(const AppState& state) {
    if (state.autotuner_status_rx) return *state.autotuner_status_rx->borrow();
    return state.autotuner_status;
}

}  // namespace brovand_api

#include <brovand/modes/default/boot_api.hpp>

#include <brovand/modes/default/services_start.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand_api/mining_pipeline_snapshot.hpp>
#include <brovand_api/auth/runtime.hpp>

#include "runtime/unix_time.hpp"

#include <brovand/config/load.hpp>
#include <brovand/config/validate.hpp>
#include <brovand/history/history.hpp>
#include <brovand/runtime/job_declaration.hpp>
#include <brovand/runtime/live_state_services.hpp>
#include <brovand/runtime/notifications.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace watch = brovand_common::sync::watch;
namespace broadcast = brovand_common::sync::broadcast;
namespace jd = brovand::runtime::job_declaration;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

std::string read_firmware_version(const brovand_common::fs::Root& root) {
    brovand_common::Result<std::string> content = brovand_common::fs::read_to_string(root, "/etc/brovaos-version");
    if (!content) return "unknown";
    return std::string(brovand_common::text::trim(*content));
}

bool sv2_from_config(const std::optional<std::string>& protocol) {
    return protocol && (*protocol == "v2" || *protocol == "sv2");
}

brovand_api::MinerState boot_miner_state(const brovand::config::BrovandConfig& config, std::string version,
                                         std::string pool_status) {
    brovand_api::MinerState state;
    state.version = std::move(version);
    state.operating_mode = brovand_api_types::parse_operating_mode(config.mode.active);
    state.pool.url = config.pool.url;
    state.pool.worker = config.pool.worker;
    state.pool.status = std::move(pool_status);
    state.pool.protocol = config.pool.protocol.value_or("sv1");
    // Configured for Stratum V2: the protocol's label says so until a
    // session reports.
    if (sv2_from_config(config.pool.protocol)) state.pool.encrypted_source = "config";
    return state;
}

brovand_api::ApiSettings api_settings_of(const brovand::config::ApiConfig& api) {
    brovand_api::ApiSettings s;
    s.http_bind = api.http_bind;
    s.cgminer_port = api.cgminer_port;
    s.http_port = api.http_port;
    s.websocket = api.websocket;
    s.websocket_tickets = api.websocket_tickets;
    s.cgminer_bind_lan = api.cgminer_bind_lan;
    s.cgminer_lan_writes = api.cgminer_lan_writes;
    s.metrics_require_auth = api.metrics_require_auth;
    s.expose_boot_timeline = api.expose_boot_timeline;
    return s;
}

brovand_api_types::hardware_info::HardwareInfo idle_first_identity(const brovand::config::BrovandConfig& config) {
    brovand_api_types::hardware_info::HardwareInfo info;
    info.control_board = "Idle-first boot";
    info.identification_confidence = "unknown";
    info.chip_type = config.mining.model.value_or("Uninitialized");
    info.identification_note = "hardware identity has not been resolved";
    return info;
}

std::shared_ptr<brovand_api::AppState> idle_first_app_state(std::shared_ptr<DaemonContext> context,
                                                            brovand_common::runtime::TaskScope& scope,
                                                            const brovand::history::HistoryStore& history) {
    const brovand::config::BrovandConfig& config = context->config;
    brovand_api::MinerState shown =
        boot_miner_state(config, read_firmware_version(context->seams.hw.root), std::string("Disabled"));
    // A bring-up that kept the boards off before a rail went on says why; so
    // does one that failed otherwise, and a configuration that does not mine.
    shown.mining_stopped_reason = context->energise_refusal ? context->energise_refusal : context->bringup_failure;
    if (!shown.mining_stopped_reason) shown.mining_stopped_reason = context->parked_reason;
    if (!shown.mining_stopped_reason && !brovand::config::mining_ready(config)) {
        shown.mining_stopped_reason = std::string(config_gate_reason(config.mining.enabled, context->config_source));
    }
    // The fans as a failed bring-up left them (a thermal stop's duty after a
    // refusal), not the placeholder's zero; the mining seed does the same.
    shown.fans = read_fan_state(context->fan_controller.get());
    auto [runtime_tx, runtime_rx] = watch::channel(std::move(shown));

    auto diagnostic_progress_tx =
        broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY).first;
    std::shared_ptr<brovand_diagnostics::DiagnosticsService> diagnostics =
        brovand_diagnostics::DiagnosticsService::create(
            diagnostic_progress_tx, std::make_shared<brovand_common::runtime::TaskScope>(scope.executor()),
            context->seams.clock);

    std::shared_ptr<brovand_api::AppState> state =
        new_app_state(new_app_state_core(api_settings_of(config.api), std::move(runtime_rx), diagnostic_progress_tx));
    state->root = context->seams.hw.root;
    state->clock = context->seams.clock;
    state->runner = context->seams.runner;
    state->shutdown = context->shutdown;
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                 brovand_api::auth::system_random_source());
    state->runtime_tx.emplace(std::move(runtime_tx));
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(
        brovand_api_types::parse_operating_mode(config.mode.active));
    state->autotuner_status = brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable();
    state->autotuner_telemetry = brovand_autotuner::telemetry::unavailable_telemetry();
    state->diagnostics = std::move(diagnostics);
    state->mode_label = "BROVA_OS (idle-first mode)";
    if (context->seams.profiles) state->profiles = context->seams.profiles;
    state->network_block = network_block_settings_of(config.network_block);

    // What the mining run also hands the API: the identity (here the
    // placeholder that says it is unresolved), the configured calibration,
    // the curtailment cell and the samples the history file holds.
    state->hardware_info->set(idle_first_identity(config));
    state->identity_awaits_bring_up = true;
    state->power_calibration =
        std::make_shared<brovand_autotuner::power_budget::SharedPowerCalibration>(power_calibration_of(config.power));
    state->curtailment = std::make_shared<CurtailmentCell>();
    state->history_rows->rows = brovand::history::samples_to_json(history.snapshot());

    state->snapshot_stale_after_ms = brovand_api::mining_pipeline_snapshot::effective_stale_after_ms(
        config.mining.pipeline_snapshot.stale_after_ms);
    if (config.mining.pipeline_snapshot.enabled) {
        state->mining_pipeline_snapshot_rx = brovand_api::mining_pipeline_snapshot::spawn_bounded_publisher(
            scope, state->mining_sync_tx, config.mining.pipeline_snapshot.stale_after_ms, context->seams.clock);
    }
    return state;
}

Task<brovand_common::Status> start_api_with_boot_state(std::shared_ptr<DaemonContext> context, BootRecords boot) {
    if (context->bringup_failure) {
        BROVAND_INFO(TARGET, "Hardware bring-up failed — starting dashboard/API in idle-first mode");
    } else {
        BROVAND_INFO(TARGET, "Mining auto-start disabled — skipping hardware bring-up and starting dashboard/API in "
                             "idle-first mode");
    }
    const brovand::config::BrovandConfig& config = context->config;
    const brovand_common::fs::Root& root = context->seams.hw.root;
    brovand_common::runtime::TaskScope& scope = context->tasks(co_await boost::asio::this_coro::executor);

    // Job Declaration runs in idle-first mode too; its channel starts with
    // the status derived from the section. This mode holds the reading end
    // for as long as it serves.
    auto [jd_tx, jd_rx] = watch::channel(jd::JdRuntimeStatus::from_settings(
        jd::from_config(config.job_declaration), unix_seconds(context->seams.clock->wall_now())));
    jd::spawn_supervisor(scope, *context->seams.clock, config.job_declaration, std::move(jd_tx), context->shutdown);

    // The sample history is loaded and held by this mode for as long as it
    // serves.
    std::shared_ptr<brovand::history::HistoryStore> history =
        brovand::history::HistoryStore::load(root, brovand::history::history_path(root));

    std::shared_ptr<brovand_api::AppState> state = idle_first_app_state(context, scope, *history);
    state->jd_status_rx.emplace(jd_rx);
    install_boot_records(*state, boot);

    Task<brovand_common::Result<brovand_api::ApiServerHandles>> starting =
        brovand_api::start_api_servers(scope, state, state->settings.cgminer_port, state->settings.http_port);
    brovand_common::Result<brovand_api::ApiServerHandles> servers = co_await std::move(starting);
    if (!servers) {
        BROVAND_ERROR(TARGET, "Failed to start API servers in idle-first mode",
                      blog::text("error", servers.error().message()));
        co_return std::unexpected(std::move(servers.error()));
    }
    BROVAND_INFO(TARGET,
                 "API servers online in idle-first mode — dashboard is available, mining hardware is still offline",
                 blog::field("cgminer_port", config.api.cgminer_port), blog::field("http_port", config.api.http_port));
    // gRPC reads and the live stream serve the management-only state.
    brovand::runtime::start_live_state_services(scope, config, state, context->seams.grpc_slots, context->shutdown);

    // Webhooks and MQTT as the mining run starts them: a parked unit still
    // shows on its broker (available, with its controls) and reloads [mqtt]
    // from its file.
    namespace notify = brovand::runtime::notifications;
    notify::start_notifications(notify::NotificationSettings::from_config(config),
                                brovand::config::source_file(context->config_source),
                                read_mac_address(root), config.general.hostname, state->ws_stats_tx,
                                state->mining_sync_tx, context->shutdown,
                                brovand_api::mqtt::app_state_command_sink(state),
                                notify::NotificationSeams{.root = root, .clock = context->seams.clock, .scope = &scope});

    co_await context->shutdown.cancelled();
    BROVAND_INFO(TARGET, "Idle-first API mode stopping");
    (void)jd_rx;
    co_return brovand_common::Status{};
}

BootRecords new_boot_records() {
    return BootRecords{std::make_shared<brovand_api::boot_phase_tracker::BootPhaseTracker>(brovand_api::BOOT_PHASE_CAPACITY),
                       std::make_shared<brovand_api_types::BootTimeline>()};
}

void enter_boot_phase(const BootRecords& boot, brovand_api_types::GenericBootState phase,
                      const brovand_common::clock::Clock* clock) {
    if (!boot.timeline) return;
    const auto now = brovand_common::clock::wall_now_or_system(clock);
    brovand_api_types::enter_phase(*boot.timeline, phase, brovand_api::boot_phase_tracker::unix_millis(now));
}

void record_boot_milestone(const BootRecords& boot, brovand_api::boot_phase_tracker::BootPhase milestone,
                           const brovand_common::clock::Clock* clock) {
    if (!boot.phases) return;
    brovand_api::boot_phase_tracker::record_phase(*boot.phases, milestone,
                                                  brovand_common::clock::wall_now_or_system(clock));
}

void install_boot_records(brovand_api::AppState& state, const BootRecords& boot) {
    if (boot.phases) state.boot_phases = boot.phases;
    if (boot.timeline) state.boot_timeline = boot.timeline;
}

Task<std::optional<brovand_api::ApiServerHandles>> start_mining_api(std::shared_ptr<DaemonContext> context,
                                                                    std::shared_ptr<brovand_api::AppState> state) {
    const brovand::config::ApiConfig& api = context->config.api;
    brovand_common::runtime::TaskScope& scope = context->tasks(co_await boost::asio::this_coro::executor);
    Task<brovand_common::Result<brovand_api::ApiServerHandles>> starting =
        brovand_api::start_api_servers(scope, std::move(state), api.cgminer_port, api.http_port);
    brovand_common::Result<brovand_api::ApiServerHandles> servers = co_await std::move(starting);
    if (!servers) {
        BROVAND_ERROR(TARGET, "Failed to start API servers — miner will run but dashboard/monitoring won't be available",
                      blog::text("error", servers.error().message()));
        co_return std::nullopt;
    }
    BROVAND_INFO(TARGET,
                 "API servers online — dashboard at http://<miner-ip>:{}, CGMiner API on port {} (pyasic/hass-miner "
                 "compatible)",
                 api.http_port, api.cgminer_port, blog::field("cgminer_port", api.cgminer_port),
                 blog::field("http_port", api.http_port));
    co_return std::move(*servers);
}

}  // namespace brovand::daemon

#include <brovand/modes/default/services_start.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <brovand/modes/default/board_power_down.hpp>
#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/default/bridge_glue.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand/modes/default/tasks/schedule.hpp>
#include <brovand/history/metrics_export.hpp>
#include <brovand/runtime/api.hpp>
#include <brovand/runtime/notifications.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
namespace fs = brovand_common::fs;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

brovand_autotuner::power_budget::PowerCalibration power_calibration_of(const config::PowerConfig& power) {
    if (power.calibration) return *power.calibration;
    return brovand_autotuner::power_budget::PowerCalibration{};
}

std::string read_mac_address(const fs::Root& root) {
    brovand_common::Result<std::string> content = fs::read_to_string(root, MAC_ADDRESS_PATH);
    if (!content) return std::string(UNKNOWN_MAC_ADDRESS);
    return std::string(brovand_common::text::trim(*content));
}

brovand_common::runtime::Task<std::shared_ptr<RuntimeServices>> start_runtime_services(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> run, std::shared_ptr<StartupRecords> records,
    std::shared_ptr<OffGridStart> offgrid) {
    auto services = std::make_shared<RuntimeServices>();
    const config::BrovandConfig& config = context->config;
    const fs::Root& root = context->seams.hw.root;
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    brovand_common::runtime::TaskScope& scope = context->tasks(executor);

    // 1. Scheduled curtailment.
    if (config.power.curtailment && config.power.curtailment->enabled) {
        const config::CurtailmentScheduleConfig& c = *config.power.curtailment;
        BROVAND_INFO(TARGET,
                     "Scheduled curtailment ENABLED — miner will sleep (cut hash, low fans) during the configured "
                     "off-peak/demand-response window",
                     blog::field("start_hour", c.start_hour), blog::field("end_hour", c.end_hour),
                     blog::field("poll_interval_s", c.poll_interval_s));
        std::optional<OffGridStatusReceiver> offgrid_status;
        if (offgrid) offgrid_status = offgrid->offgrid_status;
        scope.spawn(schedule_task(c, records->curtailment, context->mining_stop, context->seams.clock,
                                  std::move(offgrid_status)));
    }

    // 2. Power calibration.
    services->calibration =
        std::make_shared<brovand_autotuner::power_budget::SharedPowerCalibration>(power_calibration_of(config.power));

    // 3. Sample history.
    if (run->history_path.empty()) run->history_path = history::history_path(root);
    if (!run->history) run->history = history::HistoryStore::load(root, run->history_path);
    services->history_rows = std::make_shared<history::HistoryRows>();
    services->history_rows->rows = history::samples_to_json(run->history->snapshot());

    // 4. The share-validation ring.
    services->share_validation = std::make_shared<brovand_api_types::share_validation::SharedLocalRejectRing>(
        SHARE_VALIDATION_RING_CAPACITY);

    // 5. The mining-pipeline snapshot publisher, only when enabled; without
    // it the snapshot route answers with the disabled form.
    std::optional<brovand_api::mining_pipeline_snapshot::SnapshotReceiver> pipeline_snapshot_rx;
    if (config.mining.pipeline_snapshot.enabled) {
        pipeline_snapshot_rx = brovand_api::mining_pipeline_snapshot::spawn_bounded_publisher(
            scope, *run->mining_sync_tx, config.mining.pipeline_snapshot.stale_after_ms, context->seams.clock);
    }

    // 6. Diagnostics.
    if (!run->diagnostic_progress_tx) {
        run->diagnostic_progress_tx.emplace(
            bsync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first);
    }
    services->diagnostics = brovand_diagnostics::DiagnosticsService::create(
        *run->diagnostic_progress_tx, std::make_shared<brovand_common::runtime::TaskScope>(executor),
        context->seams.clock);

    // 7. The API state with the run's live handles.
    std::shared_ptr<brovand_api::AppState> state = new_app_state(AppStateCore{
        .settings = api_settings_of(config.api),
        .runtime_rx = *run->runtime_rx,
        .ws_stats_tx = *run->ws_stats_tx,
        .mining_sync_tx = *run->mining_sync_tx,
        .diagnostic_progress_tx = *run->diagnostic_progress_tx,
        .ws_secondary_tx = *run->ws_secondary_tx,
    });
    state->root = context->seams.hw.root;
    state->clock = context->seams.clock;
    state->runner = context->seams.runner;
    state->board_power_down = board_power_down_for(context, run->runtime_tx);
    // The actions that would change the hashing or the fans are refused once
    // the mining has stopped, by a reboot's power-down as by the stop.
    state->shutdown = context->mining_stop;
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                 brovand_api::auth::system_random_source());
    state->runtime_tx = run->runtime_tx;
    state->operating_mode = run->operating_mode ? run->operating_mode
                                                : std::make_shared<brovand_api::OperatingModeCell>(
                                                      brovand_api_types::parse_operating_mode(config.mode.active));
    state->autotuner_status = *records->autotuner_status_rx->borrow();
    state->autotuner_status_rx = records->autotuner_status_rx;
    state->autotuner_data_dir = config.autotuner.profile_path;
    state->autotuner_telemetry = brovand_autotuner::telemetry::unavailable_telemetry();
    if (records->telemetry_tx) state->autotuner_telemetry_rx = records->telemetry_tx->subscribe();
    if (records->efficiency_rx) state->efficiency_snapshot = *records->efficiency_rx;
    state->power_calibration = services->calibration;
    // The slot the start-up resolution filled and the PSU probe updates.
    if (records->hardware) state->hardware_info = records->hardware;
    state->live_power = *run->power_rx;
    if (offgrid) state->solar_status = offgrid->solar_status;
    if (offgrid) state->offgrid_status = offgrid->offgrid_status;
    if (offgrid) state->solar_verification = offgrid->solar_verification;
    state->history_rows = services->history_rows;
    if (records->chip_health_rx) state->chip_health = *records->chip_health_rx;
    state->led_tx = context->led_sender;
    state->led_status = context->led_status;
    state->live_tuner_tx = records->live_tuner_tx;
    state->diagnostics = services->diagnostics;
    state->mode_label = runtime::api::mode_label(runtime::api::ApiMode::Native);
    if (context->seams.profiles) state->profiles = context->seams.profiles;
    if (run->boot_phases) state->boot_phases = run->boot_phases;
    if (run->boot_timeline) state->boot_timeline = run->boot_timeline;
    if (run->recent_shares) state->recent_share_history = run->recent_shares;
    state->snapshot_stale_after_ms = brovand_api::mining_pipeline_snapshot::effective_stale_after_ms(
        config.mining.pipeline_snapshot.stale_after_ms);
    state->mining_pipeline_snapshot_rx = std::move(pipeline_snapshot_rx);
    state->network_block = network_block_settings_of(config.network_block);
    if (records->jd_status_rx) state->jd_status_rx = *records->jd_status_rx;
    state->curtailment = records->curtailment;
    // The thermal start installs the supervisor's receiver into it later.
    state->supervisor_slot = std::make_shared<brovand_thermal::SupervisorSnapshotSlot>();
    state->local_rejects = services->share_validation;
    state->hw_env = std::make_shared<const brovand_hal::HwEnv>(context->seams.hw);
    // The fan PID's gain queue and sample channel, wired before the API
    // serves; the thermal start takes the loop's ends.
    auto [gain_tx, gain_rx] = bsync::mpsc::channel<brovand_thermal::PidGains>(brovand_thermal::PID_GAIN_QUEUE_CAPACITY);
    auto [sample_tx, sample_rx] = bsync::watch::channel(std::optional<brovand_thermal::PidState>{});
    state->thermal_command_tx = std::move(gain_tx);
    state->pid_telemetry = std::move(sample_rx);
    run->pid_gains = std::move(gain_rx);
    run->pid_state = std::move(sample_tx);
    run->app_state = state;

    // 8. Bridge client.
    services->bridge_started = bridge_glue::start_bridge_client(
        config, root,
        bridge_glue::BridgeStartInputs{
            .runtime = *run->runtime_rx,
            .power = *run->power_rx,
            .app_state = state,
            .shutdown = context->shutdown,
            .clock = context->seams.clock,
            .runner = context->seams.runner},
        scope);

    // 9. API servers; with gRPC on the run keeps a second handle.
    if (config.api.grpc.enabled) services->grpc_state = state;
    run->api_servers = co_await start_mining_api(context, state);

    // 10. Metrics exporter.
    services->metrics_exporter =
        metrics_export::spawn_metrics_exporter(scope, context->shutdown, *run->runtime_rx, *run->power_rx,
                                               root, *context->seams.clock);

    // 11. History recorder.
    scope.spawn(history_recorder_task(*run->runtime_rx, *run->power_rx, context->shutdown, run->history,
                                      services->history_rows, *context->seams.clock));

    // 12. Telemetry publishers on the second 64-entry broadcast.
    scope.spawn(autotuner_status_publisher(context->shutdown, *run->ws_secondary_tx, *records->autotuner_status_rx,
                                          context->seams.clock.get()));
    scope.spawn(
        efficiency_publisher(context->shutdown, *run->ws_secondary_tx, *records->efficiency_rx, context->seams.clock.get()));
    scope.spawn(chip_health_publisher(context->shutdown, *run->ws_secondary_tx, *records->chip_health_rx,
                                      context->seams.clock.get()));

    // 13. Notifications.
    runtime::notifications::start_notifications(runtime::notifications::NotificationSettings::from_config(config),
                                                context->config_source, read_mac_address(root),
                                                config.general.hostname, *run->ws_stats_tx, *run->mining_sync_tx,
                                                context->shutdown, brovand_api::mqtt::app_state_command_sink(state),
                                                runtime::notifications::NotificationSeams{
                                                    .root = root, .clock = context->seams.clock, .scope = &scope});
    co_return services;
}

}  // namespace brovand::daemon

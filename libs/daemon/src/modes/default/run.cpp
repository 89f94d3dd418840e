#include <brovand/modes/default/run.hpp>

#include <brovand/config/validate.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/default/chain_handover.hpp>
#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/grpc_plane.hpp>
#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand/modes/default/hostname.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand/modes/default/psu_watchdog.hpp>
#include <brovand/modes/default/thermal_start.hpp>
#include <brovand/modes/default/tuning_start.hpp>
#include <brovand/modes/default/watchdog_service.hpp>
#include <brovand/modes/default/bringup_supervision.hpp>
#include <brovand/modes/default/events.hpp>
#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand/modes/default/offgrid_start.hpp>
#include <brovand/modes/default/router_config.hpp>
#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/default/services_start.hpp>
#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/stratum_router.hpp>
#include <brovand/modes/default/tasks/pool_state.hpp>
#include <brovand/modes/default/tasks/power_target.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand_api/audit_file.hpp>
#include <brovand_api/i2c_port.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/board_target.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_common/log.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace bpt = brovand_api::boot_phase_tracker;
using brovand_common::Status;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::daemon";

Task<Status> idle_first(std::shared_ptr<DaemonContext> context, BootRecords boot = {}) {
    Task<Status> serving = start_api_with_boot_state(std::move(context), std::move(boot));
    co_return co_await std::move(serving);
}

// The thermal supervisor's shutdowns and board power-offs go to the audit
// trail the API serves; a run without an API state keeps none.
std::optional<brovand_api_types::audit_log::AuditHandle> thermal_audit(const RunState& state) {
    if (!state.app_state) return std::nullopt;
    return brovand_api::audit_handle(*state.app_state);
}

void enter_phase(const RunState& state, const DaemonContext& context, brovand_api_types::GenericBootState phase) {
    if (!state.boot_timeline) return;
    brovand_api_types::enter_phase(*state.boot_timeline, phase,
                                   bpt::unix_millis(context.seams.clock->wall_now()));
}

// The router with its three queues and the Job Declaration status, and the
// pool-state task that folds the router's events into the runtime state.
void start_pool_side(DaemonContext& context, RunState& state, brovand_common::runtime::TaskScope& scope) {
    const brovand::config::BrovandConfig& config = context.config;
    log_pool_connect(config);
    brovand_stratum::router::StratumRouterConfig router_config = default_run_router_config(config);
    brovand_api::PoolAddresses addresses = pool_addresses(router_config);
    brovand_stratum::router::StratumRouter base(std::move(router_config), *context.seams.clock);
    brovand_stratum::router::StratumRouter router =
        state.jd_status_rx ? std::move(base).with_event_sender(*state.jd_status_rx, 0) : std::move(base);
    // The router ends as the mining stops: no pool session, and no job for a
    // dispatcher that has stopped, while the boards power down.
    scope.spawn(brovand::modes::router_until_stopped(
        context.mining_stop, brovand_stratum::router::StratumRouter::run(std::move(router), std::move(*state.job_tx),
                                                                      std::move(*state.share_rx),
                                                                      std::move(*state.status_tx))));
    state.job_tx.reset();
    state.share_rx.reset();
    state.status_tx.reset();
    scope.spawn(pool_state_task(context.mining_stop, PoolStateInputs{
                                                      .status = std::move(*state.status_rx),
                                                      .power = *state.power_rx,
                                                      .runtime = *state.runtime_tx,
                                                      .efficiency = state.share_efficiency_tx,
                                                      .mining_sync = *state.mining_sync_tx,
                                                      .share_history = state.recent_shares,
                                                      .boot_phases = state.boot_phases,
                                                      .leds = context.led_sender,
                                                      .clock = context.seams.clock,
                                                      .addresses = std::move(addresses),
                                                  }));
    state.status_rx.reset();
}

// The command queue of the dispatcher; thermal control is its only sender
// in this mode.
constexpr std::size_t DISPATCHER_COMMAND_CAPACITY = 32;

template <typename T>
void keep(RunState& state, T value) {
    state.keep_alive.push_back(std::make_shared<T>(std::move(value)));
}

// Whether the run's autotuner holds its own power target now: asked by the
// follower at every evaluation (empty where the run starts none).
std::function<bool()> autotuner_holds(const brovand::config::BrovandConfig& config, const StartupRecords& records) {
    if (!config.autotuner.enabled || !records.autotuner_status_rx) return {};
    return [status = *records.autotuner_status_rx] { return autotuner_holds_target(*status.borrow()); };
}

// Chain hand-over, hash boards, dispatcher and tuning, the hardware
// watchdog, the runtime heartbeat thread, the power supply, thermal control
// and gRPC, in that order. An error means bring-up left out a service these
// steps need; nothing after the failed step is started.
Status start_hash_side(DaemonContext& context, RunState& state, StartupRecords& records, RuntimeServices& running,
                       const brovand_common::runtime::Executor& executor) {
    namespace mpsc = brovand_common::sync::mpsc;
    const brovand::config::BrovandConfig& config = context.config;
    const brovand_common::fs::Root& root = context.seams.hw.root;
    brovand_common::runtime::TaskScope& scope = context.tasks(executor);

    // Chain hand-over: the run owns the chain records from here on (the
    // graceful shutdown works from the chain positions).
    for (const FpgaChainSlot& slot : context.chains) {
        if (slot.fpga) (void)log_cold_boot_work_time(slot.chain_id, slot.fpga->common());
    }
    auto chains = std::make_shared<std::vector<FpgaChainSlot>>(std::move(context.chains));
    context.chains.clear();
    state.keep_alive.push_back(chains);

    std::optional<ChipStatsReceiver> chip_stats_rx;
    std::optional<work_dispatcher::ChainStatsSender> chip_stats_tx;
    if (config.autotuner.enabled) {
        auto [tx, rx] = mpsc::channel<work_dispatcher::ChainStatsSnapshot>(CHIP_STATS_QUEUE_CAPACITY);
        chip_stats_tx.emplace(std::move(tx));
        chip_stats_rx.emplace(std::move(rx));
    }
    keep(state, collect_eeprom_fingerprints(root, records.pic_type, chains->size()));

    // Hash boards.
    std::vector<std::uint8_t> chain_ids;
    chain_ids.reserve(chains->size());
    for (const FpgaChainSlot& slot : *chains) chain_ids.push_back(slot.chain_id);
    ChainSkuMap skus = classify_hashboard_skus(root, records.pic_type, chain_ids);

    // The dispatcher, with the voltage queue the runtime heartbeat serves
    // and the command queue thermal control feeds.
    auto [voltage_tx, voltage_rx] = mpsc::channel<work_dispatcher::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    auto [command_tx, command_rx] =
        mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(DISPATCHER_COMMAND_CAPACITY);
    DispatcherLinks links;
    // One curtailed flag for the run: the thermal task sets it, the
    // dispatcher and the heartbeat act on it, and the solar status, the
    // health alerts and the recovery ladder read it.
    if (records.curtailment_flag) links.curtailment = records.curtailment_flag;
    links.jobs = std::move(state.job_rx);
    state.job_rx.reset();
    // The dispatcher is the share queue's only sender: the queue closes when
    // it stops.
    links.shares = std::move(state.share_tx);
    state.share_tx.reset();
    links.commands.emplace(std::move(command_rx));
    links.voltage_requests = voltage_tx;
    links.autotuner_stats = std::move(chip_stats_tx);
    links.runtime_state = state.runtime_tx;
    links.wall_power = state.power_tx;
    links.wall_meter = state.wall_meter_rx;
    links.mining_sync = state.mining_sync_tx;
    links.led_commands = context.led_sender;
    links.power_calibration = running.calibration;
    // The home target loaded at start holds until the follower's first
    // evaluation, which also weighs the time-of-use schedule.
    const bool home_mode = state.operating_mode &&
                           state.operating_mode->get() == brovand_api_types::OperatingMode::Home;
    links.power_target =
        std::make_shared<std::atomic<std::uint32_t>>(home_mode ? config.home.target_watts.value_or(0) : 0);
    (void)scope.spawn(power_target_follower(PowerTargetInputs{.root = root,
                                                              .config = state.app_state ? state.app_state->config_cache
                                                                                        : std::make_shared<brovand_api::rest::DaemonConfigCache>(),
                                                              .clock = context.seams.clock,
                                                              .mode = state.operating_mode,
                                                              .target = links.power_target,
                                                              .autotuner_holds_target =
                                                                  autotuner_holds(config, records)},
                                            context.mining_stop));
    const work_dispatcher::SharedFlag dispatcher_curtailment = links.curtailment;
    const brovand_common::clock::Instant dispatch_start = context.seams.clock->now();
    brovand_common::Result<DispatcherStart> dispatcher =
        start_work_dispatcher(context, executor, *chains, records.pic_type, std::move(links), dispatch_start);
    if (!dispatcher) return std::unexpected(std::move(dispatcher.error()));
    context.set_dispatcher(dispatcher->handle);
    keep(state, std::move(dispatcher->handle));

    // One temperature record shared by the dispatcher (BM1387 relay
    // sensors), the runtime heartbeat (dsPIC LM75 sensors) and thermal
    // control, which would otherwise run on the die temperature alone; and
    // one emergency flag shared by thermal control and the voltage worker
    // that must refuse voltage sets while it is raised.
    std::vector<std::uint8_t> dispatched_ids;
    std::vector<work_dispatcher::SharedCell> slot_cells;
    std::vector<work_dispatcher::SharedCell> slot_times;
    for (const FpgaChainSlot& slot : *chains) {
        const std::size_t k = dispatched_ids.size();
        if (slot.alive && slot.fpga && k < dispatcher->board_temperature_cells.size() &&
            k < dispatcher->board_temperature_times.size()) {
            dispatched_ids.push_back(slot.chain_id);
            slot_cells.push_back(dispatcher->board_temperature_cells[k]);
            slot_times.push_back(dispatcher->board_temperature_times[k]);
        } else {
            // A chain nobody dispatches to: its readings go nowhere.
            slot_cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
            slot_times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        }
    }
    auto thermal_emergency = std::make_shared<std::atomic<bool>>(false);

    // Tuning.
    // One die-temperature cell: thermal writes it, the dispatcher's
    // statistics and the tuning read it.
    std::shared_ptr<std::atomic<std::uint32_t>> die_temperature = dispatcher->die_temperature;
    TuningStart tuning = start_tuning(context, executor, state,
                                      TuningInputs{.kind = records.pic_type,
                                                   .flags = dispatcher->flags,
                                                   .chip_stats = std::move(chip_stats_rx),
                                                   .skus = std::move(skus),
                                                   .chains = *chains,
                                                   .commands = command_tx,
                                                   .board_temperature_cells = dispatcher->board_temperature_cells,
                                                   .board_temperature_times = dispatcher->board_temperature_times,
                                                   .die_temperature = die_temperature,
                                                   .daemon_start = dispatch_start,
                                                   .calibration = running.calibration,
                                                   .status = records.autotuner_status_tx,
                                                   .status_rx = records.autotuner_status_rx,
                                                   .efficiency = records.efficiency_tx,
                                                   .chip_health = records.chip_health_tx,
                                                   .characterization = records.telemetry_tx,
                                                   .share_efficiency = state.share_efficiency_rx,
                                                   .live_commands = std::move(records.live_tuner_rx)});
    keep(state, std::move(tuning));

    // The SoC watchdog is kicked only while the thermal supervisor advances
    // this counter.
    auto safety_liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    start_hardware_watchdog(scope, context.seams.clock, context.seams.hw, config.watchdog, context.mining_stop,
                            safety_liveness);

    // The runtime heartbeat takes over from bring-up's and serves the
    // voltage queue; from now on the graceful shutdown cuts the voltages
    // through it.
    Status heartbeat = start_pic_heartbeat_service(
        context, HeartbeatServiceStart{.kind = records.pic_type,
                                       .pic_addresses = controller_addresses(*chains),
                                       .firmware = context.pic_firmware,
                                       .chains = *chains,
                                       .flags = dispatcher->flags,
                                       .commands = std::move(voltage_rx),
                                       .board_temperature_cells = std::move(slot_cells),
                                       .board_temperature_times = std::move(slot_times),
                                       .daemon_start = dispatch_start,
                                       .thermal_emergency = thermal_emergency,
                                       .curtailed = dispatcher_curtailment});
    if (!heartbeat) return heartbeat;
    context.voltage_tx = voltage_tx;

    // The debug bus routes reach the I2C service through this port; the run
    // keeps it, the API only looks it up.
    if (state.app_state && context.i2c_service) {
        std::shared_ptr<brovand_api::I2cDebugPort> port = brovand_api::service_i2c_port(*context.i2c_service);
        state.app_state->i2c_port->install(port);
        state.keep_alive.push_back(std::move(port));
    }

    // Power supply: the API's PSU routes and the run's watchdog feeds share
    // one lock, so their frames never interleave on the supply's bus.
    auto bus_lock = state.app_state ? state.app_state->psu_control_lock : std::make_shared<std::mutex>();
    state.keep_alive.push_back(bus_lock);
    // The watchdog thread's verdict on the supply's output, read by the
    // thermal task.
    auto supply_output_lost = std::make_shared<std::atomic<bool>>(false);
    keep(state, run_smart_psu_phase(context, bus_lock, records.hardware->mutex, *records.hardware->info,
                                    supply_output_lost));

    // Thermal control, with the gRPC plane between its preparation and its
    // launch.
    // The API state already holds the slot it reads (set before the API
    // started serving); a run without an API state gets its own.
    auto slot = state.app_state && state.app_state->supervisor_slot ? state.app_state->supervisor_slot
                                                                    : std::make_shared<SupervisorSnapshotSlot>();
    state.keep_alive.push_back(slot);
    ThermalPrep prep = prepare_thermal(context, state, records, *slot, safety_liveness,
                                       ThermalHandles{.dispatcher_curtailment = dispatcher_curtailment,
                                                      .voltage_requests = std::move(voltage_tx),
                                                      .dispatcher_commands = std::move(command_tx),
                                                      .board_temperature_cells = dispatcher->board_temperature_cells,
                                                      .board_temperature_times = dispatcher->board_temperature_times,
                                                      .daemon_start = dispatch_start,
                                                      .die_temperature = std::move(die_temperature),
                                                      .thermal_emergency = thermal_emergency,
                                                      .supply_output_lost = std::move(supply_output_lost),
                                                      .live_power = state.power_tx,
                                                      .energy = std::move(records.energy_rx),
                                                      .pid_gains = std::move(state.pid_gains),
                                                      .pid_state = std::move(state.pid_state),
                                                      .audit = thermal_audit(state),
                                                      .chain_ids = std::move(dispatched_ids),
                                                      .applied_voltage_cells = applied_voltage_cells(*chains)});
    start_grpc_plane(config, root,
                     GrpcPlaneInputs{.slots = context.seams.grpc_slots,
                                     .app_state = running.grpc_state,
                                     .runtime = *state.runtime_rx,
                                     .clock = context.seams.clock,
                                     .power = state.power_rx},
                     scope);
    if (context.seams.thermal_supervisor) {
        scope.spawn(context.seams.thermal_supervisor(context.mining_stop, std::move(prep.inputs)));
    } else {
        launch_thermal_supervisor(context, executor, std::move(prep));
    }
    return {};
}

// Steps between the runtime seed and the runtime-health launch: identity
// and tuning seeds, off-grid and solar, the runtime services with the API,
// the pool side, the chain hand-over, the hash boards, dispatcher and
// tuning, the power supply, thermal control and gRPC. False when a stop
// came before the pool and the hash side started: they are not started, so
// a unit being stopped never connects, dispatches or arms its watchdog.
Task<brovand_common::Result<bool>> start_mining_runtime(std::shared_ptr<DaemonContext> context,
                                                        std::shared_ptr<RunState> state) {
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    brovand_common::runtime::TaskScope& scope = context->tasks(executor);
    if (context->shutdown.is_cancelled()) co_return false;

    Task<std::shared_ptr<StartupRecords>> inventory = start_startup_inventory(context, state);
    std::shared_ptr<StartupRecords> records = co_await std::move(inventory);
    // Kept until the run ends.
    state->keep_alive.push_back(records);
    if (context->shutdown.is_cancelled()) co_return false;

    Task<OffGridStart> energy = start_offgrid_and_solar(context, state, records);
    auto offgrid = std::make_shared<OffGridStart>(co_await std::move(energy));
    state->keep_alive.push_back(offgrid);
    if (context->shutdown.is_cancelled()) co_return false;

    Task<std::shared_ptr<RuntimeServices>> services = start_runtime_services(context, state, records, offgrid);
    std::shared_ptr<RuntimeServices> running = co_await std::move(services);
    state->keep_alive.push_back(running);
    if (context->shutdown.is_cancelled()) co_return false;

    start_pool_side(*context, *state, scope);
    Status hash_side = start_hash_side(*context, *state, *records, *running, executor);
    state->curtailed = records->curtailment_flag;
    state->sleep = records->curtailment;
    if (!hash_side) co_return std::unexpected(std::move(hash_side.error()));
    co_return true;
}

}  // namespace

std::string recovery_ladder_path() { return "/data/brovand-recovery-ladder.json"; }

bool am1_s9_platform(const brovand_common::fs::Root& root) {
    brovand_common::Result<std::string> content = brovand_common::fs::read_to_string(root, "/etc/brovaos/platform");
    return brovand_api_types::is_am1_s9_board_target(content ? brovand_common::text::trim(*content) : "");
}

Task<Status> run(std::shared_ptr<DaemonContext> context) {
    // A host name stored through the API takes effect now, mining or not.
    auto rename = [root = context->seams.hw.root, runner = context->seams.runner,
                   name = context->config.general.hostname] {
        return apply_configured_hostname(root, runner.get(), name);
    };
    (void)co_await brovand_common::runtime::run_blocking(std::move(rename));

    // Decided once: nothing later changes it.
    const bool mining_ready = brovand::config::mining_ready(context->config);
    if (!mining_ready) {
        Task<Status> serving = idle_first(context);
        co_return co_await std::move(serving);
    }

    if (std::optional<GatedBoard> gated = gated_board_model(context->seams.hw.root, context->config)) {
        const std::optional<std::string>& config_model = context->config.mining.model;
        BROVAND_WARN(TARGET,
                     "TD-003 destructive-write gate: platform is an Experimental feature / In development or lacks "
                     "exact board identity; parking management-only before I2C, fan, FPGA, voltage, ASIC init, or "
                     "hash dispatch",
                     blog::text("model", gated->model), blog::text("source", gated->source),
                     blog::debug("config_model", config_model));
        context->parked_reason = fmt::format(
            "Parked management-only: mining on {} (from {}) is still gated on this firmware (TD-003)", gated->model,
            gated->source);
        Task<Status> serving = idle_first(context);
        co_return co_await std::move(serving);
    }

    auto state = std::make_shared<RunState>();
    state->boot_phases = std::make_shared<bpt::BootPhaseTracker>(brovand_api::BOOT_PHASE_CAPACITY);
    state->boot_timeline = std::make_shared<brovand_api_types::BootTimeline>();
    enter_phase(*state, *context, brovand_api_types::GenericBootState::Booting);
    // Make the task scope on the run's own executor before anything spawns.
    (void)context->tasks(co_await boost::asio::this_coro::executor);

    Task<BringUpVerdict> supervising = supervise_bring_up(context, state->boot_phases);
    const BringUpVerdict verdict = co_await std::move(supervising);
    // Stopped during bring-up: the boards are already powered down and
    // nothing of the mining runtime is started.
    if (verdict == BringUpVerdict::Stopped) co_return Status{};
    if (verdict == BringUpVerdict::Failed) {
        Task<Status> serving = idle_first(context, BootRecords{state->boot_phases, state->boot_timeline});
        co_return co_await std::move(serving);
    }
    enter_phase(*state, *context, brovand_api_types::GenericBootState::Starting);

    Task<void> wiring = post_init_wiring(context, state);
    co_await std::move(wiring);

    Task<brovand_common::Result<bool>> starting = start_mining_runtime(context, state);
    brovand_common::Result<bool> started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (!*started) {
        BROVAND_WARN(TARGET,
                     "Stop requested as the mining runtime was starting — pool and hash boards not started, powering "
                     "the hash boards down");
        Task<Status> stopping = graceful_shutdown(context, state->runtime_tx);
        co_return co_await std::move(stopping);
    }

    Task<Status> finishing = finish_run(std::move(context), std::move(state));
    co_return co_await std::move(finishing);
}

Task<Status> finish_run(std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> state) {
    brovand_common::runtime::TaskScope& scope = context->tasks(co_await boost::asio::this_coro::executor);
    const brovand_common::fs::Root& root = context->seams.hw.root;
    enter_phase(*state, *context, brovand_api_types::GenericBootState::Mining);
    if (context->seams.on_running) context->seams.on_running(*state);

    RuntimeHealthInputs inputs{
        .started = context->seams.clock->now(),
        .clock = context->seams.clock,
        .root = root,
        .ladder_path = recovery_ladder_path(),
        .restart = context->restart_requester(),
        .am1_s9 = am1_s9_platform(root),
        .mining_ready = config::mining_ready(context->config),
        .chip_spec = context->chip_spec,
        .mining = context->config.mining,
        .pool_url = context->config.pool.url,
        .runtime = *state->runtime_tx,
        .power = *state->power_rx,
        .stats = *state->ws_stats_tx,
        .alerts = state->alert_tx,
        .curtailed = state->curtailed,
        .sleep = state->sleep,
        .fans = context->fan_controller,
    };
    scope.spawn(runtime_health_task(context->mining_stop, std::move(inputs)));

    co_await context->shutdown.cancelled();

    if (state->history) {
        brovand_common::Status saved = state->history->save(root, state->history_path);
        if (!saved) events::history_persist_failed(saved.error().display_chain(), state->history_path);
    }

    Task<Status> tearing_down = graceful_shutdown(context, state->runtime_tx);
    Status result = co_await std::move(tearing_down);
    // Everything the run still holds goes here; the tasks end through the
    // token or with the context.
    state.reset();
    co_return result;
}

}  // namespace brovand::daemon

#include <brovand/modes/serial/run.hpp>

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/default/router_config.hpp>
#include <brovand/modes/default/watchdog_service.hpp>
#include <brovand/history/history.hpp>
#include <brovand/history/metrics_export.hpp>
#include <brovand/modes/entries.hpp>
#include <brovand/modes/serial/bringup.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/io_thread.hpp>
#include <brovand/modes/serial/pool_events.hpp>
#include <brovand/modes/serial/routing.hpp>
#include <brovand/modes/serial/run_state.hpp>
#include <brovand/modes/serial/uart_trans.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/supervision/restart.hpp>
#include <brovand/supervision/thermal_restart.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand/runtime/job_declaration.hpp>
#include <brovand/runtime/notifications.hpp>
#include <brovand/runtime/live_state_services.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_api/mining_pipeline_snapshot.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_stratum/stratum_router.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace broadcast = brovand_common::sync::broadcast;
namespace watch = brovand_common::sync::watch;
using brovand_common::Error;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sync::CancellationToken;

constexpr std::size_t JOB_CHANNEL_CAPACITY = 32;
constexpr std::size_t SHARE_CHANNEL_CAPACITY = 256;
constexpr std::size_t STATUS_CHANNEL_CAPACITY = 64;
constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;

Task<void> run_router(std::shared_ptr<brovand_common::clock::Clock> clock,
                      brovand_stratum::router::StratumRouterConfig config, JobSender jobs, ShareReceiver shares,
                      StatusSender status) {
    // The router holds a reference to the clock: this frame owns it.
    brovand_stratum::router::StratumRouter router(std::move(config), *clock);
    Task<void> running = brovand_stratum::router::StratumRouter::run(std::move(router), std::move(jobs),
                                                                    std::move(shares), std::move(status));
    co_await std::move(running);
}

// ---- the AM2 boards' thermal hardware ----------------------------------------

constexpr std::uint8_t AM2_DSPIC_ADDRS[] = {0x20, 0x21, 0x22};
constexpr std::uint8_t AMLOGIC_TEMP_BUS = 1;

// The AM2 fan block as the loop drives it.
class Am2Fans final : public brovand_hal::FanBackend {
public:
    explicit Am2Fans(brovand_hal::fan::FanController controller) : m_controller(std::move(controller)) {}
    void set_pwm(std::uint8_t percent) override { m_controller.set_pwm(percent); }
    std::uint32_t fan_rpm() override {
        std::uint32_t slowest = 0;
        bool any = false;
        for (const auto& [index, rpm] : m_controller.fan_rpms()) {
            slowest = any ? std::min(slowest, rpm) : rpm;
            any = true;
        }
        return slowest;
    }
    std::uint8_t current_pwm_percent() override { return m_controller.commanded_pwm().highest(); }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override { return m_controller.fan_rpms(); }
    std::uint8_t fan_count() override { return static_cast<std::uint8_t>(m_controller.fan_rpms().size()); }
    bool tach_available() override { return true; }

private:
    brovand_hal::fan::FanController m_controller;
};

// The dsPICs that power the boards of this run and the firmware byte known
// for them (only the BM1362 direct path reads one).
struct Am2Sensors {
    std::vector<std::uint8_t> addrs;
    std::optional<std::uint8_t> fw;
};

Am2Sensors am2_sensors(const SerialRunState& state) {
    if (state.selection.is_bm1362) {
        return {{state.selection.pic_addr.value_or(0x21)}, state.pic_fw};
    }
    return {std::vector<std::uint8_t>(std::begin(AM2_DSPIC_ADDRS), std::end(AM2_DSPIC_ADDRS)), std::nullopt};
}

// Every LM75 that answers in its plausible range, through the dsPIC
// pass-through, keyed by the dsPIC of its board.
std::vector<std::pair<std::uint8_t, float>> read_am2_board_temps(const brovand_hal::i2c::I2cServiceHandle& service,
                                                                 const std::shared_ptr<brovand_hal::HwClock>& clock,
                                                                 const Am2Sensors& sensors) {
    namespace dspic = brovand_asic::dspic;
    std::vector<std::pair<std::uint8_t, float>> out;
    for (const std::uint8_t addr : sensors.addrs) {
        const dspic::DspicHandle handle = dspic::DspicHandle::create(service, clock, addr, sensors.fw);
        const dspic::Lm75Temps temps = dspic::read_lm75_temperatures(handle);
        for (std::size_t i = 0; i < std::size(temps.t); ++i) {
            const double t = temps.t[i];
            if (!std::isfinite(t) || t < -20.0 || t > 125.0) continue;
            out.emplace_back(addr, static_cast<float>(t));
        }
    }
    return out;
}

// The same on the blocking pool: each read is a string of I2C transfers the
// service thread answers, and the mining loop must not wait on them.
Task<BoardReadings> read_am2_board_temps_off_loop(brovand_hal::i2c::I2cServiceHandle service,
                                                  std::shared_ptr<brovand_hal::HwClock> clock, Am2Sensors sensors) {
    auto job = [service = std::move(service), clock = std::move(clock), sensors = std::move(sensors)] {
        return read_am2_board_temps(service, clock, sensors);
    };
    auto read = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!read) co_return BoardReadings{};
    co_return std::move(*read);
}

// Whether any powered dsPIC acknowledges a heartbeat, on the blocking pool.
// The controllers run off the boards' supply: all of them silent with the
// sensors and the chain is that supply's output gone.
Task<bool> any_am2_controller_answers(brovand_hal::i2c::I2cServiceHandle service,
                                      std::shared_ptr<brovand_hal::HwClock> clock, Am2Sensors sensors) {
    auto job = [service = std::move(service), clock = std::move(clock), sensors = std::move(sensors)] {
        namespace dspic = brovand_asic::dspic;
        return std::any_of(sensors.addrs.begin(), sensors.addrs.end(), [&](std::uint8_t addr) {
            return dspic::send_heartbeat(dspic::DspicHandle::create(service, clock, addr, sensors.fw)).has_value();
        });
    };
    auto asked = co_await brovand_common::runtime::run_blocking(std::move(job));
    co_return asked && *asked;
}

// Whether the Amlogic supply answers its PMBus status with the output on.
Task<bool> amlogic_supply_reports_output(brovand_hal::HwEnv env) {
    auto job = [env = std::move(env)] {
        namespace aml = brovand_hal::platform::amlogic;
        const std::optional<std::uint16_t> word = aml::AmlogicPlatform::psu_status_word(env);
        return word && (*word & aml::PMBUS_STATUS_OFF) == 0;
    };
    auto asked = co_await brovand_common::runtime::run_blocking(std::move(job));
    co_return asked && *asked;
}

std::vector<float> values_of(const std::vector<std::pair<std::uint8_t, float>>& readings) {
    std::vector<float> out;
    for (const auto& [addr, t] : readings) out.push_back(t);
    return out;
}

// The sensors a stopped unit reads while it waits to cool: the run's own
// I2C service is gone by then, so the Am2 path opens one of its own on the
// first read.
std::function<std::vector<float>()> cool_down_reader(const SerialSeams& seams, ThermalPath path, Am2Sensors sensors) {
    if (seams.thermal.read_temps) {
        return [read = seams.thermal.read_temps] { return values_of(read()); };
    }
    if (path == ThermalPath::Amlogic) {
        return [env = seams.env] {
            return values_of(brovand_hal::platform::amlogic::AmlogicPlatform::read_board_temps(env, AMLOGIC_TEMP_BUS));
        };
    }
    auto service = std::make_shared<std::optional<brovand_hal::i2c::I2cServiceHandle>>();
    return [env = seams.env, service, sensors = std::move(sensors)]() -> std::vector<float> {
        if (!*service) {
            auto spawned = brovand_hal::i2c::spawn_i2c_service(env, false, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
            if (!spawned) return {};
            service->emplace(std::move(*spawned));
        }
        return values_of(read_am2_board_temps(**service, env.clock, sensors));
    };
}

std::uint64_t unix_seconds(const brovand_common::clock::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// What the API serves of this run.
struct ApiParts {
    watch::Receiver<brovand_api::MinerState> miner;
    watch::Sender<brovand_api::MinerState> miner_tx;
    broadcast::Sender<std::string> events;
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> share_history;
    std::shared_ptr<brovand::history::HistoryRows> history_rows;
    watch::Receiver<brovand_stratum::v2::jd::JdRuntimeStatus> jd_status;
    brovand::daemon::PowerReadingReceiver power;
};

// The API state over the run's own records (runtime state, event stream,
// recent shares, history rows, Job Declaration status), the mining-pipeline
// publisher over the event stream when enabled, the notification services,
// then both servers. A failure is only logged: mining goes on.
Task<void> start_api(TaskScope& scope, const brovand::config::BrovandConfig& config, const SerialSeams& seams,
                     ApiParts parts) {
    const brovand_api::ApiSettings settings = brovand::daemon::api_settings_of(config.api);
    auto diagnostic_tx =
        broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY).first;
    auto diagnostics = brovand_diagnostics::DiagnosticsService::create(
        diagnostic_tx, std::make_shared<TaskScope>(scope.executor()), seams.clock);
    brovand::daemon::AppStateCore core =
        brovand::daemon::new_app_state_core(settings, std::move(parts.miner), std::move(diagnostic_tx));
    core.mining_sync_tx = parts.events;
    std::shared_ptr<brovand_api::AppState> state = brovand::daemon::new_app_state(std::move(core));
    state->root = seams.env.root;
    state->clock = seams.clock;
    state->runner = seams.runner;
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                 brovand_api::auth::system_random_source());
    state->runtime_tx = parts.miner_tx;
    // The chip family behind the nominal hashrate and the modelled power.
    state->hardware_info->set(brovand::runtime::hardware_info::identify_hardware(state->root, config));
    state->operating_mode =
        std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::parse_operating_mode(config.mode.active));
    state->autotuner_status = brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable();
    state->autotuner_telemetry = brovand_autotuner::telemetry::unavailable_telemetry();
    state->diagnostics = std::move(diagnostics);
    state->recent_share_history = parts.share_history;
    state->history_rows = parts.history_rows;
    state->jd_status_rx = std::move(parts.jd_status);
    state->live_power = std::move(parts.power);
    brovand::daemon::install_boot_records(*state, seams.boot);
    state->snapshot_stale_after_ms = brovand_api::mining_pipeline_snapshot::effective_stale_after_ms(
        config.mining.pipeline_snapshot.stale_after_ms);
    if (config.mining.pipeline_snapshot.enabled) {
        state->mining_pipeline_snapshot_rx = brovand_api::mining_pipeline_snapshot::spawn_bounded_publisher(
            scope, parts.events, config.mining.pipeline_snapshot.stale_after_ms, seams.clock);
    }
    std::string identity = "00:00:00:00:00:00";
    if (auto mac = brovand_common::fs::read_to_string(seams.env.root, "/sys/class/net/eth0/address")) {
        identity = std::string(brovand_common::text::trim(*mac));
    }
    brovand::runtime::notifications::start_notifications(
        brovand::runtime::notifications::NotificationSettings::from_config(config), std::nullopt, std::move(identity),
        config.general.hostname, state->ws_stats_tx, state->mining_sync_tx, CancellationToken{},
        brovand_api::mqtt::app_state_command_sink(state),
        brovand::runtime::notifications::NotificationSeams{.root = state->root, .clock = state->clock, .scope = &scope});
    brovand::runtime::start_live_state_services(scope, config, state, seams.grpc_slots, CancellationToken{});
    Task<brovand_common::Result<brovand_api::ApiServerHandles>> starting =
        brovand_api::start_api_servers(scope, state, settings.cgminer_port, settings.http_port);
    brovand_common::Result<brovand_api::ApiServerHandles> servers = co_await std::move(starting);
    if (!servers) {
        events::api_servers_failed(servers.error().display_chain());
        co_return;
    }
    events::api_servers_online(settings.http_port, settings.cgminer_port);
}

}  // namespace

namespace {

// The stops a webhook's event list can name on their own: a dangerous board
// as "emergency_shutdown", every fan stopped as "fan_failure" (main tells
// the run's end as "mining_stopped" either way). A full or closed queue
// loses the notice, not the stop.
void tell_thermal_stop(const SerialSeams& seams, const LoopEnd& ended) {
    if (!seams.alerts) return;
    if (ended.cause == ThermalStopCause::Dangerous) {
        (void)seams.alerts->try_send(brovand::daemon::alert::EmergencyShutdown{ended.temp_c, 0});
    } else if (ended.cause == ThermalStopCause::FanFailure) {
        (void)seams.alerts->try_send(brovand::daemon::alert::FanFailure{0});
    }
}

// After a thermal stop: the cool-down watch in the scope that outlives the
// run (the watchdog's), or nothing when the stop allows no restart.
void watch_for_cool_down(const SerialSeams& seams, std::uint8_t hot_temp_c, ThermalPath path, const Am2Sensors& sensors,
                         const LoopEnd& ended, const CancellationToken& shutdown, TaskScope& tasks) {
    if (ended.cause != ThermalStopCause::Dangerous) {
        const char* why = ended.cause == ThermalStopCause::SupplyLost   ? "the boards' supply lost its output"
                          : ended.cause == ThermalStopCause::FanFailure ? "every fan stopped"
                                                                        : "every hash-board temperature sensor went silent";
        brovand::thermal_restart::log_no_automatic_restart("serial", why);
        return;
    }
    std::shared_ptr<brovand::restart::RestartRequester> restarter;
    if (seams.runner) restarter = std::make_shared<brovand::restart::RestartRequester>(seams.env.root, seams.runner);
    brovand::thermal_restart::CoolDownWatch watch{
        .root = seams.env.root,
        .clock = seams.clock,
        .hot_temp_c = hot_temp_c,
        .read_temps = cool_down_reader(seams, path, sensors),
        .request_restart =
            [restarter](std::string_view reason, std::uint64_t delay) {
                if (restarter) {
                    restarter->request_restart(reason, delay);
                } else {
                    brovand::restart::request_restart(reason, delay);
                }
            },
        .reason = path == ThermalPath::Amlogic ? "amlogic_thermal_restart" : "serial_thermal_restart",
        .shutdown = shutdown};
    TaskScope& scope = seams.watchdog_scope != nullptr ? *seams.watchdog_scope : tasks;
    (void)scope.spawn(brovand::thermal_restart::watch_then_restart(std::move(watch)));
}

// The AM2 fan block the bring-up starts on the Am2 path (none when it
// cannot be opened).
FanOpener am2_fan_opener(const SerialSeams& seams) {
    return [root = seams.env.root]() -> brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>> {
        auto controller = brovand::s19j_hybrid_mining::open_am2_fan_controller(root, "serial mining thermal control");
        if (!controller) return std::shared_ptr<brovand_hal::FanBackend>();
        return std::shared_ptr<brovand_hal::FanBackend>(std::make_shared<Am2Fans>(std::move(*controller)));
    };
}

// The NoPic release parked the fans: the state shows that duty and the
// speeds read after it (on the blocking pool: a tachometer read counts over
// a window), not the loop's last figures.
Task<void> show_parked_fans(watch::Sender<brovand_api::MinerState> miner, std::shared_ptr<brovand_hal::FanBackend> fan,
                            std::uint8_t pwm) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> rpms;
    if (fan) {
        auto job = [fan] { return fan->fan_rpms(); };
        auto read = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (read) rpms = std::move(*read);
    }
    brovand_api::FanState fans = shown_fans(pwm, rpms);
    miner.send_modify([&](brovand_api::MinerState& st) { st.fans = std::move(fans); });
}

// The run once its chain is up. `tasks` is the run's own scope.
Task<Status> mine(brovand::config::BrovandConfig config, CancellationToken shutdown, SerialSeams seams,
                  std::unique_ptr<SerialRunState> state, TaskScope* tasks_in) {
    TaskScope& tasks = *tasks_in;
    TaskScope& api_scope = seams.api_scope != nullptr ? *seams.api_scope : tasks;
    TaskScope& watchdog_scope = seams.watchdog_scope != nullptr ? *seams.watchdog_scope : tasks;
    brovand::daemon::record_boot_milestone(seams.boot, brovand_api::boot_phase_tracker::BootPhase::ChainsEnumerated,
                                           seams.clock.get());
    brovand::daemon::enter_boot_phase(seams.boot, brovand_api_types::GenericBootState::Starting, seams.clock.get());

    // Watchdog: the loop's 250 ms tick advances the liveness counter.
    auto liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    brovand::daemon::start_hardware_watchdog(watchdog_scope, seams.clock, seams.env, config.watchdog, shutdown, liveness);

    BROVAND_INFO(TARGET, "Phase 4: Connecting to pool");
    broadcast::Sender<std::string> events = broadcast::channel<std::string>(EVENT_CHANNEL_CAPACITY).first;
    namespace jd = brovand::runtime::job_declaration;
    auto [jd_tx, jd_rx] = watch::channel(
        jd::JdRuntimeStatus::from_settings(jd::from_config(config.job_declaration), unix_seconds(*seams.clock)));
    jd::spawn_supervisor(tasks, *seams.clock, config.job_declaration, std::move(jd_tx), shutdown);
    if (state->selection.is_bm1398 && config.mining.version_rolling) {
        events::bm1398_rolled_versions();
    }
    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(JOB_CHANNEL_CAPACITY);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(SHARE_CHANNEL_CAPACITY);
    auto [status_tx, status_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::StratumEvent>(STATUS_CHANNEL_CAPACITY);
    brovand_stratum::router::StratumRouterConfig router_config = brovand::daemon::default_run_router_config(config);
    brovand_api::PoolAddresses addresses = brovand::daemon::pool_addresses(router_config);
    if (seams.start_router) {
        seams.start_router(tasks, std::move(job_tx), std::move(share_rx), std::move(status_tx));
    } else {
        tasks.spawn(run_router(seams.clock, std::move(router_config), std::move(job_tx), std::move(share_rx),
                               std::move(status_tx)));
    }
    auto [own_miner_tx, own_miner_rx] = watch::channel(brovand_api::MinerState{});
    watch::Sender<brovand_api::MinerState> miner_tx = seams.miner_tx ? *seams.miner_tx : own_miner_tx;
    watch::Receiver<brovand_api::MinerState> miner_rx = seams.miner_tx ? seams.miner_tx->subscribe() : own_miner_rx;
    // The worker the unit signs in with: gRPC and the metrics' pool label
    // read it here.
    miner_tx.send_modify([cap = state->fans.cap, worker = config.pool.worker](brovand_api::MinerState& st) {
        st.fan_cap_pwm = cap;
        st.pool.worker = worker;
    });
    auto share_history = std::make_shared<brovand_api::share_history::RecentShareHistory>();
    tasks.spawn(pool_event_task(shutdown, PoolEventInputs{std::move(status_rx), miner_tx, events, share_history,
                                                          seams.clock, seams.boot, std::move(addresses)}));

    // Work routing: the chain's own I/O thread, or the lab's uart_trans lines.
    if (choose_io_route(state->selection.is_bm1362, state->device) == IoRoute::UartTrans) {
        auto lab = start_uart_trans_io(*state, uart_trans_chains(state->device).value_or(std::vector<std::uint8_t>{}));
        if (!lab) co_return std::unexpected(std::move(lab.error()));
    } else if (auto io = start_serial_io(*state); !io) {
        co_return std::unexpected(std::move(io.error()));
    }

    // API side and runtime tasks.
    const std::string history_file = brovand::history::history_path(seams.env.root);
    std::shared_ptr<brovand::history::HistoryStore> store = brovand::history::HistoryStore::load(seams.env.root, history_file);
    auto rows = std::make_shared<brovand::history::HistoryRows>();
    rows->rows = brovand::history::samples_to_json(store->snapshot());
    // Nobody measures power in this mode: the reading stays the default.
    auto [power_tx, power_rx] = watch::channel(brovand::daemon::PowerReading{});
    if (seams.start_api) {
        Task<void> api = start_api(api_scope, config, seams,
                                   ApiParts{miner_rx, miner_tx, events, share_history, rows, jd_rx, power_rx});
        co_await std::move(api);
    }
    (void)brovand::metrics_export::spawn_metrics_exporter(tasks, shutdown, miner_rx, power_rx, seams.env.root,
                                                          *seams.clock);
    tasks.spawn(history_task(shutdown, HistoryTaskInputs{miner_rx, power_rx, store, rows, seams.clock}));

    // Mining. The Am2 boards' sensors and fans, unless a test plays them.
    const ThermalPath path = thermal_path(state->selection, config.mining.passthrough);
    const Am2Sensors sensors = am2_sensors(*state);
    ThermalSeams thermal = seams.thermal;
    if (path == ThermalPath::Amlogic && !thermal.read_temps && !thermal.read_temps_async && !thermal.supply_up) {
        thermal.supply_up = [env = seams.env] { return amlogic_supply_reports_output(env); };
    }
    if (path == ThermalPath::Am2) {
        if (!thermal.read_temps) {
            if (!state->i2c) co_return brovand_common::fail(
                "AM2 serial I2C service missing — no way to read the hash-board temperatures, refusing to mine");
            thermal.read_temps_async = [service = *state->i2c, clock = seams.env.clock, sensors] {
                return read_am2_board_temps_off_loop(service, clock, sensors);
            };
            thermal.supply_up = [service = *state->i2c, clock = seams.env.clock, sensors] {
                return any_am2_controller_answers(service, clock, sensors);
            };
            thermal.boards = sensors.addrs;
        }
    }
    MiningLoopInputs in{.config = config,
                        .selection = state->selection,
                        .device = state->device,
                        .env = seams.env,
                        .clock = seams.clock,
                        .work_queue = state->work_queue,
                        .frames = state->frames_rx ? &*state->frames_rx : nullptr,
                        .jobs = std::move(job_rx),
                        .shares = std::move(share_tx),
                        .events = events,
                        .miner = miner_tx,
                        .liveness = liveness,
                        .shutdown = shutdown,
                        .nopic_psu_enabled = &state->nopic_psu_enabled,
                        .fans = state->fans,
                        .thermal = std::move(thermal),
                        .chain_voltage_mv = state->commanded_mv,
                        .chain_frequency_mhz = state->frequency_mhz};
    brovand::daemon::record_boot_milestone(seams.boot, brovand_api::boot_phase_tracker::BootPhase::FirstWorkDispatch,
                                           seams.clock.get());
    brovand::daemon::enter_boot_phase(seams.boot, brovand_api_types::GenericBootState::Mining, seams.clock.get());
    Task<LoopEnd> mining = run_mining_loop(std::move(in));
    const LoopEnd ended = co_await std::move(mining);

    // Orderly shutdown. The frame receiver goes first: an I/O thread blocked
    // on a full frame channel only sees the end when its send fails.
    BROVAND_INFO(TARGET, "=== SHUTDOWN ===");
    state->frames_rx.reset();
    state->threads.join_all();
    state->guard.teardown("shutdown");
    // The hardware is safe: the run's tasks end before the state they read.
    (void)co_await brovand_common::clock::stop_scope(&tasks);
    if (auto saved = store->save(seams.env.root, history_file); !saved) {
        BROVAND_WARN(TARGET, "Failed to persist history to disk", blog::display("error", saved.error().display_chain()),
                     blog::text("path", history_file));
    }
    // The release: the I2C service, the (empty) thread list, the (empty)
    // guard, then the NoPic hook, which parks the fans (or holds them at the
    // cap over a supply that refused its cut, telling the cut unconfirmed).
    const bool parked = state->nopic_psu_enabled;
    const std::uint8_t held_pwm = nopic_hold_pwm(state->fans.cap);
    std::shared_ptr<brovand_hal::FanBackend> fan = state->fans.fan;
    state.reset();
    if (parked) {
        const bool cut = !seams.power_cut || seams.power_cut->confirmed();
        Task<void> showing = show_parked_fans(miner_tx, std::move(fan), cut ? NOPIC_PARK_PWM : held_pwm);
        co_await std::move(showing);
    }
    // The supervised loop is over and the hardware safe: the kicker keeps
    // the SoC up while main stays management-only, where a frozen count would
    // have the watchdog reboot the unit into a fresh run after a stop that
    // allows none. A hang of the teardown above still goes unkicked.
    liveness->store(0, std::memory_order_release);
    // A thermal stop is a failure: the rails are off and main parks in the
    // management-only state, which a restart ends only once the boards are
    // proven cool (and never after the sensors went silent).
    if (ended.exit == LoopExit::ThermalStop) {
        tell_thermal_stop(seams, ended);
        watch_for_cool_down(seams, config.thermal.hot_temp_c, path, sensors, ended, shutdown, tasks);
        co_return brovand_common::fail(ended.stop_message);
    }
    co_return Status{};
}

}  // namespace

Task<Status> run(brovand::config::BrovandConfig config, CancellationToken shutdown, SerialSeams seams) {
    // The threads' token is the run's own: joining them must not end the
    // daemon's other tasks.
    auto state = std::make_unique<SerialRunState>(seams.env, config, shutdown.child_token());
    state->open_fans = seams.open_fans;
    state->guard.set_power_cut_record(seams.power_cut);
    state->open_am2_fans = am2_fan_opener(seams);
    // The bring-up waits on the hardware clock for seconds: on the blocking
    // pool, so that it holds no worker thread the other tasks need.
    auto bringing_up = [raw = state.get()] { return bring_up(*raw); };
    auto up = co_await brovand_common::runtime::run_blocking(std::move(bringing_up));
    if (!up) co_return std::unexpected(Error(up.error().panic_message()).context("serial bring-up panicked"));
    // Stopped during bring-up: what is on goes off now, and nothing of the
    // mining runtime starts. A step that failed under the stop is the stop
    // too: the daemon is going down, and a management-only fallback would
    // report a failure to an operator who asked for the stop.
    if (state->token.is_cancelled()) {
        if (!*up) {
            BROVAND_DEBUG(TARGET, "Serial bring-up step ended under the stop",
                          blog::display("error", up->error().display_chain()));
        }
        BROVAND_WARN(TARGET, "Stop requested during serial bring-up — bring-up abandoned, powering the chain down");
        state->frames_rx.reset();
        state->threads.join_all();
        state->guard.teardown("shutdown");
        state.reset();
        co_return Status{};
    }
    if (!*up) co_return std::unexpected(std::move(up->error()));

    // Tasks of the run: they end with it (the API servers and the watchdog
    // kicker excepted, which live in main's scopes when given), and are
    // joined before the run returns, on every path.
    TaskScope tasks(co_await boost::asio::this_coro::executor);
    Task<Status> mining = mine(std::move(config), std::move(shutdown), std::move(seams), std::move(state), &tasks);
    Status ended = co_await std::move(mining);
    (void)co_await brovand_common::clock::stop_scope(&tasks);
    co_return ended;
}

}  // namespace brovand::serial_mining

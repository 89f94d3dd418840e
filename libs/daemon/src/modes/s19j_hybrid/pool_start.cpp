// From a brought-up unit to mining: the hardware watchdog, the pool router
// and its event task, the pre-stratum thermal proof, the choice of work path,
// and the FPGA run loop that waits on its six sources.
#include "frame.hpp"

#include <brovand/modes/default/router_config.hpp>
#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/default/watchdog_service.hpp>
#include <brovand/modes/loop_sources.hpp>
#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/fpga_loop.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/s19j_hybrid/voltage_topology.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace blog = brovand_common::log;
namespace sw = brovand_stratum::work;
using namespace std::chrono_literals;
using brovand_common::runtime::TaskScope;

// Capacities of the three channels between the pool side and the mining loop. The loop awaits each
// share it sends, so SHARE_QUEUE is how many finds can wait for the router before sending holds
// the loop up.
constexpr std::size_t JOB_QUEUE = 32;
constexpr std::size_t SHARE_QUEUE = 256;
constexpr std::size_t EVENT_QUEUE = 64;

// Gives the listed source fields one common starting tag. The object is shared because the event
// task updates it while the mining loop copies it for status reports.
std::shared_ptr<SharedPoolTelemetry> honest_default_telemetry() {
    auto shared = std::make_shared<SharedPoolTelemetry>();
    auto& t = shared->telemetry;
    const std::string_view tag = brovand_api::HONEST_DEFAULT;
    t.sv2_session_source = tag;
    t.sv2_session_active_source = tag;
    t.donation_source = tag;
    t.auto_fallback_source = tag;
    t.failover_source = tag;
    t.hashrate_split_source = tag;
    t.latency_ms_source = tag;
    t.reject_reason_counts_source = tag;
    t.rolling_acceptance_source = tag;
    return shared;
}

// Milliseconds between two thermal ticks. The interval is first raised to 1 second and the result
// to 2000, so a setting of 0.5 or 1 gives 2000 and a setting of 5 gives 5000. The fan curve and
// the serial loops are given the same period, which keeps them in step with the sampling.
std::uint64_t thermal_period_ms(const RunFrame& frame) {
    const double s = std::max(static_cast<double>(frame.config().thermal.pid_interval_s), 1.0);
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(1000.0 * s), 2000);
}

// One thermal tick: the watchdog's liveness first, then the supervisor. The
// supervisor's error, when it trips.
Task<std::optional<std::string>> thermal_tick(RunFrame* frame) {
    // Counted before the sample and also without a supervisor, so a run started with supervision
    // switched off still shows the watchdog that its loop is turning.
    frame->liveness->fetch_add(1, std::memory_order_relaxed);
    if (!frame->thermal) co_return std::nullopt;
    Task<brovand_common::Result<float>> sampling = thermal_supervisor_sample_async(&*frame->thermal, "runtime");
    auto sampled = co_await std::move(sampling);
    if (sampled) co_return std::nullopt;
    co_return sampled.error().message();
}

// The API's view of the FPGA loop at a status tick, through the same
// publisher the serial loops use.
void publish_fpga_status(const RunFrame& frame, const FpgaWorkLoop& loop, const HybridShareCounters& counters,
                         const SharedPoolTelemetry& telemetry, HashrateWindow& window,
                         brovand_common::clock::Instant start, brovand_common::clock::Instant now) {
    // Without a status sender nobody reads the result, so neither the rate window nor the error
    // counter is touched.
    if (!frame.launch.status) return;
    const auto rates = window.update(now, start, chip_work_milli(loop.nonces_total()));
    // Read from the FPGA's common block at each report, not counted in software.
    const std::uint32_t errors = frame.fpga->blocks().common().read32(brovand_hal::fpga_chain::ERR_COUNTER);
    // A passthrough run enumerates nothing itself: the configured count.
    const std::uint32_t known = frame.unique_chips != 0 ? frame.unique_chips : frame.expected_chips;
    // The chain status takes the chip count in 8 bits. Capping at 255 keeps a larger number from
    // wrapping, as 256 would to 0.
    const auto chips = static_cast<std::uint8_t>(std::min<std::uint32_t>(known, 255));
    std::vector<brovand_api::ChainState> chains;
    // The address derived for the chain wins over the selected PIC. It labels the board and also
    // picks which board temperature is shown.
    const std::uint8_t board = frame.effective_chain_dspic_addr.value_or(frame.selected_pic_addr);
    chains.push_back(build_chain_status(frame.launch, board, chips, rates.average_ghs, loop.nonces_total(), errors,
                                        true, frame.thermal ? frame.thermal->board_temp_c(board) : std::nullopt));
    const auto uptime = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    publish_pool_quality_snapshot(frame.launch, counters, copy_telemetry(&telemetry), std::move(chains),
                                  rates.average_ghs, rates.window_ghs, uptime, true);
}

// Runs the FPGA work path until shutdown, a thermal trip or a nonce stall. Each wake brings either
// a job or one or more due timers, all handled in this one coroutine, so the loop object needs no
// lock against them. Every way out of the loop passes through the same teardown, and the failure
// text, if there is one, becomes the returned error.
Task<Status> fpga_run_loop(RunFrame* frame, brovand_common::sync::mpsc::Receiver<sw::StratumJob> jobs,
                           brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares,
                           std::shared_ptr<HybridShareCounters> counters,
                           std::shared_ptr<SharedPoolTelemetry> telemetry) {
    const auto& mining = frame->config().mining;
    std::optional<std::uint64_t> no_nonce;
    // Zero in the configuration means no limit. The optional then stays empty and is handed that
    // way to every status tick.
    if (mining.am2_no_nonce_timeout_s != 0) {
        no_nonce = mining.am2_no_nonce_timeout_s;
        run_events::am2_no_nonce_fail_closed_guard_armed(*no_nonce);
    } else {
        run_events::am2_no_nonce_fail_closed_guard_disabled_config();
    }
    FpgaLoopSettings settings;
    settings.chain_id = frame->fpga_chain_id;
    settings.passthrough = frame->passthrough;
    settings.skip_fifo_reset = mining.skip_fifo_reset;
    settings.first_work_timeline = mining.am2_first_work_timeline;
    settings.worker = frame->config().pool.worker;
    settings.stop_requested = frame->stop_check();
    auto loop = std::make_unique<FpgaWorkLoop>(*frame->fpga, frame->env(), std::move(settings));
    // The serial handle moves from the frame into the loop, so the frame no longer has it from
    // here on.
    loop->set_serial_probe(std::move(frame->serial));

    brovand_common::clock::Clock& clock = *frame->launch.clock;
    const auto start = clock.now();
    // All four schedules count from the same start. The thermal period is computed from the
    // configuration, the others are fixed.
    brovand::modes::TickSchedule thermal(start, std::chrono::milliseconds(thermal_period_ms(*frame)));
    brovand::modes::TickSchedule dispatch(start, 10ms);
    brovand::modes::TickSchedule nonce(start, 5ms);
    brovand::modes::TickSchedule status(start, 5s);
    // The seed only has to vary the order of the timers; nothing here depends on the numbers being
    // unpredictable.
    std::minstd_rand fair(static_cast<std::uint32_t>(start.time_since_epoch().count()));
    bool jobs_open = true;
    std::optional<std::string> failure;
    bool tripped = false;
    HashrateWindow window;

    while (!tripped) {
        // Looked at before every wait, because a cancel can arrive while a timer's work below is
        // suspended.
        if (frame->cancelled()) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        // Sleeps until a job, the shutdown or the earliest of the four deadlines, so idle time
        // costs no polling.
        auto waiting = brovand::modes::next_job_or_tick(&jobs, &jobs_open, frame->cancel(), &clock,
                                                        brovand::modes::earliest(thermal, dispatch, nonce, status));
        brovand::modes::Woken<sw::StratumJob> woke = co_await std::move(waiting);
        if (woke.wake == brovand::modes::Wake::Shutdown) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        if (woke.wake == brovand::modes::Wake::Job) {
            // A job goes straight to the loop object and the timers are left for the next wait.
            // They remain due, so a burst of jobs delays them without losing them.
            if (woke.job) loop->on_job(*woke.job);
            continue;
        }
        // The due timers, from a random start so that none starves.
        const auto now = clock.now();
        // A draw of 2 handles the timers in the order nonce, status, thermal, dispatch. A trip
        // ends the round, so no work is dispatched after the hardware was stopped.
        const int first = static_cast<int>(fair() % 4);
        for (int k = 0; k < 4 && !tripped; ++k) {
            switch ((first + k) % 4) {
                case 0:
                    if (thermal.take(now)) {
                        Task<std::optional<std::string>> ticking = thermal_tick(frame);
                        if (auto error = co_await std::move(ticking)) {
                            // The order matters: the hardware is stopped first, then the run is
                            // cancelled, and only then are the failure text kept and the trip
                            // announced. Cancelling or announcing first would put other work ahead
                            // of the power cut.
                            run_events::am2_runtime_thermal_supervisor_tripped_forcing_home_hard_stop(*error);
                            hard_stop_with_fan_cap(frame->env().root, frame->config(), "runtime-thermal-fail-closed",
                                                   hw_pause(frame->env()), frame->launch.power_cut.get());
                            frame->cancel().cancel();
                            // A trip is a failure: main keeps the API up with
                            // the reason instead of reporting a clean stop.
                            failure = *error;
                            tripped = true;
                            notify_thermal_trip(frame->launch, frame->thermal ? &*frame->thermal : nullptr);
                        }
                    }
                    break;
                case 1:
                    if (dispatch.take(now)) loop->dispatch_tick();
                    break;
                case 2:
                    if (nonce.take(now)) {
                        // Opens one nonce tick, which the drain steps below then work through.
                        // Handing out finds step by step lets this coroutine suspend on a full
                        // share queue between them.
                        loop->begin_nonce_tick();
                        for (;;) {
                            FpgaWorkLoop::DrainStep step = loop->drain_step();
                            // The share is dealt with before tick_done is looked at, since a
                            // single step may carry both.
                            if (step.share) {
                                // The number is read from the hex text now, because the share is
                                // moved away before share_sent needs it.
                                const std::uint32_t value = static_cast<std::uint32_t>(
                                    std::strtoul(step.share->nonce.c_str(), nullptr, 16));
                                brovand_stratum::ShareSubmission share = std::move(*step.share);
                                auto sending = shares.send(std::move(share));
                                auto sent = co_await std::move(sending);
                                // A closed channel ends this tick's drain. The find is not
                                // reported as sent, and the run loop itself goes on.
                                if (!sent) {
                                    BROVAND_ERROR(TARGET, "Share channel closed", blog::text("error", "channel closed"));
                                    break;
                                }
                                // Reached only once the channel has taken the share, so the loop's
                                // record of sent shares follows real hand-overs.
                                loop->share_sent(value);
                            }
                            if (step.tick_done) break;
                        }
                    }
                    break;
                case 3:
                    if (status.take(now)) {
                        SharedPsu* psu = frame->psu.get();
                        // A returned text means that the nonce guard has run out. It is handled
                        // like a thermal trip, with the hardware stopped before the cancel, except
                        // that the fans are parked. Without a stall the same tick publishes the
                        // status.
                        if (auto stall = loop->status_tick(no_nonce, psu)) {
                            hard_stop_and_park_fans(frame->env().root, frame->config(), "no-nonce-stall",
                                                    hw_pause(frame->env()), frame->launch.power_cut.get());
                            failure = std::move(stall);
                            frame->cancel().cancel();
                            tripped = true;
                        } else {
                            publish_fpga_status(*frame, *loop, *counters, *telemetry, window, start, now);
                        }
                    }
                    break;
                default: break;
            }
        }
    }
    // A dead dsPIC heartbeat cancels the run: its text is the run's result.
    if (!failure) failure = heartbeat_failure(*frame);
    // Runs after a clean shutdown as well as after a failure. The loop object, which holds the
    // serial handle, is released only afterwards.
    graceful_teardown(*frame);
    loop.reset();
    if (failure) co_return std::unexpected(Error(*failure));
    co_return Status{};
}

// The mining with the watchdog kicker and the pool side in `tasks`.
Task<Status> mine_with(RunFrame* frame, TaskScope* tasks) {
    // Started before the pool and the thermal proof. It shares the liveness counter that the
    // thermal tick raises here and that the serial loops receive as supervision_ticks, so
    // whichever loop runs must keep raising it.
    brovand::daemon::start_hardware_watchdog(*tasks, frame->launch.clock, frame->env(), frame->config().watchdog,
                                             frame->cancel(), frame->liveness);
    run_events::phase_10a_connecting_pool();
    // Jobs and events flow from the router to the miner, shares the other way. Each end is moved
    // to its single owner below, so when that owner ends, the other side can notice the closed
    // channel.
    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<sw::StratumJob>(JOB_QUEUE);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(SHARE_QUEUE);
    auto [event_tx, event_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::StratumEvent>(EVENT_QUEUE);
    // Read once and used twice: it decides which pool channel is opened and, further down, which
    // loop runs. Both must agree, as the version rolling offered to the pool depends on the path
    // taken.
    const bool serial_dispatch = env_flag("BROVA_AM2_SERIAL_WORK_DISPATCH");
    const auto& config = frame->config();
    // Only the serial path rolls version bits (the FPGA nonce path does not
    // carry them back). Without them a Stratum V2 standard channel's job is
    // one header, which every work item would hash again: such a run opens
    // an extended channel, whose extranonce the miner rolls as on a V1 pool.
    const bool rolls_versions = serial_dispatch && config.mining.version_rolling;
    // On the FPGA path rolls_versions is false, so this is true whatever the configuration says.
    // The configured choice counts only for serial dispatch with version rolling on.
    const bool extended = !rolls_versions || brovand::daemon::default_run_extended_channel(config);
    brovand_stratum::router::StratumRouterConfig router_config =
        brovand::daemon::build_stratum_router_config(config, config.donation, rolls_versions, extended);
    // Has to precede the spawn, which moves the router configuration away.
    frame->launch.pool_addresses = brovand::daemon::pool_addresses(router_config);
    brovand::modes::spawn_router(*tasks, std::move(router_config), frame->launch.clock, std::move(job_tx),
                                 std::move(share_rx), std::move(event_tx));
    // One set of counters and one telemetry object serve the event task, which writes them, and
    // the mining loop, which reports from them.
    auto counters = std::make_shared<HybridShareCounters>();
    auto telemetry = honest_default_telemetry();
    tasks->spawn(pool_event_task(std::move(event_rx), frame->cancel(), telemetry, counters, frame->launch.clock,
                                frame->launch.boot, frame->launch.shares));

    // Skipping leaves out the proof before mining too, not only the periodic samples.
    if (env_flag("BROVA_AM2_SKIP_THERMAL_SUPERVISOR")) {
        run_events::am2_thermal_supervisor_disabled_lab_override_never_set_this("BROVA_AM2_SKIP_THERMAL_SUPERVISOR");
    } else {
        Am2ThermalSupervisor supervisor;
        supervisor.root = frame->env().root;
        supervisor.clock = frame->hw_clock();
        supervisor.pic_service = frame->i2c;
        supervisor.dspic_addr = frame->selected_pic_addr;
        // The list of powered controllers is filled only when this run owns the boards. The
        // selected address comes first and is not entered a second time if it also appears among
        // the others.
        if (!frame->passthrough) {
            supervisor.powered_dspic_addrs = {frame->selected_pic_addr};
            for (const std::uint8_t addr : frame->other_powered_dspic_addrs) {
                if (addr != frame->selected_pic_addr) supervisor.powered_dspic_addrs.push_back(addr);
            }
        }
        // Version and known flag travel together: the version means something only if the
        // controller was identified.
        supervisor.fw_version_known = frame->pic_identified;
        supervisor.fw_version = frame->pic_fw;
        supervisor.hot_temp_c = static_cast<float>(config.thermal.hot_temp_c);
        supervisor.dangerous_temp_c = static_cast<float>(config.thermal.dangerous_temp_c);
        // The configured maximum can exceed 100, while this fan value is held to at most 100.
        supervisor.blind_fan_pwm = std::min<std::uint8_t>(config.thermal.fan_max_pwm, 100);
        // Own boards: the fans follow their temperature. A passthrough run
        // leaves the other firmware's fans alone.
        if (!frame->passthrough) {
            const auto& th = config.thermal;
            supervisor.fan_curve.emplace(
                brovand_thermal::ThermalLimits{th.target_temp_c, th.hot_temp_c, th.dangerous_temp_c, th.hysteresis_c,
                                               th.fan_min_pwm, th.fan_max_pwm},
                brovand_thermal::ImmersionSettings{th.immersion.enabled, th.immersion.acknowledge_air_cooled_override,
                                                   true},
                std::chrono::milliseconds(thermal_period_ms(*frame)), frame->hw_clock()->now());
        }
        supervisor.die_guards_passthrough = frame->passthrough;
        const auto& cal = config.thermal.die_temp_calibration;
        supervisor.die_calibration_enabled = cal.enabled;
        // The switch can only turn the calibration on. Leaving it unset keeps whatever the
        // configuration chose.
        if (env_flag("BROVA_AM2_DIE_TEMP_CALIBRATION")) {
            run_events::r_13_die_temp_calibration_opted_via_env_override("BROVA_AM2_DIE_TEMP_CALIBRATION");
            supervisor.die_calibration_enabled = true;
        }
        supervisor.max_abs_offset_c = cal.max_abs_offset_c;
        supervisor.max_chip_spread_c = cal.max_chip_spread_c;
        supervisor.baseline_max_reference_c = cal.baseline_max_reference_c;
        // Comes after the calibration limits are set and before the first sample, so the proof
        // already runs on the prepared supervisor.
        calibrate_die_temperature(supervisor);
        // No work is handed to the chips until one full sample has passed. A failure takes the
        // thermal ladder and returns before any mining loop starts.
        Task<brovand_common::Result<float>> proving = thermal_supervisor_sample_async(&supervisor, "pre-stratum");
        auto proof = co_await std::move(proving);
        if (!proof) {
            co_return std::unexpected(
                fail_with_ladder(*frame, Ladder::Thermal, "pre-stratum-thermal-proof-failed", std::move(proof.error())));
        }
        // Moved only now, because the sample above worked on the local object through a pointer
        // and had to finish first.
        frame->thermal = std::move(supervisor);
    }
    // Taking the sample may have suspended for a while, so a stop that arrived meanwhile is
    // honoured before a loop is started.
    if (frame->cancelled()) co_return stop_on_cancel(*frame);

    if (serial_dispatch) {
        // An explicit request for serial dispatch that cannot be met ends the run with an error;
        // it does not fall back to the FPGA path.
        if (!frame->serial || frame->passthrough) {
            co_return brovand_common::fail(
                "BROVA_AM2_SERIAL_WORK_DISPATCH=1 but the post-init serial backend is unavailable");
        }
        // The run's frame outlives the awaited loop, so the loop borrows the
        // launch record through a pointer that owns nothing.
        const std::shared_ptr<HybridLaunch> launch(std::shared_ptr<void>{}, &frame->launch);
        std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> second;
        std::uint8_t second_pic = 0;
        if (env_flag("BROVA_AM2_DUAL_CHAIN_TTYS3")) {
            const std::string second_uart = second_chain_uart_path();
            // One UART cannot serve as two chains, so an identical path is reported and the run
            // continues with the first chain alone.
            if (second_uart == frame->chain_uart_device) {
                run_events::brova_am2_dual_chain_ttys3_1_but_configured_second(second_uart, frame->chain_uart_device);
            } else {
                // An unknown path gives no address but does not stop the attempt: the chain is
                // still brought up, and the result is judged together with the address below.
                auto pic_b = dspic_address_for_uart(second_uart);
                run_events::brova_am2_dual_chain_ttys3_1_attempting_second_bm1362(
                    second_uart, frame->chain_uart_device,
                    pic_b ? std::optional<std::uint8_t>(*pic_b) : std::nullopt);
                auto b = init_asic_chain(frame->env(), second_uart, frame->expected_chips, frame->frequency_mhz,
                                         config.mining.am2_pll_ramp, frame->stop_check());
                // Bring-up is given the stop check and may return early because of it. Asking the
                // token here keeps a stop from being reported as a failed second chain.
                if (frame->cancelled()) co_return stop_on_cancel(*frame);
                // The second chain counts only with both a working chain and a controller address.
                // Lacking either, `second` stays empty and the single-chain loop below is used.
                if (b && pic_b) {
                    run_events::dual_chain_second_chain_enumerated_routing_work_both_chains(second_uart,
                                                                                            b->chips);
                    second = std::move(b->chain);
                    second_pic = *pic_b;
                } else {
                    // Names the part that failed: the address error if the chain itself came up,
                    // otherwise the chain's own error.
                    run_events::dual_chain_second_chain_bring_up_failed_falling_back(
                        second_uart, b ? pic_b.error().message() : b.error().message());
                }
            }
        }
        run_events::brova_am2_serial_work_dispatch_1_routing_work_via();
        if (second) {
            // Hands the job receiver, the share sender, the supervisor and both chains over to the
            // loop, so the frame's thermal and serial members must not be used again on this path.
            // Counters and telemetry remain shared, because the event task keeps writing to them.
            DualChainDispatchInputs dual_in{.dspic = frame->i2c,
                                            .thermal = std::move(frame->thermal),
                                            .supervision_interval_ms = thermal_period_ms(*frame),
                                            .launch = launch,
                                            .jobs = std::move(job_rx),
                                            .shares = std::move(share_tx),
                                            .supervision_ticks = frame->liveness,
                                            .counters = counters,
                                            .telemetry = telemetry,
                                            .chain_a = std::move(frame->serial),
                                            .chain_b = std::move(second),
                                            .chip_count = frame->expected_chips,
                                            .dspic_addr_a = frame->selected_pic_addr,
                                            .dspic_addr_b = second_pic,
                                            .dspic_fw_known = frame->pic_identified,
                                            .dspic_fw = frame->pic_fw};
            Task<Status> dual = run_dual_chain_serial_work_dispatch(std::move(dual_in));
            Status done = co_await std::move(dual);
            // Shown whether the loop ended well or not, before its result is passed on.
            show_final_share_counts(frame->launch, *counters);
            co_return done;
        }
        SerialDispatchInputs single_in{.launch = launch,
                                       .chain = std::move(frame->serial),
                                       .jobs = std::move(job_rx),
                                       .shares = std::move(share_tx)};
        single_in.dspic = frame->i2c;
        // Left unset when the controller was not identified, so the loop can tell an unknown
        // version from a real one.
        if (frame->pic_identified) single_in.dspic_fw = frame->pic_fw;
        single_in.dspic_addr = frame->selected_pic_addr;
        single_in.chip_count = frame->expected_chips;
        single_in.thermal = std::move(frame->thermal);
        single_in.supervision_interval_ms = thermal_period_ms(*frame);
        single_in.supervision_ticks = frame->liveness;
        single_in.counters = counters;
        single_in.telemetry = telemetry;
        Task<Status> single = run_serial_work_dispatch(std::move(single_in));
        Status done = co_await std::move(single);
        show_final_share_counts(frame->launch, *counters);
        co_return done;
    }

    run_events::mining_active_bm1362_chips_fpga_chain_0x_phys_idx(
        frame->expected_chips, frame->fpga_chain_id, static_cast<std::uint32_t>(frame->fpga_chain_base), frame->phys_idx);
    // Done on the FPGA path only, once the serial branch has been ruled out and before the loop
    // starts.
    select_voltage_controller(frame->fpga_chain_id, frame->expected_chips);
    Task<Status> looping = fpga_run_loop(frame, std::move(job_rx), std::move(share_tx), counters, telemetry);
    Status done = co_await std::move(looping);
    show_final_share_counts(frame->launch, *counters);
    co_return done;
}

}  // namespace

Task<Status> mine(RunFrame* frame) {
    // The watchdog kicker and the pool side end with the mining, before the
    // run reports how it ended.
    TaskScope tasks(co_await boost::asio::this_coro::executor);
    // The mining borrows the scope through a pointer, so the scope is declared first and is
    // stopped only after this await has finished.
    Task<Status> mining = mine_with(frame, &tasks);
    Status mined = co_await std::move(mining);
    // However the mining ended (a refused thermal proof returns before any
    // loop cancels anything), the kicker ends on the run's token and closes
    // the watchdog: one torn down uncancelled leaves it armed, and a unit
    // parked in management-only would then reboot.
    frame->launch.cancel.cancel();
    (void)co_await brovand_common::clock::stop_scope(&tasks);
    // The result was kept aside while the helper tasks were stopped, so the caller gets it with
    // the watchdog kicker and the pool side already ended.
    co_return mined;
}

}  // namespace brovand::s19j_hybrid_mining::detail

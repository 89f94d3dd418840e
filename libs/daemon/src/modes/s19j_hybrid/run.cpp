// The hybrid run entry: preconditions, the fixed phase order, and the drop
// path every return goes through.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brovand::s19j_hybrid_mining {

namespace detail {

namespace blog = brovand_common::log;
namespace bpt = brovand_api::boot_phase_tracker;

RunFrame::RunFrame(HybridLaunch launch_in) : launch(std::move(launch_in)) {
    if (!launch.hw.clock) launch.hw.clock = brovand_hal::real_hw_clock();
    origin = launch.hw.clock->now();
}

RunFrame::~RunFrame() {
    // Nothing of the run may keep feeding a watchdog or hold the rail on
    // after this: the threads stop on the token and are joined here, so the
    // last reference of the PSU session is the frame's own.
    launch.cancel.cancel();
    pic_heartbeat.reset();
    psu_heartbeat.reset();
    serial.reset();
    fpga.reset();
    bypass_gate.reset();
    psu.reset();
    guard.release();
}

std::uint64_t RunFrame::t_ms() const {
    const auto since = hw_clock()->now() - origin;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool RunFrame::pause(std::chrono::milliseconds length) const {
    using namespace std::chrono;
    const auto until = hw_clock()->now() + length;
    while (!cancelled()) {
        const auto now = hw_clock()->now();
        if (now >= until) return true;
        hw_clock()->sleep(std::min<milliseconds>(duration_cast<milliseconds>(until - now), seconds(1)));
    }
    return false;
}

bool RunFrame::settle(std::chrono::milliseconds length) const {
    constexpr std::chrono::milliseconds PIECE{500};
    for (auto left = length; left.count() > 0; left -= std::min(left, PIECE)) {
        if (cancelled()) return false;
        hw_clock()->sleep(std::min(left, PIECE));
    }
    return !cancelled();
}

std::optional<std::string> heartbeat_failure(const RunFrame& frame) {
    if (frame.pic_heartbeat) {
        if (auto text = frame.pic_heartbeat->error()) return text;
    }
    return std::nullopt;
}

Status stop_on_cancel(RunFrame& frame) {
    BROVAND_INFO(TARGET, "Shutdown requested", blog::field("t_ms", frame.t_ms()));
    // The heartbeat's text is read before the teardown joins the thread.
    const std::optional<std::string> failed = heartbeat_failure(frame);
    graceful_teardown(frame);
    if (failed) return std::unexpected(Error(*failed));
    return Status{};
}

namespace {

// The bring-up steps wait on the hardware clock (settle times, rail ramps,
// chip resets) for up to seconds each: they run on the blocking pool, so
// that the worker threads stay free for the API, the heartbeats' watchers and
// the rest of the run's tasks meanwhile. The steps run one after another, so
// the frame is never used by two threads at once.
template <class F>
Task<Status> blocking_step(F step) {
    auto ran = co_await brovand_common::runtime::run_blocking(std::move(step));
    if (!ran) co_return std::unexpected(Error(ran.error().panic_message()).context("hybrid bring-up step panicked"));
    co_return std::move(*ran);
}

// A bring-up step's result, or the stop when the run was cancelled meanwhile.
#define HYBRID_STEP(expr)                                                 \
    do {                                                                  \
        auto step_job = [frame]() -> Status { return (expr); };           \
        Task<Status> step_task = blocking_step(std::move(step_job));      \
        Status step_status = co_await std::move(step_task);               \
        if (!step_status) co_return step_status;                          \
        if (frame->cancelled()) co_return stop_on_cancel(*frame);         \
    } while (0)
// A step that cannot fail, on the blocking pool as above; the stop is
// honoured after it too.
#define HYBRID_DO(expr)                                                   \
    do {                                                                  \
        auto step_job = [frame]() -> Status {                             \
            expr;                                                         \
            return Status{};                                              \
        };                                                                \
        Task<Status> step_task = blocking_step(std::move(step_job));      \
        Status step_status = co_await std::move(step_task);               \
        if (!step_status) co_return step_status;                          \
        if (frame->cancelled()) co_return stop_on_cancel(*frame);         \
    } while (0)
#define HYBRID_CHECK_CANCEL()                                        \
    do {                                                             \
        if (frame->cancelled()) co_return stop_on_cancel(*frame);    \
    } while (0)

Task<Status> run_frame(RunFrame* frame) {
    BROVAND_INFO(TARGET, "=== S19J PRO HYBRID MINING (Serial init + FPGA work, APW121215a PSU) ===");
    frame->origin = frame->hw_clock()->now();
    BROVAND_INFO(TARGET, "[T+0] cold-boot origin armed (s19j hybrid path)", blog::field("t_ms", std::uint64_t{0}));

    if (env_flag("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE")) {
        Status gates = proof_run_gates(*frame);
        if (!gates) co_return gates;
    }
    unbind_chain1_work_tx_uart(*frame);
    {
        Status planned = apply_chain_plan(*frame);
        if (!planned) co_return planned;
    }
    frame->expected_chips = frame->config().mining.serial_chip_count.value_or(126);
    frame->frequency_mhz = frame->config().mining.frequency_mhz;
    frame->passthrough = frame->config().mining.passthrough;

    if (!frame->passthrough) {
        if (bosminer_running(frame->env().root)) {
            co_return brovand_common::fail(
                "refusing native S19j hybrid takeover while bosminer is still running; run "
                "/tmp/xil_prepare_brovaos_quiet.sh first and verify the fan guard is active before launching "
                "brovand");
        }
        install_hard_stop_context(frame->env().root, frame->config());
        RunScopeGuard::Seams seams;
        seams.root = frame->env().root;
        seams.clock = frame->hw_clock();
        seams.pause = hw_pause(frame->env());
        seams.power_cut = frame->launch.power_cut;
        frame->guard = RunScopeGuard::armed(std::move(seams), frame->config());
    }
    // From here on, every return passes the guard.
    {
        Status parsed = parse_fpga_chain_params(*frame);
        if (!parsed) co_return parsed;
    }
    HYBRID_CHECK_CANCEL();
    early_glitch_monitor_init(*frame);

    if (frame->passthrough) {
        bringup_events::passthrough_mode_skipping_phase_0_psu_bring_up_bosminer();
        frame->active_mask = ALL_DSPIC_SLOTS;
    } else {
        HYBRID_STEP(start_am2_i2c_service(*frame));
        frame->active_mask = ALL_DSPIC_SLOTS;
        HYBRID_STEP(phase0_psu_bring_up(*frame));
        if (frame->heartbeat_pause_due) {
            // The supply is on: a stop ends the pause at once.
            auto pause = frame->launch.clock->sleep(std::chrono::seconds(5));
            auto stop = frame->launch.cancel.cancelled();
            (void)co_await brovand_common::runtime::select(std::move(stop), std::move(pause));
            HYBRID_CHECK_CANCEL();
        }
    }
    if (env_flag("BROVA_AM2_DIAG_STOP_AFTER_PSU")) {
        co_return std::unexpected(diagnostic_stop(*frame, DiagStop::AfterPsu));
    }
    if (!frame->passthrough) {
        Task<void> grace = post_eeprom_dspic_grace(frame);
        co_await std::move(grace);
        HYBRID_CHECK_CANCEL();
        HYBRID_STEP(energize_step(*frame));
        HYBRID_STEP(early_fan_gate(*frame));
    }
    HYBRID_STEP(select_route(*frame));
    if (!frame->passthrough) arm_guard_full(*frame);

    if (frame->passthrough) {
        bringup_events::passthrough_skipping_phase_1_7_bosminer_owns_pic_chain();
        HYBRID_DO(start_passthrough_serial_probe(*frame));
    } else {
        HYBRID_STEP(phase1_pic_init(*frame));
        HYBRID_STEP(assert_deferred_rail(*frame));
        HYBRID_STEP(reset_sequencing(*frame));
        HYBRID_STEP(fans_ok_gate(*frame));
        HYBRID_STEP(chip_rail_energize(*frame));
        HYBRID_DO(verify_chip_rail(*frame));
        HYBRID_CHECK_CANCEL();
        if (env_flag("BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE")) {
            co_return std::unexpected(diagnostic_stop(*frame, DiagStop::AfterDspicEnable));
        }
        HYBRID_STEP(start_pic_heartbeat(*frame));
        HYBRID_DO(post_enable_settle(*frame));
        HYBRID_CHECK_CANCEL();
        HYBRID_DO(pre_gate_glitch_mirror(*frame));
        HYBRID_STEP(chain_uart_gates(*frame));
        HYBRID_STEP(chain_initialisation(*frame));
        if (env_flag("BROVA_AM2_DIAG_STOP_AFTER_BM1362_ENUM")) {
            co_return std::unexpected(diagnostic_stop(*frame, DiagStop::AfterBm1362Enum));
        }
        HYBRID_DO(open_core_ramp_down(*frame));
        HYBRID_DO(steady_fan_cap(*frame));
        HYBRID_CHECK_CANCEL();
    }

    // The chains answer: what is left is the FPGA work path.
    brovand::daemon::record_boot_milestone(frame->launch.boot, bpt::BootPhase::ChainsEnumerated,
                                           frame->launch.clock.get());
    brovand::daemon::enter_boot_phase(frame->launch.boot, brovand_api_types::GenericBootState::Starting,
                                      frame->launch.clock.get());
    HYBRID_STEP(open_fpga_chain(*frame));
    HYBRID_DO(program_fpga_chain(*frame));
    HYBRID_DO(reset_work_fifos(*frame));
    HYBRID_DO(phase9_glitch_mirror(*frame));
    HYBRID_STEP(check_pic_heartbeat(*frame));

    brovand::daemon::record_boot_milestone(frame->launch.boot, bpt::BootPhase::FirstWorkDispatch,
                                           frame->launch.clock.get());
    brovand::daemon::enter_boot_phase(frame->launch.boot, brovand_api_types::GenericBootState::Mining,
                                      frame->launch.clock.get());
    Task<Status> mining = mine(frame);
    Status mined = co_await std::move(mining);
    co_return mined;
}

#undef HYBRID_STEP
#undef HYBRID_DO
#undef HYBRID_CHECK_CANCEL

}  // namespace

}  // namespace detail

brovand_common::runtime::Task<brovand_common::Status> run(HybridLaunch launch) {
    // The frame lives in this coroutine: dropping the suspended run drops it
    // too, and its destructor is the drop path.
    auto frame = std::make_unique<detail::RunFrame>(std::move(launch));
    brovand_common::runtime::Task<brovand_common::Status> running = detail::run_frame(frame.get());
    brovand_common::Status result = co_await std::move(running);
    frame.reset();
    co_return result;
}

}  // namespace brovand::s19j_hybrid_mining

#include <brovand/modes/default/bringup_supervision.hpp>

#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_thermal/controller.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace bpt = brovand_api::boot_phase_tracker;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::string_view BOOT_TARGET = "boot";

// Where a deadline goes whose addition would overflow the clock.
constexpr std::chrono::hours FAR_DEADLINE{24 * 365 * 30};

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    text = brovand_common::text::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

brovand_common::clock::Instant deadline_after(brovand_common::clock::Instant now, std::chrono::seconds limit) {
    using Rep = brovand_common::clock::Duration::rep;
    const Rep now_ns = now.time_since_epoch().count();
    const Rep room_s = (std::numeric_limits<Rep>::max() - now_ns) / 1'000'000'000;
    if (limit.count() < 0 || limit.count() >= room_s) return now + FAR_DEADLINE;
    return now + limit;
}

void record(bpt::BootPhaseTracker& tracker, bpt::BootPhase phase, const brovand_common::clock::Clock& clock) {
    bpt::record_phase(tracker, phase, clock.wall_now());
}

Task<BringUpOutcome> run_board(std::shared_ptr<BoardBringUp> board, std::shared_ptr<DaemonContext> context) {
    Task<BringUpOutcome> bringing_up = board->bring_up(std::move(context));
    co_return co_await std::move(bringing_up);
}

}  // namespace

std::chrono::seconds init_timeout_for(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_INIT_TIMEOUT;
    const std::optional<std::uint64_t> secs = parse_u64(*value);
    if (!secs || *secs == 0) return DEFAULT_INIT_TIMEOUT;
    if (*secs < static_cast<std::uint64_t>(MIN_INIT_TIMEOUT.count())) return MIN_INIT_TIMEOUT;
    constexpr auto max_rep = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*secs, max_rep)));
}

std::chrono::seconds init_timeout() { return init_timeout_for(brovand_common::env::var(INIT_TIMEOUT_ENV)); }

std::string init_timeout_error(std::chrono::seconds limit) {
    return "hardware bring-up (init) did not complete within " + std::to_string(limit.count()) +
           "s — the cold-boot path is wedged (PIC/AXI-IIC/chip-UART timeout, PSU fault, or no hash boards). "
           "Aborting bring-up so the management plane recovers.";
}

Task<BringUpVerdict> supervise_bring_up(std::shared_ptr<DaemonContext> context,
                                        std::shared_ptr<bpt::BootPhaseTracker> boot_phases) {
    brovand_common::clock::Clock& clock = *context->seams.clock;

    record(*boot_phases, bpt::BootPhase::ServicesStart, clock);
    BROVAND_INFO(BOOT_TARGET, "BROVA_OS boot phase: services start (brovand run() entered)",
                 blog::text("phase", bpt::phase_variant_name(bpt::BootPhase::ServicesStart)));
    BROVAND_INFO(TARGET, "=== HARDWARE INITIALIZATION ===");
    BROVAND_INFO(TARGET,
                 "Starting 7-phase init sequence: detect boards, wake voltage controllers, open FPGA registers, "
                 "enumerate ASIC chips");

    const std::chrono::seconds limit = init_timeout();
    const brovand_common::clock::Instant deadline = deadline_after(clock.now(), limit);

    // Losing the race cancels bring-up at the wait it is in; whatever it
    // started is either owned by its frame or registered in the context.
    Task<BringUpOutcome> bringing_up = run_board(board_bring_up_of(*context), context);
    Task<std::expected<BringUpOutcome, brovand_common::clock::Elapsed>> limited =
        brovand_common::clock::timeout_at(clock, deadline, std::move(bringing_up));
    // A stop wins over both: an operator who stops a unit must not see it
    // switch anything on afterwards.
    auto first = co_await brovand_common::runtime::select(context->shutdown.cancelled(), std::move(limited));
    if (first.index() == 0 || context->shutdown.is_cancelled()) {
        BROVAND_WARN(TARGET, "Stop requested during hardware bring-up — bring-up abandoned, powering the hash boards down");
        Task<brovand_common::Status> stopping = graceful_shutdown(context);
        brovand_common::Status stopped = co_await std::move(stopping);
        if (!stopped) {
            BROVAND_ERROR(TARGET, "graceful teardown after a stop during bring-up errored",
                          blog::display("teardown_error", stopped.error().display_chain()));
        }
        co_return BringUpVerdict::Stopped;
    }
    std::expected<BringUpOutcome, brovand_common::clock::Elapsed> raced = std::move(std::get<1>(first));

    BringUpOutcome outcome =
        raced ? std::move(*raced) : BringUpOutcome(std::unexpected(brovand_common::Error(init_timeout_error(limit))));

    if (outcome) {
        record(*boot_phases, bpt::BootPhase::ChainsEnumerated, clock);
        BROVAND_INFO(BOOT_TARGET, "BROVA_OS boot phase: chains enumerated (init() complete)",
                     blog::text("phase", bpt::phase_variant_name(bpt::BootPhase::ChainsEnumerated)),
                     blog::field("chains_alive", static_cast<std::uint64_t>(context->chains_alive())));
        BROVAND_INFO(TARGET, "=== ALL SYSTEMS GO ===");
        record(*boot_phases, bpt::BootPhase::FirstWorkDispatch, clock);
        BROVAND_INFO(BOOT_TARGET, "BROVA_OS boot phase: first work dispatch (mining pipeline starting)",
                     blog::text("phase", bpt::phase_variant_name(bpt::BootPhase::FirstWorkDispatch)));
        BROVAND_INFO(TARGET, "Hardware init complete — starting mining pipeline, thermal control, and API servers");
        co_return BringUpVerdict::Initialised;
    }

    BROVAND_ERROR(TARGET,
                  "HARDWARE BRING-UP FAILED — running graceful hardware-safe-off teardown, then falling back to "
                  "MANAGEMENT-ONLY (API/dashboard stay reachable; mining disabled until the operator acts). The "
                  "daemon will NOT hang and will NOT crash on a failed bring-up.",
                  blog::text("error", outcome.error().message()),
                  blog::field("timeout_s", static_cast<std::uint64_t>(limit.count())));
    context->bringup_failure = fmt::format("HARDWARE BRING-UP FAILED — {}", outcome.error().display_chain());
    Task<brovand_common::Status> tearing_down = graceful_shutdown(context);
    brovand_common::Status torn_down = co_await std::move(tearing_down);
    if (!torn_down) {
        BROVAND_ERROR(TARGET,
                      "graceful teardown after bring-up failure also errored — the PIC/dsPIC heartbeat watchdog "
                      "(~5-64s) remains the hardware safety net",
                      blog::display("teardown_error", torn_down.error().display_chain()));
    }
    // Boards kept off for their temperature (or for fans that did not turn)
    // get the fans of a thermal stop, not the idle duty.
    if (context->energise_refusal && context->fan_controller) {
        const bool off = context->last_power_down.load() != PowerDownOutcome::Unconfirmed;
        const std::uint8_t duty = brovand_thermal::fan_duty_after_power_down(off, context->config.thermal.fan_max_pwm);
        context->fan_controller->set_pwm(duty);
        BROVAND_WARN(TARGET, "Hash boards kept off before their rails went on: fans commanded to {}% as after a thermal stop",
                     duty, blog::field("fan_pwm", duty), blog::field("boards_confirmed_off", off));
    }
    // The unit does not mine: whoever watches the webhook hears why, as in
    // the other modes. The runtime's own queue is never started on this
    // path; this one closes with the block, and its task posts this alert and
    // keeps re-reading [webhook] until the shutdown.
    {
        brovand_common::runtime::TaskScope& scope = context->tasks(co_await boost::asio::this_coro::executor);
        const AlertSender alerts = start_run_alerts(scope, *context);
        (void)alerts.try_send(alert::MiningStopped{outcome.error().display_chain()});
    }
    record(*boot_phases, bpt::BootPhase::ServicesStart, clock);
    co_return BringUpVerdict::Failed;
}

}  // namespace brovand::daemon

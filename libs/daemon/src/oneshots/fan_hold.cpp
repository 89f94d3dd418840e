#include <brovand/oneshots/fan_hold.hpp>

#include <memory>
#include <ostream>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include "fan_oneshots_internal.hpp"

namespace blog = brovand_common::log;
namespace rt = brovand_common::runtime;
using brovand_hal::fan::FanVariant;

namespace brovand::main {

namespace {

constexpr std::string_view TARGET = "brovand::main";
constexpr auto REASSERT_PERIOD = std::chrono::seconds(5);

enum class Wake { Tick, Interrupt, Terminate };

rt::Task<Wake> tick_of(brovand_common::clock::Interval* interval) {
    (void)co_await interval->tick();
    co_return Wake::Tick;
}

rt::Task<Wake> signal_of(rt::SignalStream* stream, Wake wake) {
    co_await stream->recv();
    co_return wake;
}

rt::Task<Wake> next_wake(brovand_common::clock::Interval* interval, rt::SignalStream* sigint,
                         rt::SignalStream* sigterm) {
    if (sigint != nullptr && sigterm != nullptr) {
        auto r = co_await rt::select(tick_of(interval), signal_of(sigint, Wake::Interrupt),
                                     signal_of(sigterm, Wake::Terminate));
        co_return std::visit([](Wake w) { return w; }, r);
    }
    rt::SignalStream* one = sigint != nullptr ? sigint : sigterm;
    if (one != nullptr) {
        const Wake which = sigint != nullptr ? Wake::Interrupt : Wake::Terminate;
        auto r = co_await rt::select(tick_of(interval), signal_of(one, which));
        co_return std::visit([](Wake w) { return w; }, r);
    }
    co_return co_await tick_of(interval);
}

}  // namespace

void reassert_held_fan_pwm(const brovand_common::fs::Root& root, std::uint8_t duty, bool is_am2) {
    if (is_am2) {
        BROVAND_DEBUG(TARGET, "brovand --hold-fan: re-asserting AM2 fan PWM (C52 + idle re-clamp)",
                      blog::field("pwm", duty));
        s19j_hybrid_mining::park_fans_low_idle(root, duty, duty, "--hold-fan periodic custodian re-assert (am2)");
        return;
    }
    const auto found = brovand_hal::fan::find_fan_control_uio(root);
    if (!found) {
        BROVAND_DEBUG(TARGET, "brovand --hold-fan: re-assert found no fan-control UIO (non-AM2) — custodian continues",
                      blog::field("pwm", duty));
        return;
    }
    auto controller = brovand_hal::fan::FanController::open_with_variant(root, found->uio,
                                                                         found->variant == FanVariant::Am2Uio16);
    if (!controller) {
        BROVAND_DEBUG(TARGET, "brovand --hold-fan: re-assert open failed (non-AM2) — custodian continues",
                      blog::field("pwm", duty), blog::field("uio", found->uio),
                      blog::text("error", controller.error().to_string()));
        return;
    }
    controller->set_pwm(duty);
    BROVAND_DEBUG(TARGET, "brovand --hold-fan: re-asserted fan PWM (non-AM2)", blog::field("pwm", duty),
                  blog::field("uio", found->uio));
}

rt::Task<int> cmd_hold_fan(OneShotIo io, std::optional<std::string> requested, bool allow_loud,
                           brovand_common::clock::Clock* clock, rt::SignalSource* signals) {
    std::ostream& err = *io.err;
    if (!requested) {
        err << "brovand --hold-fan: missing PWM argument (usage: --hold-fan <0-100> [--allow-loud])\n" << std::flush;
        co_return 2;
    }
    const auto parsed = parse_requested_pwm(*requested);
    if (!parsed) {
        err << fmt::format("brovand --hold-fan: invalid PWM '{}' — must be a non-negative integer 0-255\n", *requested)
            << std::flush;
        co_return 2;
    }
    const std::uint8_t commanded = commanded_pwm(*parsed, allow_loud);
    if (*parsed > commanded) err << detail::clamp_line("--hold-fan", *parsed, commanded, allow_loud) << std::flush;

    const auto found = brovand_hal::fan::find_fan_control_uio(io.root);
    if (!found) {
        err << "brovand --hold-fan: no 'fan-control' UIO found under /sys/class/uio — cannot hold fan PWM\n"
            << std::flush;
        co_return 1;
    }
    const bool is_am2 = found->variant == FanVariant::Am2Uio16;
    {
        auto controller = brovand_hal::fan::FanController::open_with_variant(io.root, found->uio, is_am2);
        if (!controller) {
            err << fmt::format("brovand --hold-fan: failed to open fan-control uio{} ({}): {}\n", found->uio,
                               brovand_hal::fan::variant_name(found->variant), controller.error().to_string())
                << std::flush;
            co_return 1;
        }
        controller->set_pwm(commanded);
        (void)print_fan_snapshot(*io.out, "--hold-fan (initial park)", found->uio, found->variant, *controller,
                                 commanded, false);
        // The custodian owns no controller between ticks.
    }
    BROVAND_INFO(TARGET,
                 "brovand --hold-fan: persistent fan custodian started — parked PWM and will re-assert it every ~5 s "
                 "until SIGTERM (prevents the AM2 board fan-controller revert to full speed)",
                 blog::field("pwm", commanded), blog::field("uio", found->uio),
                 blog::display("variant", brovand_hal::fan::variant_name(found->variant)),
                 blog::field("is_am2", is_am2), blog::field("allow_loud", allow_loud));

    auto interval = brovand_common::clock::interval(*clock, REASSERT_PERIOD);
    std::unique_ptr<rt::SignalStream> sigterm;
    if (auto listened = signals->listen(rt::Signal::Terminate)) {
        sigterm = std::move(*listened);
    } else {
        err << fmt::format("brovand --hold-fan: failed to register SIGTERM handler: {} — holding via SIGINT only\n",
                           listened.error().message())
            << std::flush;
    }
    std::unique_ptr<rt::SignalStream> sigint;
    if (auto listened = signals->listen(rt::Signal::Interrupt)) sigint = std::move(*listened);

    while (true) {
        const Wake wake = co_await next_wake(&interval, sigint.get(), sigterm.get());
        if (wake == Wake::Tick) {
            reassert_held_fan_pwm(io.root, commanded, is_am2);
            continue;
        }
        if (wake == Wake::Interrupt) {
            BROVAND_INFO(TARGET, "brovand --hold-fan: received SIGINT, releasing fan custodian (clean exit)");
        } else {
            BROVAND_INFO(TARGET, "brovand --hold-fan: received SIGTERM, releasing fan custodian (clean exit)");
        }
        co_return 0;
    }
}

}  // namespace brovand::main

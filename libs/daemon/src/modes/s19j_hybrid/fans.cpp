/*
 * Commands the AM2 unit's fans when mining stops and judges whether they have stalled. The
 * commanding functions follow one path: open the controller through its UIO device, refuse a
 * layout that is not AM2, write one PWM, then read PWM and fan speed back for the log. A failed
 * open is logged and leaves the fans as they were, since these functions report no error to their
 * caller. The stall check goes another way: it reads the block without the usual controller open
 * and keeps its count of bad samples in the supervisor passed to it.
 */
#include <brovand/modes/s19j_hybrid/fans.hpp>

#include <algorithm>
#include <cmath>

#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/uio.hpp>

namespace blog = brovand_common::log;
namespace fan = brovand_hal::fan;

namespace brovand::s19j_hybrid_mining {

namespace {

// What the PWM registers hold after a command (low 7 bits) and the fastest
// fan: the evidence logged beside the command.
struct FanReadback {
    fan::FanController::CommandedPwm pwm;
    // Zero means no fan reported any rotation, the value the stall check builds on.
    std::uint32_t max_rpm = 0;
    // The highest channel counts, so one driven channel is enough for the fans to be regarded as
    // commanded to turn.
    [[nodiscard]] std::uint8_t commanded() const { return pwm.highest(); }
};

FanReadback read_back(const fan::FanController& controller) {
    return {controller.commanded_pwm(), brovand::modes::max_fan_rpm(controller)};
}

// Reads straight after the write, so the PWM confirms the command while the RPM may still show the
// speed from before it.
FanReadback command(const fan::FanController& controller, std::uint8_t pwm) {
    controller.set_pwm(pwm);
    return read_back(controller);
}

}  // namespace

// Gives nullopt both when the device cannot be opened and when it opens with another layout. The
// cause is logged here; callers add only what the failure means for them.
std::optional<fan::FanController> open_am2_fan_controller(const brovand_common::fs::Root& root,
                                                          std::string_view reason) {
    auto opened = fan::FanController::open(root);
    if (!opened) {
        BROVAND_WARN(TARGET, "AM2 fan helper could not discover/open fan-control UIO", blog::text("reason", reason),
                     blog::text("error", opened.error().to_string()));
        return std::nullopt;
    }
    if (opened->second.variant != fan::FanVariant::Am2Uio16) {
        BROVAND_WARN(TARGET, "AM2 fan helper found non-AM2 fan-control layout", blog::text("reason", reason),
                     blog::field("uio", opened->first.uio),
                     blog::display("variant", fan::variant_name(opened->second.variant)));
        return std::nullopt;
    }
    return std::move(opened->second);
}

// Opens for reading only and logs nothing: when the open fails the caller gets a default FanState.
brovand_api::FanState read_am2_fan_state(const brovand_common::fs::Root& root) {
    const auto opened = brovand_hal::fan::FanController::open_for_reading(root);
    if (!opened) return {};
    return brovand::daemon::read_fan_state(&opened->second);
}

void park_fans_low_idle(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                        std::string_view reason) {
    // The lowest limit wins: with idle_pwm 40 and max_pwm 25 the fans get 25 at most, and
    // PARK_PWM_CAP can lower that further.
    const std::uint8_t pwm = std::min({idle_pwm, max_pwm, PARK_PWM_CAP});
    auto controller = open_am2_fan_controller(root, reason);
    if (!controller) {
        BROVAND_WARN(TARGET,
                     "AM2 low-idle: could not open fan controller — fans left at current state (PIC/PSU watchdog + "
                     "hard-stop guard remain the safety nets; park continues)",
                     blog::field("pwm", pwm), blog::text("reason", reason));
        return;
    }
    const FanReadback r = command(*controller, pwm);
    BROVAND_INFO(TARGET,
                 "AM2 low-idle: parked non-mining unit fans commanded to idle PWM (uio16 mmap; RPM is separate proof)",
                 blog::field("pwm", pwm), blog::field("uio", controller->uio.number()),
                 blog::field("commanded_pwm", r.commanded()), blog::field("commanded_pwm0", r.pwm.pwm0),
                 blog::field("commanded_pwm1", r.pwm.pwm1), blog::field("max_rpm", r.max_rpm),
                 blog::field("idle_pwm", idle_pwm), blog::field("fan_max_pwm", max_pwm),
                 blog::text("reason", reason));
}

void cap_fans_after_hard_stop(const brovand_common::fs::Root& root, std::uint8_t cap_pwm, std::string_view reason) {
    // The result is written as the new speed, not just enforced as a ceiling, so fans running
    // slower than this are raised to it.
    const std::uint8_t pwm = std::min(cap_pwm, PARK_PWM_CAP);
    auto controller = open_am2_fan_controller(root, reason);
    if (!controller) {
        BROVAND_WARN(TARGET, "AM2 home hard-stop could not open fan controller", blog::field("pwm", pwm),
                     blog::text("reason", reason));
        return;
    }
    const FanReadback r = command(*controller, pwm);
    BROVAND_INFO(TARGET, "AM2 home hard-stop commanded fan PWM to configured cap", blog::field("pwm", pwm),
                 blog::field("uio", controller->uio.number()), blog::field("commanded_pwm", r.commanded()),
                 blog::field("commanded_pwm0", r.pwm.pwm0), blog::field("commanded_pwm1", r.pwm.pwm1),
                 blog::field("max_rpm", r.max_rpm), blog::text("reason", reason));
}

// PARK_PWM_CAP is not applied here: a board that may still be powered needs the airflow, so
// max_pwm alone sets the speed.
void hold_fans_at_max(const brovand_common::fs::Root& root, std::uint8_t max_pwm, std::string_view reason) {
    auto controller = open_am2_fan_controller(root, reason);
    if (!controller) {
        BROVAND_WARN(TARGET, "AM2 stop with a rail not confirmed off could not open fan controller",
                     blog::field("pwm", max_pwm), blog::text("reason", reason));
        return;
    }
    const FanReadback r = command(*controller, max_pwm);
    BROVAND_WARN(TARGET,
                 "AM2 stop: a hash-board rail was not confirmed off — fans held at fan_max_pwm instead of idle (the "
                 "board may stay powered until its voltage controller's own watchdog acts)",
                 blog::field("pwm", max_pwm), blog::field("uio", controller->uio.number()),
                 blog::field("commanded_pwm", r.commanded()), blog::field("max_rpm", r.max_rpm),
                 blog::text("reason", reason));
}

// Low fans require confirmed rails. Pass rails_confirmed_off as false whenever the state of a rail
// is unknown, or a powered board could be left with idle airflow.
void park_fans_after_stop(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                          bool rails_confirmed_off, std::string_view reason) {
    if (rails_confirmed_off) {
        park_fans_low_idle(root, idle_pwm, max_pwm, reason);
    } else {
        hold_fans_at_max(root, max_pwm, reason);
    }
}

bool check_fan_stall(const brovand_common::fs::Root& root, Am2ThermalSupervisor& supervisor, float temp_c) {
    const auto found = fan::find_fan_control_uio(root);
    if (!found) {
        // An unreadable controller is no evidence of a stall, so the run of bad samples starts
        // over.
        supervisor.fan_stall_count = 0;
        return false;
    }
    auto device = brovand_hal::uio::UioDevice::open(root, found->uio);
    if (!device) {
        supervisor.fan_stall_count = 0;
        return false;
    }
    // Read as an am2 block as it is, without the C52 switch or the front-fan
    // surface an open of the controller would apply.
    fan::FanController controller{.c52_mode = std::nullopt,
                                  .uio = std::move(*device),
                                  .front_fan = std::nullopt,
                                  .front_fan_pwm_offset = 0,
                                  .variant = fan::FanVariant::Am2Uio16,
                                  .max_duty = 100};
    const FanReadback r = read_back(controller);
    // A sample is bad only if the unit is hot and no fan turns although PWM is commanded; at PWM
    // 0, standing fans are expected. The isfinite test keeps out an infinite reading, which would
    // pass the comparison.
    const bool stall_sample = r.max_rpm == 0 && r.commanded() != 0 && std::isfinite(temp_c) &&
                              temp_c >= supervisor.hot_temp_c;
    if (stall_sample) {
        // Holding at 255 keeps a long stall from wrapping the count to 0, which would withdraw the
        // verdict.
        if (supervisor.fan_stall_count < 255) ++supervisor.fan_stall_count;
    } else {
        supervisor.fan_stall_count = 0;
    }
    // True from the third bad sample in a row: counts 1 and 2 give false, 3 gives true, and one
    // good sample returns the count to 0.
    return supervisor.fan_stall_count > 2;
}

}  // namespace brovand::s19j_hybrid_mining

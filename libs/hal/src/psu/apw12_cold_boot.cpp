// Cold boots of an APW12 supply: from an unknown state to an enabled output
// at the requested voltage, watchdog armed and fed once. Teardown on failure
// is the caller's: the session's release restores PWR_CONTROL.

#include <brovand_hal/psu/apw12.hpp>

#include <cmath>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "psu/apw12_common.hpp"

namespace brovand_hal::psu {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using detail::TARGET;

namespace {

// A NaN target would become DAC 0, the highest output; refuse before
// anything is sent or the gate is touched.
HalResult<void> check_target(double volts) {
    if (std::isfinite(volts)) return {};
    return std::unexpected(HalError::other(fmt::format(
        "APW121215a cold boot refused: target voltage {} is not a finite number", text::display_f64(volts))));
}

}  // namespace

HalResult<void> Apw121215a::ensure_gate_asserted() {
    if (m_gate || !m_pwr_control_gpio) return {};
    auto gate = psu_gpio_gate::PwrControlGate::open(m_env, std::string_view(*m_pwr_control_gpio));
    if (!gate) {
        BROVAND_ERROR(TARGET, "PSU GPIO gate assert failed; aborting before any I\u00b2C write",
                      blog::text("spec", *m_pwr_control_gpio), blog::text("error", gate.error().to_string()));
        return std::unexpected(std::move(gate.error()));
    }
    m_gate = std::make_unique<psu_gpio_gate::PwrControlGate>(std::move(*gate));
    BROVAND_INFO(TARGET, "PSU GPIO gate asserted (owned by Apw121215a)", blog::field("gpio", m_gate->gpio()),
                 blog::text("spec", *m_pwr_control_gpio));
    return {};
}

namespace {
HalResult<void> stopped_before(std::string_view step) {
    BROVAND_WARN(TARGET, "PSU cold boot: stop requested — supply not switched on", blog::text("before", step));
    return std::unexpected(HalError::other(fmt::format("PSU cold boot stopped before {}", step)));
}
}  // namespace

HalResult<void> Apw121215a::cold_boot_sequence(double volts) {
    if (auto ok = check_target(volts); !ok) return ok;
    if (auto gate = ensure_gate_asserted(); !gate) return gate;
    (void)flush_buffer();

    std::optional<HalError> last_error;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto model = read_version();
        if (model) {
            BROVAND_INFO(TARGET, "PSU probe OK", blog::field("attempt", attempt),
                         blog::text("model", model->display_name()));
            last_error.reset();
            break;
        }
        BROVAND_WARN(TARGET, "PSU probe failed \u2014 retry in 100 ms", blog::field("attempt", attempt),
                     blog::text("error", model.error().to_string()));
        last_error = std::move(model.error());
        sleep_ms(100);
        (void)flush_buffer();
    }
    if (last_error) {
        BROVAND_WARN(TARGET,
                     "PSU probe exhausted 3 retries \u2014 continuing with cold-boot sequence (watchdog-disable will "
                     "verify bus reachability)",
                     blog::text("error", last_error->to_string()));
    }

    for (int step = 1; step <= 3; ++step) {
        if (m_stop_requested && m_stop_requested()) return stopped_before("the disable cycle's end");
        auto off = disable();
        if (off) {
            BROVAND_INFO(TARGET, "PSU: Disable (watchdog off)", blog::field("step", step));
        } else {
            BROVAND_WARN(TARGET, "PSU: Disable (watchdog off) failed \u2014 continuing", blog::field("step", step),
                         blog::text("error", off.error().to_string()));
        }
        sleep_ms(1000);
    }

    // The voltage is set in one step, so both ends of the "ramp" are the
    // target.
    BROVAND_INFO(TARGET, "PSU: Ramping voltage {} V -> {} V (slow)", text::fixed_f64(volts, 3),
                 text::fixed_f64(volts, 3), blog::field("target", volts));
    if (m_stop_requested && m_stop_requested()) return stopped_before("the voltage set");
    if (auto set = set_voltage(volts); !set) return set;

    sleep_ms(300);
    if (m_stop_requested && m_stop_requested()) return stopped_before("the enable");
    if (auto on = enable(); !on) return on;
    BROVAND_INFO(TARGET, "PSU: Enable (watchdog armed)");

    if (auto beat = heartbeat(); beat) {
        BROVAND_INFO(TARGET, "PSU: Heartbeat after enable");
    } else {
        BROVAND_WARN(TARGET, "PSU heartbeat immediately after enable failed \u2014 heartbeat thread will retry",
                     blog::text("error", beat.error().to_string()));
    }
    return {};
}

HalResult<void> Apw121215a::cold_boot_sequence_write_only(double volts) {
    if (auto ok = check_target(volts); !ok) return ok;
    assume_firmware(0x71, PsuModel(PsuModel::Kind::Apw121215a));
    BROVAND_WARN(TARGET, "APW write-only bootstrap active (experimental am2 path)", blog::text("fw", "0x71"),
                 blog::text("model", m_model.display_name()), blog::text("transport", m_io.name()));
    if (auto gate = ensure_gate_asserted(); !gate) return gate;
    (void)flush_buffer();

    if (detail::env_trimmed_one(ENV_CALIBRATION_PROBE_WAKE)) {
        BROVAND_INFO(TARGET,
                     "Wave-37 ENABLED: injecting bosminer-pattern Disable + 4\u00d7 ReadCalibration + 3\u00d7 Disable "
                     "wake sequence (BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE=1)");
        if (auto off = disable(); !off) return off;
        BROVAND_INFO(TARGET, "PSU: Disable (Wave-37 bosminer step 2)", blog::field("step", 2));
        sleep_ms(200);
        constexpr std::uint8_t cal_payload[] = {0x40, 0x08};
        for (int probe = 1; probe <= 4; ++probe) {
            auto sent = tx_once(APW12_READ_CALIBRATION, cal_payload);
            if (sent) {
                BROVAND_INFO(TARGET, "Wave-37: ReadCalibration write {}/4 (bosminer cold-wake pattern)", probe,
                             blog::field("probe", probe), blog::text("cmd", "0x06"),
                             blog::text("payload", "[0x40, 0x08]"));
            } else {
                BROVAND_WARN(TARGET,
                             "Wave-37: ReadCalibration write {}/4 failed at I\u00b2C layer (continuing \u2014 "
                             "write-only path tolerates this)",
                             probe, blog::field("probe", probe), blog::text("error", sent.error().to_string()));
            }
            sleep_ms(100);
        }
        for (int step = 1; step <= 3; ++step) {
            if (auto off = disable(); !off) return off;
            BROVAND_INFO(TARGET, "PSU: Disable (Wave-37 bosminer step 4, {}/3)", step, blog::field("step", step));
            sleep_ms(1000);
        }
    } else {
        for (int step = 1; step <= 3; ++step) {
            if (m_stop_requested && m_stop_requested()) return stopped_before("the disable cycle's end");
            if (auto off = disable(); !off) return off;
            BROVAND_INFO(TARGET, "PSU: Disable (watchdog off, write-only)", blog::field("step", step));
            sleep_ms(1000);
        }
    }

    if (m_stop_requested && m_stop_requested()) return stopped_before("the voltage set");
    BROVAND_INFO(TARGET, "PSU: Ramping voltage via write-only bootstrap", blog::field("target", volts));
    if (auto set = set_voltage(volts); !set) return set;

    sleep_ms(300);
    if (m_stop_requested && m_stop_requested()) return stopped_before("the enable");
    if (auto on = enable(); !on) return on;
    BROVAND_INFO(TARGET, "PSU: Enable (watchdog armed, write-only)");

    if (auto beat = heartbeat(); beat) {
        BROVAND_INFO(TARGET, "PSU: Heartbeat after enable (write-only)");
    } else {
        BROVAND_WARN(TARGET, "PSU heartbeat immediately after enable failed \u2014 heartbeat thread will retry",
                     blog::text("error", beat.error().to_string()));
    }
    return {};
}

}  // namespace brovand_hal::psu

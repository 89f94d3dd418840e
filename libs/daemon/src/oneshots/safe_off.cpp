#include <brovand/oneshots/safe_off.hpp>

#include <ostream>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/platform/zynq.hpp>

#include "fan_oneshots_internal.hpp"

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace brovand::main {

namespace {

constexpr std::string_view TARGET = "brovand::main";
constexpr std::uint32_t BEAGLEBONE_PSU_GPIO = 65;
constexpr std::uint32_t CVITEK_PSU_GPIO = 412;
constexpr std::uint8_t QUIET_IDLE_PWM = 10;

// The failure text of a cut, or nothing when the power is off.
std::optional<std::string> cut_power(const OneShotIo& io, SafeOffCut cut, std::string_view platform) {
    namespace hal = brovand_hal;
    switch (cut) {
        case SafeOffCut::Am2PwrControl: {
            if (!s19j_hybrid_mining::pwr_control_polarity_known()) {
                return std::string(
                    "brovand --safe-off: AM2 PWR_CONTROL polarity unknown or conflicting; set exactly one of "
                    "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1");
            }
            auto r = s19j_hybrid_mining::force_pwr_control_off(io.root, "907", "cli-safe-off", io.pause);
            if (!r) return fmt::format("brovand --safe-off: AM2 PWR_CONTROL cut failed: {}", r.error().message());
            return std::nullopt;
        }
        case SafeOffCut::AmlogicDisablePsu: {
            auto r = hal::platform::amlogic::AmlogicPlatform::psu_disable(io.root, io.pause);
            if (!r) return fmt::format("brovand --safe-off: amlogic disable_psu failed: {}", r.error().to_string());
            return std::nullopt;
        }
        case SafeOffCut::BeagleboneDisablePsu: {
            const std::string path = hal::gpio::attr_path(BEAGLEBONE_PSU_GPIO, "value");
            if (auto r = hal::gpio::write_existing(io.root, path, "0"); !r) {
                const auto error = hal::HalError::platform(fmt::format("write {}: {}", path, r.error().to_string()));
                return fmt::format("brovand --safe-off: beaglebone disable_psu failed: {}", error.to_string());
            }
            BROVAND_INFO("brovand_hal::platform::beaglebone", "BeagleBone PSU GPIO {} driven LOW (PSU disabled)",
                         BEAGLEBONE_PSU_GPIO);
            return std::nullopt;
        }
        case SafeOffCut::CvitekDisablePsu: {
            const std::string path = hal::gpio::attr_path(CVITEK_PSU_GPIO, "value");
            if (auto r = hal::gpio::write_existing(io.root, path, "0"); !r) {
                const auto error = hal::HalError::platform(
                    fmt::format("CV1835 GPIO {} write {}: {}", CVITEK_PSU_GPIO, 0, r.error().to_string()));
                return fmt::format("brovand --safe-off: cvitek disable_psu failed: {}", error.to_string());
            }
            BROVAND_INFO("brovand_hal::platform::cvitek", "CV1835 PSU PWR_EN driven LOW",
                         blog::text("platform", "CV1835"), blog::field("gpio", CVITEK_PSU_GPIO));
            return std::nullopt;
        }
        case SafeOffCut::ZynqDisablePsu: {
            auto r = hal::platform::zynq::ZynqPlatform::disable_psu_output_gate(io.root, io.pause);
            if (!r) {
                return fmt::format("brovand --safe-off: zynq disable_psu_output failed: {}", r.error().to_string());
            }
            return std::nullopt;
        }
        case SafeOffCut::Unknown:
            return fmt::format(
                "brovand --safe-off: unknown platform '{}' — ASIC power was NOT cut. Use the unit's power switch or "
                "its init.d safety path.",
                platform);
    }
    return std::nullopt;
}

}  // namespace

std::string_view safe_off_cut_name(SafeOffCut cut) {
    switch (cut) {
        case SafeOffCut::Am2PwrControl: return "Am2PwrControl";
        case SafeOffCut::AmlogicDisablePsu: return "AmlogicDisablePsu";
        case SafeOffCut::BeagleboneDisablePsu: return "BeagleboneDisablePsu";
        case SafeOffCut::CvitekDisablePsu: return "CvitekDisablePsu";
        case SafeOffCut::ZynqDisablePsu: return "ZynqDisablePsu";
        case SafeOffCut::Unknown: return "Unknown";
    }
    return "Unknown";
}

SafeOffCut choose_safe_off_cut(std::string_view p) {
    auto has = [p](std::string_view needle) { return p.find(needle) != std::string_view::npos; };
    if (p.starts_with("zynq-bm3-am2")) return SafeOffCut::Am2PwrControl;
    if (p.starts_with("amlogic") || has("am3-aml") || has("a113d")) return SafeOffCut::AmlogicDisablePsu;
    if (p.starts_with("am3-bb") || has("beaglebone") || has("am335x")) return SafeOffCut::BeagleboneDisablePsu;
    if (has("cvitek") || has("cv1835")) return SafeOffCut::CvitekDisablePsu;
    if (p.starts_with("zynq")) return SafeOffCut::ZynqDisablePsu;
    return SafeOffCut::Unknown;
}

int cmd_safe_off(const OneShotIo& io) {
    std::ostream& err = *io.err;
    bool failed = false;

    const auto raw = brovand_common::fs::read_to_string(io.root, "/etc/brovaos/platform");
    const std::string platform = raw ? std::string(text::trim(*raw)) : std::string();
    const SafeOffCut cut = choose_safe_off_cut(platform);
    err << fmt::format(
               "brovand --safe-off: platform='{}' -> cut={} (cutting ASIC power first, then fans to quiet idle)\n",
               platform, safe_off_cut_name(cut))
        << std::flush;

    if (auto failure = cut_power(io, cut, platform)) {
        err << *failure << '\n' << std::flush;
        failed = true;
    }

    // The fans are set whatever happened to the power: a unit that could not
    // be cut still should not blast its fans.
    auto opened = detail::open_fan_controller(io.root);
    if (!opened.found) {
        err << "brovand --safe-off: no 'fan-control' UIO found — fans left as-is (power already cut)\n" << std::flush;
    } else if (!opened.controller) {
        err << fmt::format("brovand --safe-off: fan-control uio{} open failed ({}): {} — power already cut\n",
                           opened.found->uio, brovand_hal::fan::variant_name(opened.found->variant),
                           opened.error->to_string())
            << std::flush;
        failed = true;
    } else {
        opened.controller->set_pwm(QUIET_IDLE_PWM);
        err << fmt::format(
                   "brovand --safe-off: fans commanded to quiet idle PWM {} (uio{}, {}); RPM is separate proof\n",
                   QUIET_IDLE_PWM, opened.found->uio, brovand_hal::fan::variant_name(opened.found->variant))
            << std::flush;
    }
    return failed ? 1 : 0;
}

}  // namespace brovand::main

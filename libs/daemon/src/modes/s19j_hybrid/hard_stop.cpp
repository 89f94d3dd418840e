#include <brovand/modes/s19j_hybrid/hard_stop.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/entry/panic_hook.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
namespace gate = brovand_hal::psu_gpio_gate;
using brovand_common::Error;

namespace brovand::s19j_hybrid_mining {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::unexpected<Error> fail_with_cause(const brovand_hal::OsError& cause, std::string message) {
    return std::unexpected(Error(cause.to_string()).context(std::move(message)));
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_pwr_control_gpio(std::optional<std::string_view> spec) {
    if (!spec) return DEFAULT_PWR_CONTROL_GPIO;
    std::string_view s = text::trim(*spec);
    if (s.empty()) return DEFAULT_PWR_CONTROL_GPIO;
    if (iequals(s, "label:PWR_CONTROL") || iequals(s, "PWR_CONTROL")) return DEFAULT_PWR_CONTROL_GPIO;
    if (s.size() >= 5 && s.starts_with("gpio:")) s = text::trim(s.substr(5));
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto n = text::parse_int<std::uint32_t>(s);
    if (!n) return std::nullopt;
    return *n;
}

bool pwr_control_polarity_known() {
    return gate::env_flag(gate::ENV_ACTIVE_LOW) != gate::env_flag(gate::ENV_ACTIVE_HIGH);
}

brovand_common::Result<PwrControlTarget> resolve_pwr_control_target(const brovand_common::fs::Root& root,
                                                                    std::optional<std::string_view> spec) {
    std::optional<std::uint32_t> line = parse_pwr_control_gpio(spec);
    // A label the gate found in the device tree is the line it drove.
    if (!line) {
        if (auto resolved = gate::resolve_gpio_spec(root, spec)) line = *resolved;
    }
    if (!line) {
        return brovand_common::fail(
            fmt::format("AM2 home hard-stop could not parse pwr_control_gpio {}; PWR_CONTROL not forced low",
                        text::debug_str(spec.value_or(""))));
    }
    const bool active_low = gate::env_flag(gate::ENV_ACTIVE_LOW);
    const bool active_high = gate::env_flag(gate::ENV_ACTIVE_HIGH);
    // The board's own line has no safe default polarity: writing the wrong
    // level would switch the supply on.
    if (*line == DEFAULT_PWR_CONTROL_GPIO && active_low == active_high) {
        return brovand_common::fail(fmt::format(
            "AM2 PWR_CONTROL gpio{} polarity unknown or conflicting; set exactly one of "
            "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1",
            *line));
    }
    return PwrControlTarget{*line, active_low};
}

brovand_common::Status force_pwr_control_off(const brovand_common::fs::Root& root,
                                             std::optional<std::string_view> spec, std::string_view reason,
                                             const brovand_hal::Pause& pause) {
    namespace gpio = brovand_hal::gpio;
    auto target = resolve_pwr_control_target(root, spec);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::uint32_t line = target->gpio;

    if (!gpio::is_exported(root, line)) {
        if (auto exported = gpio::export_line(root, line); !exported) {
            return fail_with_cause(exported.error(), fmt::format("failed to export AM2 PWR_CONTROL gpio{}", line));
        }
        pause(std::chrono::milliseconds(20));
    }
    if (auto dir = gpio::write_attr(root, line, "direction", target->off_direction()); !dir) {
        BROVAND_WARN(TARGET, "AM2 home hard-stop failed to set PWR_CONTROL direction", blog::field("gpio", line),
                     blog::text("reason", reason), blog::text("error", dir.error().to_string()));
    }
    const std::string_view off_value = target->off_value();
    if (auto written = gpio::write_attr(root, line, "value", off_value); !written) {
        return fail_with_cause(
            written.error(),
            fmt::format("AM2 home hard-stop failed to force gpio{} PWR_CONTROL to the OFF level", line));
    }
    auto readback = gpio::read_value(root, line);
    if (!readback) {
        return fail_with_cause(readback.error(), "AM2 home hard-stop could not read back PWR_CONTROL after OFF write");
    }
    if (*readback != off_value) {
        return brovand_common::fail(fmt::format(
            "AM2 home hard-stop PWR_CONTROL readback mismatch after OFF write: gpio{} active_low={} expected={} "
            "readback={}",
            line, target->active_low, off_value, *readback));
    }
    BROVAND_INFO(TARGET, "AM2 home hard-stop forced PWR_CONTROL to the OFF level (readback confirmed)",
                 blog::field("gpio", line), blog::text("reason", reason), blog::field("active_low", target->active_low),
                 blog::text("off_value", off_value), blog::text("readback", *readback));
    return {};
}

bool hard_stop_pwr_control(const brovand_common::fs::Root& root, std::optional<std::string_view> spec,
                           std::string_view reason, const brovand_hal::Pause& pause,
                           brovand::modes::PowerCutRecord* record) {
    auto r = force_pwr_control_off(root, spec, reason, pause);
    if (record) record->record(r.has_value());
    if (!r) {
        BROVAND_WARN(TARGET, "AM2 home hard-stop failed to force PWR_CONTROL to the OFF level",
                     blog::Field{"spec", blog::FieldKind::Debug,
                                 spec ? text::debug_some(text::debug_str(*spec)) : std::string(text::DEBUG_NONE)},
                     blog::text("reason", reason), blog::text("error", r.error().message()));
    }
    return r.has_value();
}

void hard_stop_and_park_fans(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config,
                             std::string_view reason, const brovand_hal::Pause& pause,
                             brovand::modes::PowerCutRecord* record) {
    const bool off = hard_stop_pwr_control(root, view(config.psu.pwr_control_gpio), reason, pause, record);
    park_fans_after_stop(root, config.thermal.fan_idle_pwm, config.thermal.fan_max_pwm, off, reason);
}

void hard_stop_with_fan_cap(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config,
                            std::string_view reason, const brovand_hal::Pause& pause,
                            brovand::modes::PowerCutRecord* record) {
    const bool off = hard_stop_pwr_control(root, view(config.psu.pwr_control_gpio), reason, pause, record);
    if (off) {
        cap_fans_after_hard_stop(root, config.thermal.fan_max_pwm, reason);
    } else {
        hold_fans_at_max(root, config.thermal.fan_max_pwm, reason);
    }
}

void install_hard_stop_context(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config) {
    (void)brovand::main::set_panic_context(
        root, brovand::main::Am2HardStopContext{config.psu.pwr_control_gpio, config.thermal.fan_idle_pwm,
                                                config.thermal.fan_max_pwm});
}

std::vector<std::uint8_t> active_chain_pic_addresses(std::uint8_t mask) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t bit = 0; bit < 3; ++bit) {
        if ((mask >> bit) & 1U) out.push_back(static_cast<std::uint8_t>(0x20 + bit));
    }
    return out;
}

std::vector<std::uint8_t> pic_addresses_except(std::vector<std::uint8_t> addresses, std::uint8_t excluded) {
    std::erase(addresses, excluded);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

// ---- RunScopeGuard ---------------------------------------------------------

RunScopeGuard RunScopeGuard::armed(Seams seams, const brovand::config::BrovandConfig& config) {
    RunScopeGuard guard;
    guard.m_armed = true;
    guard.m_seams = std::move(seams);
    guard.m_pwr_control_gpio = config.psu.pwr_control_gpio;
    guard.m_fan_idle_pwm = config.thermal.fan_idle_pwm;
    guard.m_fan_max_pwm = config.thermal.fan_max_pwm;
    return guard;
}

RunScopeGuard::RunScopeGuard(RunScopeGuard&& other) noexcept { *this = std::move(other); }

RunScopeGuard& RunScopeGuard::operator=(RunScopeGuard&& other) noexcept {
    if (this == &other) return *this;
    release();
    m_armed = std::exchange(other.m_armed, false);
    m_seams = std::move(other.m_seams);
    m_pic_service = std::move(other.m_pic_service);
    other.m_pic_service.reset();
    m_pic_addrs = std::move(other.m_pic_addrs);
    m_fw_version_known = other.m_fw_version_known;
    m_fw_version = other.m_fw_version;
    m_fw_version_addr = other.m_fw_version_addr;
    m_pwr_control_gpio = std::move(other.m_pwr_control_gpio);
    m_fan_idle_pwm = other.m_fan_idle_pwm;
    m_fan_max_pwm = other.m_fan_max_pwm;
    return *this;
}

RunScopeGuard::~RunScopeGuard() { release(); }

void RunScopeGuard::set_pic_service(brovand_hal::i2c::I2cServiceHandle service, std::vector<std::uint8_t> addrs,
                                    std::uint8_t fw_version_addr, std::optional<std::uint8_t> fw_version) {
    m_pic_service = std::move(service);
    m_pic_addrs = std::move(addrs);
    m_fw_version_addr = fw_version_addr;
    m_fw_version_known = fw_version.has_value();
    m_fw_version = fw_version.value_or(0);
}

void RunScopeGuard::release() {
    if (!m_armed) return;
    m_armed = false;
    if (m_pic_service && !m_pic_addrs.empty()) {
        disable_pic_voltage_best_effort(*m_pic_service, m_seams.clock, m_pic_addrs, m_fw_version_addr,
                                        m_fw_version_known, m_fw_version, "run-scope-drop-dspic-disable");
    }
    const bool off = hard_stop_pwr_control(m_seams.root, view(m_pwr_control_gpio), "run-scope-drop", m_seams.pause,
                                           m_seams.power_cut.get());
    park_fans_after_stop(m_seams.root, m_fan_idle_pwm, m_fan_max_pwm, off, "run-scope-drop");
    m_pic_service.reset();
    m_pic_addrs.clear();
}

}  // namespace brovand::s19j_hybrid_mining

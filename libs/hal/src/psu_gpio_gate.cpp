#include <brovand_hal/psu_gpio_gate.hpp>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/gpio.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
namespace fs = brovand_common::fs;

namespace brovand_hal::psu_gpio_gate {

namespace {

constexpr std::string_view TARGET = "brovand_hal::psu_gpio_gate";

struct DtLineNames {
    std::string_view path;
    std::uint32_t base;
};

constexpr DtLineNames DT_LINE_NAMES[] = {
    {"/sys/firmware/devicetree/base/amba/gpio@41220000/gpio-line-names", 895},
    {"/sys/firmware/devicetree/base/amba/gpio@41210000/gpio-line-names", 897},
    {"/sys/firmware/devicetree/base/amba/gpio@41200000/gpio-line-names", 902},
    {"/sys/firmware/devicetree/base/gpio@e000a000/gpio-line-names", 906},
    {"/sys/firmware/devicetree/base/amba_ps/gpio@e000a000/gpio-line-names", 906},
};

// The operating-system text of a failed file call (the innermost link).
std::string io_text(const brovand_common::Error& e) { return e.chain().empty() ? e.message() : e.chain().back(); }

HalResult<std::uint32_t> resolve_label(const fs::Root& root, std::string_view label) {
    if (brovand_common::ascii_case::equals_ignoring_case(label, "pwr_control")) return PWR_CONTROL_GPIO;
    for (const auto& file : DT_LINE_NAMES) {
        if (!fs::exists(root, file.path)) continue;
        auto bytes = fs::read_bytes(root, file.path);
        if (!bytes) {
            return std::unexpected(
                HalError::gpio(fmt::format("read DT gpio-line-names '{}': {}", file.path, io_text(bytes.error()))));
        }
        const std::string_view names(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        std::uint32_t index = 0;
        std::size_t pos = 0;
        while (pos < names.size()) {
            std::size_t end = names.find('\0', pos);
            if (end == std::string_view::npos) end = names.size();
            if (names.substr(pos, end - pos) == label) {
                const std::uint32_t gpio = file.base + index;
                BROVAND_INFO(TARGET, "Resolved GPIO label from DT", blog::text("label", label),
                             blog::field("gpio", gpio), blog::text("dt_path", file.path));
                return gpio;
            }
            ++index;
            pos = end + 1;
        }
    }
    return std::unexpected(
        HalError::gpio(fmt::format("failed to resolve GPIO label '{}' from DT gpio-line-names", label)));
}

std::string direction_path(std::uint32_t gpio) { return gpio::attr_path(gpio, "direction"); }

}  // namespace

bool env_flag(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && text::is_truthy(text::trim(*value));
}

HalResult<std::uint32_t> resolve_gpio_spec(const fs::Root& root, std::optional<std::string_view> spec) {
    const std::string_view s = spec ? text::trim(*spec) : std::string_view{};
    if (s.empty()) return resolve_label(root, PWR_CONTROL_LABEL);
    if (s.starts_with("gpio:")) {
        const auto n = text::parse_int<std::uint32_t>(text::trim(s.substr(5)));
        if (!n) {
            return std::unexpected(HalError::gpio(fmt::format("invalid gpio spec '{}': {}", s, n.error().message())));
        }
        return *n;
    }
    if (s.starts_with("label:")) {
        const std::string_view name = text::trim(s.substr(6));
        if (name.empty()) return std::unexpected(HalError::gpio("empty GPIO label spec"));
        return resolve_label(root, name);
    }
    if (s.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto n = text::parse_int<std::uint32_t>(s);
        if (!n) {
            return std::unexpected(HalError::gpio(fmt::format("invalid gpio number '{}': {}", s, n.error().message())));
        }
        return *n;
    }
    return resolve_label(root, s);
}

HalResult<void> set_gpio_direction(const fs::Root& root, std::uint32_t gpio, std::string_view direction) {
    if (auto written = gpio::write_attr(root, gpio, "direction", direction); !written) {
        return std::unexpected(
            HalError::gpio(fmt::format("GPIO {} direction {}: {}", gpio, direction, written.error().to_string())));
    }
    return {};
}

HalResult<void> set_gpio_value(const fs::Root& root, std::uint32_t gpio, std::uint8_t value) {
    const std::string_view digit = value != 0 ? "1" : "0";
    if (auto written = gpio::write_attr(root, gpio, "value", digit); !written) {
        return std::unexpected(
            HalError::gpio(fmt::format("GPIO {} value {}: {}", gpio, digit, written.error().to_string())));
    }
    return {};
}

HalResult<std::string> read_sysfs_trimmed(const fs::Root& root, std::string_view path) {
    auto content = fs::read_to_string(root, path);
    if (!content) return std::unexpected(HalError::gpio(fmt::format("read {}: {}", path, io_text(content.error()))));
    return std::string(text::trim(*content));
}

HalResult<bool> read_gpio_value(const fs::Root& root, std::uint32_t gpio) {
    auto value = read_sysfs_trimmed(root, gpio::attr_path(gpio, "value"));
    if (!value) return std::unexpected(std::move(value.error()));
    return *value == "1";
}

// ---- PwrControlGate --------------------------------------------------------------

namespace {

// Puts back the recorded direction and value; the first failing write is
// returned.
HalResult<void> put_back(const fs::Root& root, std::uint32_t gpio, const std::string& direction,
                         std::optional<std::uint8_t> value) {
    // "out" alone drives the line low: a recorded high output goes back as
    // "high", so restoring never passes through the other level.
    const auto out_then_value = [&]() -> HalResult<void> {
        const std::string_view word = !value ? "out" : (*value != 0 ? "high" : "low");
        if (auto d = set_gpio_direction(root, gpio, word); !d) return d;
        if (value) return set_gpio_value(root, gpio, *value);
        return {};
    };
    if (direction == "out") return out_then_value();
    if (direction == "in") return set_gpio_direction(root, gpio, "in");
    BROVAND_WARN(TARGET, "Unexpected GPIO direction while restoring PWR_CONTROL; falling back to stored value",
                 blog::field("gpio", gpio), blog::text("direction", direction));
    if (value) return out_then_value();
    return set_gpio_direction(root, gpio, "in");
}

void unexport(const fs::Root& root, std::uint32_t gpio) {
    (void)gpio::write_existing(root, "/sys/class/gpio/unexport", fmt::format("{}", gpio));
}

}  // namespace

HalResult<PwrControlGate> PwrControlGate::open(const HwEnv& env, std::optional<std::string_view> spec) {
    const fs::Root& root = env.root;
    auto resolved = resolve_gpio_spec(root, spec);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const std::uint32_t line = *resolved;

    // The polarity is settled before the line is touched: making PWR_CONTROL
    // an output drives it low, which switches an active-low supply on.
    const bool active_low = env_flag(ENV_ACTIVE_LOW);
    const bool active_high = env_flag(ENV_ACTIVE_HIGH);
    if (line == PWR_CONTROL_GPIO && active_low == active_high) {
        return std::unexpected(HalError::gpio(fmt::format(
            "PWR_CONTROL gpio{} polarity unknown or conflicting; set exactly one of "
            "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1",
            line)));
    }

    PwrControlGate gate;
    gate.m_root = root;
    gate.m_gpio = line;

    if (!gpio::is_exported(root, line)) {
        auto exported = gpio::export_line(root, line);
        if (!exported) {
            if (exported.error().code == EBUSY) {
                BROVAND_WARN(
                    TARGET,
                    "GPIO {} EBUSY on sysfs export — kernel already claims the line (no consumer label; likely "
                    "Xilinx xps-gpio default hold)",
                    line, blog::field("gpio", line));
                return std::unexpected(HalError::gpio(fmt::format(
                    "PWR_CONTROL GPIO {} is kernel-claimed (EBUSY); cannot verify/assert PSU gate", line)));
            }
            return std::unexpected(
                HalError::gpio(fmt::format("export GPIO {}: {}", line, exported.error().to_string())));
        }
        gate.m_exported_by_us = true;
        env.clock->sleep(std::chrono::milliseconds(50));
        if (!gpio::is_exported(root, line)) {
            unexport(root, line);
            return std::unexpected(HalError::gpio(fmt::format("GPIO {} did not appear after export", line)));
        }
    }

    // From here on a failure hands the line back as it was found.
    const auto fail = [&gate](HalError error, bool touched) -> HalResult<PwrControlGate> {
        if (touched) {
            (void)put_back(gate.m_root, gate.m_gpio, gate.m_recorded_direction, gate.m_recorded_value);
        }
        if (gate.m_exported_by_us) unexport(gate.m_root, gate.m_gpio);
        gate.m_active = false;
        return std::unexpected(std::move(error));
    };

    auto direction = read_sysfs_trimmed(root, direction_path(line));
    if (!direction) return fail(std::move(direction.error()), false);
    gate.m_recorded_direction = std::move(*direction);
    if (auto value = read_gpio_value(root, line)) gate.m_recorded_value = *value ? 1 : 0;

    if (auto out = set_gpio_direction(root, line, "out"); !out) return fail(std::move(out.error()), true);

    const std::uint8_t asserted = active_low ? 0 : 1;
    gate.m_asserted_value = asserted;
    if (auto set = set_gpio_value(root, line, asserted); !set) return fail(std::move(set.error()), true);

    const auto readback = read_gpio_value(root, line);
    std::optional<std::uint8_t> observed;
    if (readback) observed = *readback ? 1 : 0;
    if (line == PWR_CONTROL_GPIO) {
        if (!observed) {
            return fail(HalError::gpio(fmt::format("PWR_CONTROL gpio{} readback unavailable after assert", line)),
                        true);
        }
        if (*observed != asserted) {
            return fail(HalError::gpio(fmt::format(
                            "PWR_CONTROL gpio{} readback mismatch after assert: wrote {} (active_low={}), read {}",
                            line, asserted, active_low, *observed)),
                        true);
        }
    }

    const std::string spec_text = spec ? std::string(*spec) : std::string("label:PWR_CONTROL");
    std::optional<bool> observed_asserted;
    if (observed) observed_asserted = *observed == 1;
    BROVAND_INFO(TARGET, "PWR_CONTROL asserted before PSU init (sysfs readback recorded)", blog::field("gpio", line),
                 blog::text("spec", spec_text), blog::field("active_low", active_low),
                 blog::debug("observed_asserted", observed_asserted));
    gate.m_active = true;
    return gate;
}

PwrControlGate::PwrControlGate(PwrControlGate&& other) noexcept
    : m_root(std::move(other.m_root)),
      m_recorded_direction(std::move(other.m_recorded_direction)),
      m_gpio(other.m_gpio),
      m_exported_by_us(other.m_exported_by_us),
      m_active(std::exchange(other.m_active, false)),
      m_recorded_value(other.m_recorded_value),
      m_asserted_value(other.m_asserted_value) {}

PwrControlGate& PwrControlGate::operator=(PwrControlGate&& other) noexcept {
    if (this != &other) {
        release_on_drop();
        m_root = std::move(other.m_root);
        m_recorded_direction = std::move(other.m_recorded_direction);
        m_gpio = other.m_gpio;
        m_exported_by_us = other.m_exported_by_us;
        m_active = std::exchange(other.m_active, false);
        m_recorded_value = other.m_recorded_value;
        m_asserted_value = other.m_asserted_value;
    }
    return *this;
}

PwrControlGate::~PwrControlGate() { release_on_drop(); }

void PwrControlGate::release_on_drop() {
    if (!m_active) return;
    if (auto restored = restore(); !restored) {
        BROVAND_WARN(TARGET, "Failed to restore PWR_CONTROL on drop", blog::field("gpio", m_gpio),
                     blog::text("error", restored.error().to_string()));
    }
}

HalResult<void> PwrControlGate::restore() {
    if (!m_active) return {};
    // A line some other program left driving the supply on goes back driven
    // off: putting it back as found would switch the boards' supply on again
    // as the run ends, after the stop that cut it.
    const bool driven_on = m_recorded_direction != "in" && m_recorded_value == m_asserted_value;
    if (driven_on) {
        BROVAND_WARN(TARGET, "PWR_CONTROL was driven on when the daemon took it; leaving it driven off",
                     blog::field("gpio", m_gpio), blog::text("recorded_direction", m_recorded_direction));
    }
    const auto put = driven_on ? put_back(m_root, m_gpio, "out", static_cast<std::uint8_t>(m_asserted_value ^ 1U))
                               : put_back(m_root, m_gpio, m_recorded_direction, m_recorded_value);
    if (!put) return put;
    if (m_exported_by_us) unexport(m_root, m_gpio);
    m_active = false;
    BROVAND_INFO(TARGET, "PWR_CONTROL restored", blog::field("gpio", m_gpio));
    return {};
}

}  // namespace brovand_hal::psu_gpio_gate

#pragma once
// Power for a non-smart supply (no APW I2C interface): PWR_CONTROL asserted
// for as long as the bypass lives, with the declared model and rail voltage
// kept for the logs. Releasing it logs, then releases the inner gate (which
// restores the line).

#include <optional>
#include <string>
#include <string_view>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>

namespace brovand_hal::psu_bypass_gate {

class PsuBypassGate {
public:
    // PwrControlGate::open with `spec` (its error unchanged), then INFO "PSU
    // bypass gate asserted (non-smart PSU; no APW I2C)".
    [[nodiscard]] static HalResult<PsuBypassGate> assert_gate(const HwEnv& env, std::optional<std::string_view> spec,
                                                              std::string model, double rail_v);

    PsuBypassGate(PsuBypassGate&& other) noexcept = default;
    PsuBypassGate& operator=(PsuBypassGate&& other) noexcept = delete;
    PsuBypassGate(const PsuBypassGate&) = delete;
    PsuBypassGate& operator=(const PsuBypassGate&) = delete;
    // INFO "PSU bypass gate releasing", then the inner gate's release.
    ~PsuBypassGate();

    [[nodiscard]] const psu_gpio_gate::PwrControlGate& gate() const { return m_gate; }
    [[nodiscard]] const std::string& model() const { return m_model; }
    [[nodiscard]] double rail_v() const { return m_rail_v; }

private:
    PsuBypassGate(psu_gpio_gate::PwrControlGate gate, std::string model, double rail_v);

    double m_rail_v = 0.0;
    psu_gpio_gate::PwrControlGate m_gate;
    std::string m_model;
};

}  // namespace brovand_hal::psu_bypass_gate

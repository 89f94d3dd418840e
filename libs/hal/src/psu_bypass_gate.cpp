#include <brovand_hal/psu_bypass_gate.hpp>

#include <utility>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::psu_bypass_gate {

namespace {
constexpr std::string_view TARGET = "brovand_hal::psu_bypass_gate";
}

PsuBypassGate::PsuBypassGate(psu_gpio_gate::PwrControlGate gate, std::string model, double rail_v)
    : m_rail_v(rail_v), m_gate(std::move(gate)), m_model(std::move(model)) {}

HalResult<PsuBypassGate> PsuBypassGate::assert_gate(const HwEnv& env, std::optional<std::string_view> spec,
                                                    std::string model, double rail_v) {
    auto gate = psu_gpio_gate::PwrControlGate::open(env, spec);
    if (!gate) return std::unexpected(std::move(gate.error()));
    BROVAND_INFO(TARGET, "PSU bypass gate asserted (non-smart PSU; no APW I2C)", blog::field("gpio", gate->gpio()),
                 blog::text("model", model), blog::field("rail_v", rail_v));
    return PsuBypassGate(std::move(*gate), std::move(model), rail_v);
}

PsuBypassGate::~PsuBypassGate() {
    // A moved-from bypass holds an inactive gate and says nothing.
    if (!m_gate.active()) return;
    BROVAND_INFO(TARGET, "PSU bypass gate releasing", blog::field("gpio", m_gate.gpio()), blog::text("model", m_model));
}

}  // namespace brovand_hal::psu_bypass_gate

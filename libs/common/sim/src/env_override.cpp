/*
 * Overrides one environment variable for the lifetime of an object: construction swaps the new
 * value in and keeps the old one, destruction swaps it back.
 */
#include <brovand_common/sim/env_override.hpp>

#include <utility>

namespace brovand_common::sim {

EnvOverride::EnvOverride(Raw, std::string name, env::OverrideValue value) : m_name(std::move(name)) {
    m_previous = env::exchange_override(m_name, std::move(value));
}

EnvOverride::EnvOverride(std::string name, std::string value)
    : EnvOverride(Raw{}, std::move(name), env::OverrideValue(std::move(value))) {}

EnvOverride EnvOverride::unset(std::string name) { return EnvOverride(Raw{}, std::move(name), env::OverrideValue()); }

EnvOverride::EnvOverride(EnvOverride&& other) noexcept
    : m_name(std::move(other.m_name)), m_previous(std::move(other.m_previous)), m_active(other.m_active) {
    // Disarms the source, so the previous value is restored once, by the new owner.
    other.m_active = false;
}

EnvOverride::~EnvOverride() {
    if (m_active) (void)env::exchange_override(m_name, std::move(m_previous));
}

}  // namespace brovand_common::sim

#pragma once
// Overrides one environment name for a scope, in-process (never setenv), and
// restores whatever override was in force before.

#include <optional>
#include <string>

#include <brovand_common/env.hpp>

namespace brovand_common::sim {

class EnvOverride {
public:
    // `value` may hold any bytes, including text that is not valid UTF-8.
    EnvOverride(std::string name, std::string value);
    // The name reads as unset for the scope.
    [[nodiscard]] static EnvOverride unset(std::string name);
    ~EnvOverride();

    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    EnvOverride(EnvOverride&& other) noexcept;
    EnvOverride& operator=(EnvOverride&&) = delete;

private:
    struct Raw {};
    EnvOverride(Raw, std::string name, env::OverrideValue value);

    std::string m_name;
    std::optional<env::OverrideValue> m_previous;
    bool m_active = true;
};

}  // namespace brovand_common::sim

#pragma once
// The process-wide log-masking switch: whether sensitive values (wallet
// addresses in pool user names, secret configuration values) are masked in
// log output handed to operators. The start-up sequence sets it once from the
// configuration, right after logging is set up; readers (the debug log route)
// only read it. Nothing changes it afterwards.

#include <optional>

namespace brovand_common::log {

// Stores `on` if the switch has not been set yet. Returns false (and keeps the
// first value) when it was already set.
bool set_mask_logs(bool on) noexcept;

// The stored value; nullopt before start-up has set it.
[[nodiscard]] std::optional<bool> mask_logs() noexcept;

}  // namespace brovand_common::log

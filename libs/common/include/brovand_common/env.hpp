#pragma once
// Environment switches. Every read of the process environment goes through
// here so that tests (and code that flips a switch at run time) can override
// a name in-process: setenv is never called, since it races with getenv in
// other threads.

#include <optional>
#include <string>
#include <string_view>

namespace brovand_common::env {

// The value of `name`: an override when one is set, else the process
// environment (read once per name, then remembered). Absent when unset or
// when the value is not valid UTF-8.
[[nodiscard]] std::optional<std::string> var(std::string_view name);

// The raw bytes of `name` with the same override rules; present even when the
// value is not valid UTF-8.
[[nodiscard]] std::optional<std::string> var_bytes(std::string_view name);

// Overrides `name` with `value` (any bytes) until cleared.
void set_override(std::string_view name, std::string value);
// Overrides `name` as unset, hiding whatever the process environment holds.
void set_override_unset(std::string_view name);
// Drops the override of `name`; reads see the process environment again.
void clear_override(std::string_view name);

// An override: a value, or std::nullopt for "overridden as unset".
using OverrideValue = std::optional<std::string>;
// Puts `next` in force for `name` (std::nullopt: no override) and returns
// what was in force before, so a scope can restore it.
std::optional<OverrideValue> exchange_override(std::string_view name, std::optional<OverrideValue> next);

}  // namespace brovand_common::env

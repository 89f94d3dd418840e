#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace brovand_common::env {
namespace {

struct State {
    std::mutex mutex;
    // Absent optional: overridden as unset.
    std::map<std::string, std::optional<std::string>, std::less<>> overrides;
    // What the process environment held at the first read of each name.
    std::map<std::string, std::optional<std::string>, std::less<>> cache;
};

State& state() {
    // Process-wide by nature: there is one environment per process.
    static State s;
    return s;
}

}  // namespace

std::optional<std::string> var_bytes(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.overrides.find(name); it != s.overrides.end()) return it->second;
    if (auto it = s.cache.find(name); it != s.cache.end()) return it->second;
    std::optional<std::string> value;
    const std::string key(name);
    // Nothing in this process calls setenv, so getenv is safe under our lock.
    if (const char* raw = std::getenv(key.c_str())) value = std::string(raw);
    s.cache.emplace(key, value);
    return value;
}

std::optional<std::string> var(std::string_view name) {
    auto value = var_bytes(name);
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<OverrideValue> exchange_override(std::string_view name, std::optional<OverrideValue> next) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::optional<OverrideValue> previous;
    auto it = s.overrides.find(name);
    if (it != s.overrides.end()) {
        previous = std::move(it->second);
        if (next) {
            it->second = std::move(*next);
        } else {
            s.overrides.erase(it);
        }
    } else if (next) {
        s.overrides.emplace(std::string(name), std::move(*next));
    }
    return previous;
}

void set_override(std::string_view name, std::string value) {
    (void)exchange_override(name, OverrideValue(std::move(value)));
}

void set_override_unset(std::string_view name) { (void)exchange_override(name, OverrideValue()); }

void clear_override(std::string_view name) { (void)exchange_override(name, std::nullopt); }

}  // namespace brovand_common::env

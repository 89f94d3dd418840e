#include <brovand_common/env.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace brovand_common::env {
bool detail::valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
            const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
            if (b < min || b > max) return false;
        }
        i += len;
    }
    return true;
}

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
    if (value && !detail::valid_utf8(*value)) return std::nullopt;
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

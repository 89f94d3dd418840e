#pragma once
// Wall-clock instants as the whole seconds or milliseconds since the Unix
// epoch that status records and messages carry (a clock set before 1970
// reads 0), and monotonic instants in milliseconds.

#include <brovand_common/clock.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace brovand_common::clock {

// The wall time of `clock`, or the system's when there is none (a state or
// context built without a clock of its own).
[[nodiscard]] inline SystemTime wall_now_or_system(const Clock* clock) {
    return clock != nullptr ? clock->wall_now() : std::chrono::system_clock::now();
}
[[nodiscard]] inline SystemTime wall_now_or_system(const std::shared_ptr<Clock>& clock) {
    return wall_now_or_system(clock.get());
}

// Unix seconds below which the wall clock counts as not set yet
// (2020-01-01T00:00:00Z): a board without a battery-backed clock boots at
// 1970 and keeps that count until time sync steps it, so an hour of the day
// or an expiry taken from it means nothing.
inline constexpr std::int64_t WALL_CLOCK_SET_AFTER_S = 1577836800;

[[nodiscard]] inline bool wall_clock_is_set(SystemTime t) {
    return t.time_since_epoch() >= std::chrono::seconds(WALL_CLOCK_SET_AFTER_S);
}

[[nodiscard]] inline std::uint64_t unix_seconds(SystemTime t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Now on `clock` (the system's when there is none), in Unix seconds.
[[nodiscard]] inline std::uint64_t unix_seconds_now(const Clock* clock) {
    return unix_seconds(wall_now_or_system(clock));
}
[[nodiscard]] inline std::uint64_t unix_seconds_now(const std::shared_ptr<Clock>& clock) {
    return unix_seconds_now(clock.get());
}

[[nodiscard]] inline std::uint64_t unix_ms(SystemTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Now on `clock` (the system's when there is none), in Unix milliseconds.
[[nodiscard]] inline std::uint64_t unix_ms_now(const Clock* clock) { return unix_ms(wall_now_or_system(clock)); }
[[nodiscard]] inline std::uint64_t unix_ms_now(const std::shared_ptr<Clock>& clock) {
    return unix_ms_now(clock.get());
}

// A monotonic instant in milliseconds on its clock's own scale: for spans
// that a wall-clock step must not move. Only differences mean anything.
[[nodiscard]] inline std::uint64_t monotonic_ms(Instant t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brovand_common::clock

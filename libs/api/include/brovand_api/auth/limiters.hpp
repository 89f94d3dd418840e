#pragma once
// Per-address limits on password attempts: the login's lock-out with
// doubling back-off, and the password step's attempts per minute. Both are
// bounded: past 1024 addresses, entries whose window has ended go first,
// then the oldest unlocked ones; a locked address is never dropped.

#include <brovand_common/clock.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::auth {

inline constexpr std::size_t LIMITER_MAX_ENTRIES = 1024;

class LoginAttemptLimiter {
public:
    struct Lockout {
        std::uint32_t lockouts = 0;
        std::uint64_t backoff_secs = 0;
    };

    // Whole seconds left (at least 1) while `ip` is locked; an expired lock
    // is cleared (new window, lock-out count kept).
    [[nodiscard]] std::optional<std::uint64_t> retry_after(std::string_view ip, brovand_common::clock::Instant now);
    // Counts one failure; the lock-out it engaged, if any.
    [[nodiscard]] std::optional<Lockout> record_failure(std::string_view ip, brovand_common::clock::Instant now);
    // A successful login forgets the address.
    void record_success(std::string_view ip);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        brovand_common::clock::Instant window_start{};
        std::uint32_t failures = 0;
        std::uint32_t lockouts = 0;
        std::optional<brovand_common::clock::Instant> locked_until;
    };
    mutable std::mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_;
};

class SetupAttemptLimiter {
public:
    // Counts the attempt; false when `ip` is over its limit.
    [[nodiscard]] bool admit(std::string_view ip, brovand_common::clock::Instant now);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        brovand_common::clock::Instant window_start{};
        std::uint8_t attempts = 0;
    };
    mutable std::mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace brovand_api::auth

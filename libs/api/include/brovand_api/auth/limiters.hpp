#pragma once
// Per-address limits on password attempts: the login's lock-out with
// doubling back-off, and the password step's attempts per minute. Both are
// bounded: past 1024 addresses, entries whose window has ended go first,
// then the oldest unlocked ones; a locked address, or one with a login check
// still running, is never dropped.

#include <brovand_common/clock.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brovand_api::auth {

inline constexpr std::size_t LIMITER_MAX_ENTRIES = 1024;

class LoginAttemptLimiter {
public:
    struct Lockout {
        std::uint32_t lockouts = 0;
        std::uint64_t backoff_secs = 0;
    };

    // One password check let through. It holds a place among the address's
    // failures until it is settled, so checks running at the same time
    // cannot all pass the lock before any of them has failed. Dropped
    // unsettled (the request ended before its check), it gives the place
    // back. The limiter outlives its attempts.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt();

        // The password did not match: one failure counted; the lock-out it
        // engaged, if any.
        [[nodiscard]] std::optional<Lockout> failed(brovand_common::clock::Instant now);
        // It matched: the address's failures and lock-outs are forgotten.
        void succeeded(brovand_common::clock::Instant now);

    private:
        friend class LoginAttemptLimiter;
        Attempt(LoginAttemptLimiter* limiter, std::string_view ip) : m_limiter(limiter), m_ip(ip) {}
        LoginAttemptLimiter* m_limiter;
        std::string m_ip;
    };

    // A check for `ip`, or the whole seconds (at least 1) to wait: while it
    // is locked, and while its failures and its unsettled checks together
    // reach the limit (then the lock those checks would engage). An expired
    // lock is cleared (new window, lock-out count kept).
    [[nodiscard]] std::variant<Attempt, std::uint64_t> begin(std::string_view ip, brovand_common::clock::Instant now);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        brovand_common::clock::Instant window_start{};
        std::uint32_t failures = 0;
        std::uint32_t lockouts = 0;
        std::optional<brovand_common::clock::Instant> locked_until;
        // Checks let through and not yet settled.
        std::uint32_t pending = 0;
    };
    enum class Outcome : std::uint8_t { Failed, Succeeded, Dropped };
    using Entries = std::map<std::string, Entry, std::less<>>;
    // The address's entry, made (room first) when it has none. Under `lock_`.
    Entries::iterator entry_for(std::string_view ip, brovand_common::clock::Instant now);
    // Gives back one of `ip`'s places and applies the outcome of its check.
    std::optional<Lockout> settle(std::string_view ip, brovand_common::clock::Instant now, Outcome outcome);

    mutable std::mutex lock_;
    Entries entries_;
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

#include <brovand_api/auth/limiters.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using brovand_api::auth::LIMITER_MAX_ENTRIES;
using brovand_api::auth::LoginAttemptLimiter;
using brovand_api::auth::SetupAttemptLimiter;
using brovand_common::clock::Instant;
using namespace std::chrono_literals;

// A fixed monotonic origin; the limiters only compare instants.
const Instant T0 = Instant{} + 1000h;

// One check let through and failed; the lock-out it engaged, if any.
std::optional<LoginAttemptLimiter::Lockout> record_failure(LoginAttemptLimiter& limiter, std::string_view ip,
                                                           Instant now) {
    auto admitted = limiter.begin(ip, now);
    auto* attempt = std::get_if<LoginAttemptLimiter::Attempt>(&admitted);
    EXPECT_NE(attempt, nullptr) << ip;
    return attempt ? attempt->failed(now) : std::nullopt;
}

// The seconds an attempt at `now` is told to wait; nothing when it may go on
// (it is then dropped unchecked).
std::optional<std::uint64_t> retry_after(LoginAttemptLimiter& limiter, std::string_view ip, Instant now) {
    auto admitted = limiter.begin(ip, now);
    if (const auto* wait = std::get_if<std::uint64_t>(&admitted)) return *wait;
    return std::nullopt;
}

// Four failures, then the fifth engages a lock-out whose length is returned.
std::uint64_t lock_out(LoginAttemptLimiter& limiter, std::string_view ip, Instant now) {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_failure(limiter, ip, now));
    const auto lock = record_failure(limiter, ip, now);
    EXPECT_TRUE(lock.has_value());
    return lock ? lock->backoff_secs : 0;
}

TEST(SimLoginLimiter, FifthFailureLocksAndRetryAfterCountsDownInWholeSeconds) {
    LoginAttemptLimiter limiter;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_failure(limiter, "10.0.0.1", T0));
    const auto lock = record_failure(limiter, "10.0.0.1", T0);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->lockouts, 1u);
    EXPECT_EQ(lock->backoff_secs, 15u);

    struct Case {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> retry;
    };
    for (const Case& c : {Case{0ms, 15}, Case{400ms, 14}, Case{14600ms, 1}, Case{14999ms, 1}}) {
        SCOPED_TRACE(c.at.count());
        EXPECT_EQ(retry_after(limiter, "10.0.0.1", T0 + c.at), c.retry);
    }
    // Another address, and the same host over IPv6 or IPv4-mapped IPv6, are
    // separate keys.
    for (const char* other : {"10.0.0.2", "::1", "::ffff:10.0.0.1"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(retry_after(limiter, other, T0 + 1s));
    }
    // Once the lock has passed, the next request clears it.
    EXPECT_FALSE(retry_after(limiter, "10.0.0.1", T0 + 15s));
}

TEST(SimLoginLimiter, LockOutsDoubleUpTo900Seconds) {
    LoginAttemptLimiter limiter;
    Instant now = T0;
    const std::uint64_t expected[] = {15, 30, 60, 120, 240, 480, 900, 900};
    for (const std::uint64_t secs : expected) {
        SCOPED_TRACE(secs);
        EXPECT_EQ(lock_out(limiter, "192.0.2.7", now), secs);
        EXPECT_TRUE(retry_after(limiter, "192.0.2.7", now + std::chrono::seconds(secs) - 1ms));
        now += std::chrono::seconds(secs);
        EXPECT_FALSE(retry_after(limiter, "192.0.2.7", now));
    }
}

TEST(SimLoginLimiter, WindowRestartsAfter300SecondsAndSuccessForgets) {
    LoginAttemptLimiter limiter;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_failure(limiter, "a", T0));
    // After a pause of 300 s the count starts again at one.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_failure(limiter, "a", T0 + 300s));
    EXPECT_TRUE(record_failure(limiter, "a", T0 + 300s));

    // Four failures and a success: the record is gone, so the next lock is
    // the first one again.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_failure(limiter, "b", T0));
    std::get<LoginAttemptLimiter::Attempt>(limiter.begin("b", T0)).succeeded(T0);
    EXPECT_EQ(limiter.size(), 1u);
    EXPECT_EQ(lock_out(limiter, "b", T0 + 1s), 15u);
}

TEST(SimLoginLimiter, BoundedTableKeepsLockedAddresses) {
    LoginAttemptLimiter limiter;
    lock_out(limiter, "198.51.100.1", T0);
    // 5000 other addresses fail once each, a millisecond apart.
    for (int i = 0; i < 5000; ++i) {
        (void)record_failure(limiter, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                     T0 + std::chrono::milliseconds(i));
    }
    EXPECT_LE(limiter.size(), LIMITER_MAX_ENTRIES);
    // The earlier lock still holds.
    EXPECT_TRUE(retry_after(limiter, "198.51.100.1", T0 + 10s));
    // The newest address kept its count: four more failures lock it.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(record_failure(limiter, "10.1.19.135", T0 + 10s));
    EXPECT_TRUE(record_failure(limiter, "10.1.19.135", T0 + 10s));
}

// `n` checks of `ip` let through at `now` and left running.
std::vector<LoginAttemptLimiter::Attempt> hold(LoginAttemptLimiter& limiter, std::string_view ip, Instant now, int n) {
    std::vector<LoginAttemptLimiter::Attempt> running;
    for (int i = 0; i < n; ++i) {
        auto admitted = limiter.begin(ip, now);
        auto* attempt = std::get_if<LoginAttemptLimiter::Attempt>(&admitted);
        EXPECT_NE(attempt, nullptr) << i;
        if (attempt) running.push_back(std::move(*attempt));
    }
    return running;
}

// Checks that run at the same time are counted before they end: five at
// once use the address's allowance, the sixth waits for the lock they would
// engage, and their failures engage it once.
TEST(SimLoginLimiter, RunningChecksHoldTheirPlaces) {
    LoginAttemptLimiter limiter;
    std::vector<LoginAttemptLimiter::Attempt> running = hold(limiter, "10.0.0.1", T0, 5);
    EXPECT_EQ(retry_after(limiter, "10.0.0.1", T0), 15u);
    // Failures already counted share the allowance with running checks.
    EXPECT_FALSE(record_failure(limiter, "10.0.0.2", T0));
    EXPECT_FALSE(record_failure(limiter, "10.0.0.2", T0));
    std::vector<LoginAttemptLimiter::Attempt> other = hold(limiter, "10.0.0.2", T0, 3);
    EXPECT_EQ(retry_after(limiter, "10.0.0.2", T0), 15u);

    std::vector<std::uint32_t> engaged;
    for (auto& attempt : running) {
        if (const auto lock = attempt.failed(T0 + 1s)) engaged.push_back(lock->lockouts);
    }
    EXPECT_EQ(engaged, std::vector<std::uint32_t>{1});
    // The lock runs from the failure that engaged it.
    EXPECT_EQ(retry_after(limiter, "10.0.0.1", T0 + 1s), 15u);
    EXPECT_FALSE(retry_after(limiter, "10.0.0.1", T0 + 16s));
}

TEST(SimLoginLimiter, UncheckedAttemptsGiveTheirPlacesBack) {
    LoginAttemptLimiter limiter;
    {
        // Ended before their check (a short password, a store that cannot
        // be read): nothing is counted, the address is not even kept.
        const auto dropped = hold(limiter, "10.0.0.1", T0, 5);
    }
    EXPECT_EQ(limiter.size(), 0u);
    EXPECT_EQ(lock_out(limiter, "10.0.0.1", T0), 15u);
}

// A success forgets the failures and lock-outs, not the checks still
// running: with four of them, one more may start, then the allowance is
// used again, and their failures lock as a first lock-out.
TEST(SimLoginLimiter, SuccessForgetsFailuresButNotRunningChecks) {
    LoginAttemptLimiter limiter;
    EXPECT_EQ(lock_out(limiter, "10.0.0.1", T0), 15u);
    std::vector<LoginAttemptLimiter::Attempt> running = hold(limiter, "10.0.0.1", T0 + 15s, 5);
    running.front().succeeded(T0 + 16s);
    std::vector<LoginAttemptLimiter::Attempt> more = hold(limiter, "10.0.0.1", T0 + 16s, 1);
    EXPECT_EQ(retry_after(limiter, "10.0.0.1", T0 + 16s), 15u);
    for (std::size_t i = 1; i < running.size(); ++i) EXPECT_FALSE(running[i].failed(T0 + 17s));
    const auto last = more.front().failed(T0 + 17s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->lockouts, 1u);
    EXPECT_EQ(last->backoff_secs, 15u);
}

TEST(SimLoginLimiter, BoundedTableKeepsAddressesWithRunningChecks) {
    LoginAttemptLimiter limiter;
    std::vector<LoginAttemptLimiter::Attempt> running = hold(limiter, "198.51.100.1", T0, 5);
    for (int i = 0; i < 5000; ++i) {
        (void)record_failure(limiter, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                             T0 + std::chrono::milliseconds(i));
    }
    EXPECT_LE(limiter.size(), LIMITER_MAX_ENTRIES);
    EXPECT_EQ(retry_after(limiter, "198.51.100.1", T0 + 10s), 15u);
}

TEST(SimSetupLimiter, ThreeAttemptsPerMinutePerAddress) {
    SetupAttemptLimiter limiter;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("10.0.0.1", T0 + std::chrono::seconds(i)));
    EXPECT_FALSE(limiter.admit("10.0.0.1", T0 + 59s));
    EXPECT_TRUE(limiter.admit("10.0.0.2", T0 + 59s));
    // 60 s after the window's start a new window begins.
    EXPECT_TRUE(limiter.admit("10.0.0.1", T0 + 60s));

    // Bounded: a flood of one-off addresses keeps the limited one limited.
    SetupAttemptLimiter flood;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(flood.admit("victim", T0));
    for (int i = 0; i < 5000; ++i) (void)flood.admit("x" + std::to_string(i), T0 + std::chrono::milliseconds(i));
    EXPECT_LE(flood.size(), LIMITER_MAX_ENTRIES);
    EXPECT_FALSE(flood.admit("victim", T0 + 10s));
}

}  // namespace

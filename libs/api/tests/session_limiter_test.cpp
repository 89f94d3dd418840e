#include <brovand_api/auth/limiters.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using brovand_api::auth::LIMITER_MAX_ENTRIES;
using brovand_api::auth::LoginAttemptLimiter;
using brovand_api::auth::SetupAttemptLimiter;
using brovand_common::clock::Instant;
using namespace std::chrono_literals;

// A fixed monotonic origin; the limiters only compare instants.
const Instant T0 = Instant{} + 1000h;

// Four failures, then the fifth engages a lock-out whose length is returned.
std::uint64_t lock_out(LoginAttemptLimiter& limiter, std::string_view ip, Instant now) {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.record_failure(ip, now));
    const auto lock = limiter.record_failure(ip, now);
    EXPECT_TRUE(lock.has_value());
    return lock ? lock->backoff_secs : 0;
}

TEST(SimLoginLimiter, FifthFailureLocksAndRetryAfterCountsDownInWholeSeconds) {
    LoginAttemptLimiter limiter;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.record_failure("10.0.0.1", T0));
    const auto lock = limiter.record_failure("10.0.0.1", T0);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->lockouts, 1u);
    EXPECT_EQ(lock->backoff_secs, 15u);

    struct Case {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> retry;
    };
    for (const Case& c : {Case{0ms, 15}, Case{400ms, 14}, Case{14600ms, 1}, Case{14999ms, 1}}) {
        SCOPED_TRACE(c.at.count());
        EXPECT_EQ(limiter.retry_after("10.0.0.1", T0 + c.at), c.retry);
    }
    // Another address, and the same host over IPv6 or IPv4-mapped IPv6, are
    // separate keys.
    for (const char* other : {"10.0.0.2", "::1", "::ffff:10.0.0.1"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(limiter.retry_after(other, T0 + 1s));
    }
    // Once the lock has passed, the next request clears it.
    EXPECT_FALSE(limiter.retry_after("10.0.0.1", T0 + 15s));
}

TEST(SimLoginLimiter, LockOutsDoubleUpTo900Seconds) {
    LoginAttemptLimiter limiter;
    Instant now = T0;
    const std::uint64_t expected[] = {15, 30, 60, 120, 240, 480, 900, 900};
    for (const std::uint64_t secs : expected) {
        SCOPED_TRACE(secs);
        EXPECT_EQ(lock_out(limiter, "192.0.2.7", now), secs);
        EXPECT_TRUE(limiter.retry_after("192.0.2.7", now + std::chrono::seconds(secs) - 1ms));
        now += std::chrono::seconds(secs);
        EXPECT_FALSE(limiter.retry_after("192.0.2.7", now));
    }
}

TEST(SimLoginLimiter, WindowRestartsAfter300SecondsAndSuccessForgets) {
    LoginAttemptLimiter limiter;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.record_failure("a", T0));
    // After a pause of 300 s the count starts again at one.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.record_failure("a", T0 + 300s));
    EXPECT_TRUE(limiter.record_failure("a", T0 + 300s));

    // Four failures and a success: the record is gone, so the next lock is
    // the first one again.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.record_failure("b", T0));
    limiter.record_success("b");
    EXPECT_EQ(limiter.size(), 1u);
    EXPECT_EQ(lock_out(limiter, "b", T0 + 1s), 15u);
}

TEST(SimLoginLimiter, BoundedTableKeepsLockedAddresses) {
    LoginAttemptLimiter limiter;
    lock_out(limiter, "198.51.100.1", T0);
    // 5000 other addresses fail once each, a millisecond apart.
    for (int i = 0; i < 5000; ++i) {
        (void)limiter.record_failure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                     T0 + std::chrono::milliseconds(i));
    }
    EXPECT_LE(limiter.size(), LIMITER_MAX_ENTRIES);
    // The earlier lock still holds.
    EXPECT_TRUE(limiter.retry_after("198.51.100.1", T0 + 10s));
    // The newest address kept its count: four more failures lock it.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.record_failure("10.1.19.135", T0 + 10s));
    EXPECT_TRUE(limiter.record_failure("10.1.19.135", T0 + 10s));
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

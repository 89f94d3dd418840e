/*
 * Tests the client's standalone helpers: the growing wait of the automatic fallback, the jittered
 * delay, SV2 URL validation, and the building of a client configuration. The dwell helper advances
 * a counter owned by its caller, so the order of calls matters there. The configuration tests
 * share a fixture that supplies a test clock and channel ends.
 */
#include <brovand_stratum/v2/client.hpp>

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/watch.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

namespace brovand_stratum::v2::client {
namespace {

using namespace std::chrono_literals;

// The first three results are 1800 + 45, 3600 + 135 and 7200 + 45 seconds: a doubling base plus an
// offset that can change from step to step. From the fourth call on, the value is a flat 14400.
TEST(AutoFallbackDwell, KnownAnswersForOneUrlAndTheCounterAdvances) {
    std::uint32_t counter = 0;
    const std::string url = "stratum2+tcp://pool.example.com:34255";
    EXPECT_EQ(auto_fallback_dwell(counter, url), 1845s);
    EXPECT_EQ(auto_fallback_dwell(counter, url), 3735s);
    EXPECT_EQ(auto_fallback_dwell(counter, url), 7245s);
    EXPECT_EQ(auto_fallback_dwell(counter, url), 14400s);
    EXPECT_EQ(counter, 4U);
    EXPECT_EQ(auto_fallback_dwell(counter, url), 14400s);

    // At its maximum the counter stays put. Wrapping to 0 would drop the wait back to the shortest
    // step.
    std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(auto_fallback_dwell(top, url), 14400s);
    EXPECT_EQ(top, std::numeric_limits<std::uint32_t>::max());
}

TEST(AutoFallbackDwell, OffsetIsStablePerUrlAndSpreadsAcrossUrls) {
    std::set<long> offsets;
    for (int i = 0; i < 40; ++i) {
        const std::string url = "stratum2+tcp://pool" + std::to_string(i) + ".example.com:34255";
        // Two separate counters at the same step must give the same wait, so the offset cannot
        // come from a random source.
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        const auto first = auto_fallback_dwell(a, url);
        EXPECT_EQ(first, auto_fallback_dwell(b, url));
        EXPECT_GE(first, 1800s);
        EXPECT_LE(first, 1980s);
        EXPECT_EQ((first.count() - 1800) % 45, 0);
        offsets.insert(first.count());
    }
    // Multiples of 45 from 0 to 180 allow five offsets, and the 40 URLs together must hit all of
    // them.
    EXPECT_EQ(offsets.size(), 5U);
}

TEST(JitteredDelay, StaysWithinAQuarterAndAboveTheFloor) {
    // The delay is random, so the bounds are checked over many draws.
    for (int i = 0; i < 2000; ++i) {
        const auto one = jittered_delay(1s);
        EXPECT_GE(one, 750ms);
        EXPECT_LE(one, 1249ms);
        const auto sixty = jittered_delay(60s);
        EXPECT_GE(sixty, 45s);
        EXPECT_LT(sixty, 75s);
        // A quarter off 120 ms would be 90 ms, which the 100 ms floor lifts.
        EXPECT_GE(jittered_delay(120ms), 100ms);
    }
    EXPECT_EQ(jittered_delay(0ms), 100ms);
    EXPECT_EQ(jittered_delay(3ms), 100ms);
}

TEST(ValidateSv2Url, AcceptsSv2FormsIgnoringTheAuthorityKeyAndPrefixesErrors) {
    auto ok = validate_sv2_url("stratum2+tcp://pool.example.com:34255/9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->host, "pool.example.com");
    EXPECT_EQ(ok->port, 34255);
    EXPECT_TRUE(validate_sv2_url("sv2+tcp://10.0.0.1:3336").has_value());

    auto v1 = validate_sv2_url("stratum+tcp://pool.example.com:3333");
    ASSERT_FALSE(v1.has_value());
    EXPECT_TRUE(v1.error().message().starts_with("Invalid SV2 pool URL: "));
    EXPECT_EQ(v1.error().message(), "Invalid SV2 pool URL: " + v1.error().error.message());
    EXPECT_FALSE(validate_sv2_url("stratum2+tcp://pool.example.com").has_value());
}

class Sv2ConfigTest : public ::testing::Test {
protected:
    // The channel halves that do not go into the config are destroyed on return, so it suits tests
    // that only read settings.
    Sv2ClientConfig make(router::StratumRouterConfig cfg) {
        auto [jt, jr] = mpsc::channel<work::StratumJob>(4);
        auto [st, sr] = mpsc::channel<ShareSubmission>(4);
        auto [et, er] = mpsc::channel<StratumEvent>(4);
        return Sv2ClientConfig(std::move(cfg), clock, std::move(jt), std::move(sr), std::move(et));
    }
    // The clock is constructed from io, so io must stay declared first.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
};

TEST_F(Sv2ConfigTest, PrimaryEndpointTakesTheSv2UrlWhenSet) {
    router::StratumRouterConfig cfg;
    cfg.url = "stratum+tcp://v1.example.com:3333";
    cfg.worker = "w";
    cfg.split_bps = 7000;
    // Without an sv2_url the endpoint falls back to the general URL, whatever its scheme.
    EXPECT_EQ(primary_sv2_endpoint(make(cfg)).url, "stratum+tcp://v1.example.com:3333");
    cfg.sv2_url = "stratum2+tcp://v2.example.com:34255";
    const auto ep = primary_sv2_endpoint(make(cfg));
    EXPECT_EQ(ep.url, "stratum2+tcp://v2.example.com:34255");
    EXPECT_EQ(ep.sv2_url, cfg.sv2_url);
    EXPECT_EQ(ep.worker, "w");
    EXPECT_EQ(ep.split_bps, std::optional<std::uint16_t>(7000));
}

TEST_F(Sv2ConfigTest, WithEventSenderReplacesTheHandle) {
    jd::JdRuntimeStatus enabled;
    enabled.enabled = true;
    auto [tx1, rx1] = brovand_common::sync::watch::channel(jd::JdRuntimeStatus{});
    auto [tx2, rx2] = brovand_common::sync::watch::channel(enabled);
    // The two watch channels differ in their enabled flag, so the checks below can tell which
    // handle was kept; the word must change along with it.
    auto cfg = make({}).with_event_sender(rx1, 7).with_event_sender(rx2, 9);
    ASSERT_TRUE(cfg.event_sender.has_value());
    EXPECT_EQ(cfg.event_sender_word, 9U);
    EXPECT_TRUE(cfg.event_sender->borrow()->enabled);
}

}  // namespace
}  // namespace brovand_stratum::v2::client

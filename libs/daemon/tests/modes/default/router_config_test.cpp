#include <brovand/modes/default/router_config.hpp>
#include <brovand_stratum/router.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace daemon = brovand::daemon;
using brovand::config::BrovandConfig;
using brovand::config::DonationConfig;
using brovand::config::PoolEndpoint;
using brovand_common::SecretString;
using brovand_common::sim::CaptureSubscriber;

constexpr std::string_view CONNECT = "Connecting to mining pool — this is where your hashpower earns bitcoin";

BrovandConfig full_config() {
    BrovandConfig c;
    c.pool.url = "stratum+tcp://pool.example:3333";
    c.pool.worker = "alice.rig1";
    c.pool.password = SecretString("pw");
    c.pool.sv2_url = "stratum2+tcp://pool.example:3336";
    c.pool.protocol = "sv2";
    c.pool.routing_mode = "weighted_split";
    c.pool.split_cycle_duration_s = 600;
    c.pool.split_bps = 7000;
    c.pool.priority = 1;
    c.pool.smart_failover_enabled = true;
    c.pool.smart_failover_drive = true;
    c.pool.primary_return_stability_secs = 60;
    c.pool.no_notify_failover_secs = 0;
    c.pool.reject_rate_failover_min_samples = 20;
    c.pool.reject_rate_failover_pct = 15;
    c.pool.failover1 = PoolEndpoint{.url = "stratum+tcp://backup.example:3333",
                                    .worker = "bob",
                                    .password = SecretString("x1"),
                                    .sv2_url = "stratum2+tcp://backup.example:3336",
                                    .protocol = "v1",
                                    .split_bps = 3000,
                                    .priority = 2};
    PoolEndpoint third;
    third.url = "stratum+tcp://third.example:3333";
    third.worker = "carol";
    third.priority = 3;
    c.pool.failover2 = third;
    c.mining.suggest_difficulty = 4096;
    c.mining.version_rolling_mask = 0x1FFFE000;
    c.hash_on_disconnect.enabled = false;
    return c;
}

TEST(DaemonRouterConfig, CopiesEveryPoolSetting) {
    const BrovandConfig c = full_config();
    DonationConfig donation;
    donation.percent = 1.5F;
    donation.pool_url = "stratum+tcp://given.example:1";
    donation.fallback_password = SecretString("fb");

    const auto r = daemon::build_stratum_router_config(c, donation, true, false);
    EXPECT_EQ(r.suggest_difficulty, 4096U);
    EXPECT_EQ(r.url, c.pool.url);
    EXPECT_EQ(r.worker, "alice.rig1");
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(r.sv2_url, c.pool.sv2_url);
    EXPECT_EQ(r.protocol, "sv2");
    EXPECT_EQ(r.router_protocol, "sv2");
    EXPECT_EQ(r.split_bps, 7000);
    EXPECT_EQ(r.routing_mode, "weighted_split");
    EXPECT_EQ(r.split_cycle_duration_s, 600U);
    EXPECT_TRUE(r.smart_failover_enabled);
    EXPECT_TRUE(r.smart_failover_drive);
    // Explicit values, an explicit 0 included, are kept.
    EXPECT_EQ(r.primary_return_stability_secs, 60U);
    EXPECT_EQ(r.no_notify_failover_secs, 0U);
    EXPECT_EQ(r.reject_rate_failover_min_samples, 20U);
    EXPECT_EQ(r.reject_rate_failover_pct, 15);
    EXPECT_EQ(r.version_rolling_mask, 0x1FFFE000U);
    EXPECT_FALSE(r.hash_on_disconnect);
    EXPECT_TRUE(r.version_rolling);
    EXPECT_FALSE(r.sv2_extended_channel);
    EXPECT_EQ(r.sv2_max_frame_bytes, 1048576U);
    EXPECT_EQ(r.v1_max_line_bytes, 65536U);
    EXPECT_EQ(r.nominal_hashrate_ghs, 0.0F);

    // The donation slice is the caller's, not the configured section.
    EXPECT_EQ(r.donation, daemon::router_donation(donation));
    EXPECT_EQ(r.donation.pool_url, "stratum+tcp://given.example:1");
    EXPECT_EQ(r.donation.percent, 1.5F);
    EXPECT_EQ(r.donation.fallback_password, "fb");

    // Failover entries lose only their priority.
    const daemon::RouterEndpoint f1{.url = "stratum+tcp://backup.example:3333",
                                    .worker = "bob",
                                    .password = SecretString("x1"),
                                    .sv2_url = "stratum2+tcp://backup.example:3336",
                                    .protocol = "v1",
                                    .split_bps = 3000};
    EXPECT_EQ(r.failover1, f1);
    ASSERT_TRUE(r.failover2.has_value());
    EXPECT_EQ(r.failover2->url, "stratum+tcp://third.example:3333");
    EXPECT_EQ(r.failover2->password, "x");
    EXPECT_EQ(r.failover2->sv2_url, std::nullopt);
    EXPECT_EQ(r.failover2->protocol, std::nullopt);
    EXPECT_EQ(r.failover2->split_bps, std::nullopt);

    const auto r2 = daemon::build_stratum_router_config(c, donation, false, true);
    EXPECT_FALSE(r2.version_rolling);
    EXPECT_TRUE(r2.sv2_extended_channel);
}

TEST(DaemonRouterConfig, UnsetThresholdsAndProtocolTakeTheirDefaults) {
    BrovandConfig c;
    c.pool.url = "stratum+tcp://pool.example:3333";
    const auto r = daemon::build_stratum_router_config(c, c.donation, false, false);
    EXPECT_EQ(r.primary_return_stability_secs, 900U);
    EXPECT_EQ(r.no_notify_failover_secs, 300U);
    EXPECT_EQ(r.reject_rate_failover_min_samples, 100U);
    EXPECT_EQ(r.reject_rate_failover_pct, 0);
    EXPECT_EQ(r.protocol, std::nullopt);
    EXPECT_EQ(r.router_protocol, std::nullopt);
    EXPECT_EQ(r.sv2_url, std::nullopt);
    EXPECT_EQ(r.split_bps, std::nullopt);
    EXPECT_EQ(r.failover1, std::nullopt);
    EXPECT_EQ(r.failover2, std::nullopt);
    EXPECT_EQ(r.routing_mode, "failover");
    EXPECT_EQ(r.split_cycle_duration_s, 1800U);
    EXPECT_EQ(r.suggest_difficulty, c.mining.suggest_difficulty);
    EXPECT_TRUE(r.hash_on_disconnect);
}

TEST(DaemonRouterConfig, DefaultRunExtendedChannel) {
    struct Case {
        const char* channel_type;
        bool jd_enabled;
        bool extended;
    };
    const Case cases[] = {
        {"extended", false, true}, {"EXTENDED", false, true}, {"eXtEnDeD", false, true},
        {"extended ", false, false}, {"extend", false, false}, {"standard", false, false},
        {"extended ", true, true},   {"standard", true, true},  {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.channel_type << "\" jd=" << c.jd_enabled);
        BrovandConfig config;
        config.sv2.channel_type = c.channel_type;
        config.job_declaration.enabled = c.jd_enabled;
        EXPECT_EQ(daemon::default_run_extended_channel(config), c.extended);
        EXPECT_EQ(daemon::default_run_router_config(config).sv2_extended_channel, c.extended);
    }
}

TEST(DaemonRouterConfig, DefaultRunRecordUsesTheConfiguredSections) {
    BrovandConfig c = full_config();
    c.mining.version_rolling = false;
    c.donation.percent = 3.0F;
    const auto r = daemon::default_run_router_config(c);
    EXPECT_EQ(r, daemon::build_stratum_router_config(c, c.donation, false, false));
    EXPECT_EQ(r.donation.percent, 3.0F);
}

TEST(DaemonRouterConfig, PoolConnectLineRedactsUrlAndMasksWorker) {
    BrovandConfig c;
    c.pool.url = "stratum+tcp://user:secret@pool.example:3333";
    c.pool.worker = "bc1qexampleexampleexample.rig1";
    {
        CaptureSubscriber capture;
        daemon::log_pool_connect(c);
        const auto events = capture.with_message(CONNECT);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].target, "brovand::daemon");
        EXPECT_EQ(events[0].field("pool"), "stratum+tcp://pool.example:3333");
        EXPECT_EQ(events[0].field("worker"), "bc1qex…rig1");
        EXPECT_EQ(events[0].field("protocol"), "None");
    }
    c.pool.protocol = "auto";
    CaptureSubscriber capture;
    daemon::log_pool_connect(c);
    const auto events = capture.with_message(CONNECT);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].field("protocol"), "Some(\"auto\")");
}

// The address shown while a Stratum V2 session runs is the one the router dials.
TEST(DaemonRouterConfig, Sv2EndpointIsTheAddressTheRouterDials) {
    struct Case {
        std::optional<std::string> protocol;
        std::optional<std::string> sv2_url;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "stratum2+tcp://v2.example:34255", "stratum2+tcp://v2.example:34255"},
        {"auto", "stratum2+tcp://v2.example:34255", "stratum2+tcp://v2.example:34255"},
        {"v2", std::nullopt, "stratum+tcp://pool.example:3333"},
        {"sv2", "  ", "stratum+tcp://pool.example:3333"},
        // A blank V2 address is none, as the configuration check takes it.
        {std::nullopt, "  ", ""},
        {"v1", "stratum2+tcp://v2.example:34255", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol.value_or("(none)"));
        BrovandConfig config;
        config.pool.url = "stratum+tcp://pool.example:3333";
        config.pool.protocol = c.protocol;
        config.pool.sv2_url = c.sv2_url;
        EXPECT_EQ(brovand_stratum::router::sv2_endpoint_url(daemon::default_run_router_config(config)).value_or(""),
                  c.expected);
    }
}

}  // namespace

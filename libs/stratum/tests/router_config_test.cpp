#include <brovand_stratum/router.hpp>
#include <brovand_stratum/sim/sv2_pool_sim.hpp>
#include <brovand_stratum/v2/client_config.hpp>

#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_stratum::router::PoolUrlFamily;
using brovand_stratum::router::PoolUrlValidationError;
using brovand_stratum::router::validate_pool_url;
using Kind = PoolUrlValidationError::Kind;

constexpr std::string_view V1_SCHEME_TEXT =
    "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port";
constexpr std::string_view SV2_SCHEME_TEXT = "unsupported scheme; use stratum2+tcp://host:port or sv2+tcp://host:port";

TEST(PoolUrl, AcceptedFormsGiveHostPortAndFamily) {
    struct Case {
        std::string url;
        PoolUrlFamily family;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"stratum+tcp://pool1:3333", PoolUrlFamily::V1, "pool1", 3333},
        {"stratum+tls://pool.example.com:443", PoolUrlFamily::V1, "pool.example.com", 443},
        {"stratum+ssl://pool1:65535", PoolUrlFamily::V1, "pool1", 65535},
        {"stratum+tcp://pool1:+3333", PoolUrlFamily::V1, "pool1", 3333},
        {"stratum+tcp://10.0.0.5:3333", PoolUrlFamily::V1, "10.0.0.5", 3333},
        {"stratum+tcp://[::1]:3333", PoolUrlFamily::V1, "::1", 3333},
        {"stratum+tcp://a-b.c-d.example:1", PoolUrlFamily::V1, "a-b.c-d.example", 1},
        {"stratum2+tcp://pool1:3336", PoolUrlFamily::Sv2, "pool1", 3336},
        {"sv2+tcp://[2001:db8::1]:34255", PoolUrlFamily::Sv2, "2001:db8::1", 34255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = validate_pool_url(c.url, c.family);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->host, c.host);
        EXPECT_EQ(result->port, c.port);
        EXPECT_EQ(result->sv2, c.family == PoolUrlFamily::Sv2);
    }
}

TEST(PoolUrl, EachRefusalKindWithItsText) {
    struct Case {
        std::string url;
        PoolUrlFamily family;
        Kind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {"", PoolUrlFamily::V1, Kind::EmptyUrl, "URL is empty"},
        {"   ", PoolUrlFamily::Sv2, Kind::EmptyUrl, "URL is empty"},
        {" stratum+tcp://pool1:3333", PoolUrlFamily::V1, Kind::SurroundingWhitespace,
         "URL must not contain leading or trailing whitespace"},
        {"stratum+tcp://pool1:3333\n", PoolUrlFamily::V1, Kind::SurroundingWhitespace,
         "URL must not contain leading or trailing whitespace"},
        {"stratum+tcp://pool1 :3333", PoolUrlFamily::V1, Kind::EmbeddedWhitespace, "URL contains embedded whitespace"},
        // U+00A0 no-break space inside the host.
        {"stratum+tcp://po\xC2\xA0ol1:3333", PoolUrlFamily::V1, Kind::EmbeddedWhitespace,
         "URL contains embedded whitespace"},
        // A zero-width space is not white space, but no host may hold it.
        {"sv2+tcp://po\xE2\x80\x8Bol1:3336", PoolUrlFamily::Sv2, Kind::HostInvalid, "host is invalid"},
        {"STRATUM+TCP://pool1:3333", PoolUrlFamily::V1, Kind::UnsupportedScheme, V1_SCHEME_TEXT},
        {"tcp://pool1:3333", PoolUrlFamily::V1, Kind::UnsupportedScheme, V1_SCHEME_TEXT},
        {"sv2+tcp://pool1:3336", PoolUrlFamily::V1, Kind::UnsupportedScheme, V1_SCHEME_TEXT},
        {"stratum+tcp://pool1:3333", PoolUrlFamily::Sv2, Kind::UnsupportedScheme, SV2_SCHEME_TEXT},
        {"stratum+tcp://user:secret@pool1:3333", PoolUrlFamily::V1, Kind::Credentials, "URL must not embed credentials"},
        {"stratum+tcp://user@pool1:3333/path", PoolUrlFamily::V1, Kind::Credentials, "URL must not embed credentials"},
        {"stratum+tcp://pool1:3333/path", PoolUrlFamily::V1, Kind::PathQueryOrFragment,
         "URL must not contain a path, query string, or fragment"},
        {"stratum+tcp://pool1:3333?x=1", PoolUrlFamily::V1, Kind::PathQueryOrFragment,
         "URL must not contain a path, query string, or fragment"},
        {"stratum+tcp://pool1:3333#frag", PoolUrlFamily::V1, Kind::PathQueryOrFragment,
         "URL must not contain a path, query string, or fragment"},
        {"stratum+tcp://pool1", PoolUrlFamily::V1, Kind::PortMissing, "port is missing"},
        {"stratum+tcp://pool1:", PoolUrlFamily::V1, Kind::PortMissing, "port is missing"},
        {"stratum+tcp://:3333", PoolUrlFamily::V1, Kind::HostEmpty, "host is empty"},
        {"stratum+tcp://pool1:0", PoolUrlFamily::V1, Kind::PortInvalid, "port is invalid"},
        {"stratum+tcp://pool1:65536", PoolUrlFamily::V1, Kind::PortInvalid, "port is invalid"},
        {"stratum+tcp://pool1:-1", PoolUrlFamily::V1, Kind::PortInvalid, "port is invalid"},
        {"stratum+tcp://pool1:+", PoolUrlFamily::V1, Kind::PortInvalid, "port is invalid"},
        {"stratum+tcp://pool1:99999999999999999999", PoolUrlFamily::V1, Kind::PortInvalid, "port is invalid"},
        {"stratum+tcp://[::1]", PoolUrlFamily::V1, Kind::PortMissing, "port is missing"},
        {"stratum+tcp://[::1]3333", PoolUrlFamily::V1, Kind::PortMissing, "port is missing"},
        {"stratum+tcp://[::1:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://::1:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://[]:3333", PoolUrlFamily::V1, Kind::HostEmpty, "host is empty"},
        {"stratum+tcp://[::g]:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://-pool.example:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://pool-.example:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://pool..example:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://pool.example.:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
        {"stratum+tcp://po_ol:3333", PoolUrlFamily::V1, Kind::HostInvalid, "host is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = validate_pool_url(c.url, c.family);
        ASSERT_FALSE(result.has_value()) << result->host;
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message(), c.text);
    }
}

// The pool's authority key is the one path a V2 URL may carry: the session
// pins the server certificate to it. A V1 URL, a second segment, a query
// or a key the session would refuse keep the path refusal.
TEST(PoolUrl, AStratumV2UrlMayEndInThePoolsAuthorityKeyAndNothingElse) {
    std::vector<std::uint8_t> payload{0x01, 0x00};
    payload.resize(34, 0x02);
    const std::string key = brovand_stratum::sim::encode_base58check(payload);
    payload[0] = 0x02;
    const std::string version_2 = brovand_stratum::sim::encode_base58check(payload);

    for (const std::string& url : {"stratum2+tcp://pool.example:34255/" + key, "sv2+tcp://[::1]:3336/" + key}) {
        SCOPED_TRACE(url);
        const auto result = validate_pool_url(url, PoolUrlFamily::Sv2);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->host, url.starts_with("sv2") ? "::1" : "pool.example");
        EXPECT_EQ(result->port, url.starts_with("sv2") ? 3336 : 34255);
    }
    const struct {
        std::string url;
        PoolUrlFamily family;
    } refused[] = {
        {"stratum+tcp://pool.example:3333/" + key, PoolUrlFamily::V1},
        {"stratum2+tcp://pool.example:34255/", PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/" + key + "/", PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/" + key + "/more", PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/" + key + "?x=1", PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/" + key.substr(1), PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/" + version_2, PoolUrlFamily::Sv2},
        {"stratum2+tcp://pool.example:34255/0OIl", PoolUrlFamily::Sv2},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        const auto result = validate_pool_url(c.url, c.family);
        ASSERT_FALSE(result.has_value()) << result->host;
        EXPECT_EQ(result.error().kind, Kind::PathQueryOrFragment);
    }
    // The configuration's own check of an entry takes the key in either field.
    EXPECT_TRUE(brovand_stratum::router::validate_sv2_endpoint("pool", "stratum+tcp://pool.example:3333",
                                                               "stratum2+tcp://pool.example:34255/" + key, "v2"));
    EXPECT_TRUE(brovand_stratum::router::validate_sv2_endpoint("pool", "stratum2+tcp://pool.example:34255/" + key,
                                                               std::nullopt, "v2"));
}

TEST(StratumRouterConfig, DefaultsAreTheBuildersConstants) {
    const brovand_stratum::router::StratumRouterConfig config;
    EXPECT_EQ(config.v1_max_line_bytes, 65536U);
    EXPECT_EQ(config.sv2_max_frame_bytes, 1048576U);
    EXPECT_EQ(config.primary_return_stability_secs, 900U);
    EXPECT_EQ(config.no_notify_failover_secs, 300U);
    EXPECT_EQ(config.reject_rate_failover_min_samples, 100U);
    EXPECT_EQ(config.reject_rate_failover_pct, 0U);
    EXPECT_EQ(config.nominal_hashrate_ghs, 0.0F);
}

TEST(Sv2ClientConfig, CopiesTheHashrateAndReplacesTheWatchHandle) {
    namespace mpsc = brovand_common::sync::mpsc;
    namespace watch = brovand_common::sync::watch;
    using brovand_stratum::v2::jd::JdRuntimeStatus;
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    auto [job_tx, job_rx] = mpsc::channel<brovand_stratum::work::StratumJob>(4);
    auto [share_tx, share_rx] = mpsc::channel<brovand_stratum::ShareSubmission>(4);
    auto [status_tx, status_rx] = mpsc::channel<brovand_stratum::StratumEvent>(4);
    brovand_stratum::router::StratumRouterConfig router_config;
    router_config.nominal_hashrate_ghs = 13.5F;
    brovand_stratum::v2::client::Sv2ClientConfig config(router_config, clock, std::move(job_tx), std::move(share_rx),
                                                        std::move(status_tx));
    EXPECT_EQ(config.nominal_hashrate_ghs, 13.5F);
    EXPECT_FALSE(config.event_sender.has_value());
    EXPECT_EQ(config.acceptance.acceptance_pct(), 100.0);

    JdRuntimeStatus enabled;
    enabled.enabled = true;
    auto [first_tx, first_rx] = watch::channel(JdRuntimeStatus{});
    auto [second_tx, second_rx] = watch::channel(enabled);
    config = std::move(config).with_event_sender(first_rx, 1);
    config = std::move(config).with_event_sender(second_rx, 2);
    ASSERT_TRUE(config.event_sender.has_value());
    EXPECT_TRUE(config.event_sender->borrow()->enabled);
    EXPECT_EQ(config.event_sender_word, 2U);
}

}  // namespace

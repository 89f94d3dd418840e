// POST /api/pools and the pool save behind it: ordering, the hashrate split,
// the refusals (file untouched) and what lands in the configuration file.

#include <brovand_api/routes/pools/pool_save.hpp>
#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_api/routes/actions/remote.hpp>

#include "clocked_state_fixture.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace http = brovand_api::http;
using nlohmann::json;

constexpr std::string_view CONFIG = "/data/brovand.toml";

// A file with pools, settings the save must keep and a split in force.
constexpr std::string_view SEEDED = R"([general]
hostname = "rig"

[pool]
url = "stratum+tcp://old.example:3333"
worker = "old"
password = "x"
smart_failover = true
routing_mode = "weighted_split"
split_bps = 8000
split_cycle_duration_s = 1800

[pool.failover1]
url = "stratum+tcp://old2.example:3333"
worker = "old2"
password = "x"
split_bps = 2000
stale_key = 1
)";

json pool(std::string url, std::string worker = "w", std::string extra = "") {
    json p = json::parse("{" + extra + "}");
    p["url"] = std::move(url);
    p["worker"] = std::move(worker);
    p["password"] = "pw";
    return p;
}

json pools_body(std::vector<json> pools, json split = nullptr) {
    json body;
    body["pools"] = std::move(pools);
    if (!split.is_null()) body["hashrate_split"] = std::move(split);
    return body;
}

class PoolSaveFixture : public brovand_api::test::ClockedStateFixture {
protected:
    PoolSaveFixture() { brovand_api::test::grant_every_capability(*state); }

    http::Response post(const json& body) { return post_text(brovand_common::json::to_string(body)); }

    http::Response post_text(std::string body, std::string content_type = "application/json") {
        http::Request request;
        request.method = http::Method::Post;
        request.path = "/api/pools";
        request.headers.add("content-type", std::move(content_type));
        request.body = std::move(body);
        return run(rest::pool_routes()[1].handler(request, state));
    }

    std::string file() const { return tmp.exists(CONFIG) ? tmp.read(CONFIG) : std::string("<none>"); }
};

using PoolSave = PoolSaveFixture;

TEST_F(PoolSave, RefusalsLeaveTheFileByteIdentical) {
    const json two_v1 = json::array({pool("stratum+tcp://a.example:1"), pool("stratum+tcp://b.example:2")});
    auto split = [](std::string fields) { return json::parse("{\"enabled\":true" + fields + "}"); };
    struct Case {
        std::string name;
        json body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no pools", pools_body({}), "At least one pool URL is required"},
        {"only blank URLs", pools_body({pool("  "), pool("")}), "At least one pool URL is required"},
        {"four pools",
         pools_body({pool("stratum+tcp://a:1"), pool("stratum+tcp://b:1"), pool("stratum+tcp://c:1"),
                     pool("stratum+tcp://d:1")}),
         "BROVA_OS supports up to 3 dashboard-configured pools"},
        {"split over one pool", pools_body({pool("stratum+tcp://a:1")}, split("")),
         "Hashrate splitting currently supports exactly two configured pools: pool1 and pool2"},
        {"split index 0", pools_body(two_v1, split(",\"secondary_pool_index\":0")),
         "Hashrate splitting currently routes pool1/pool2 only"},
        {"split index 2", pools_body(two_v1, split(",\"secondary_pool_index\":2")),
         "Hashrate splitting currently routes pool1/pool2 only"},
        {"pct 0", pools_body(two_v1, split(",\"secondary_pct\":0")),
         "Hashrate split secondary_pct must be between 1 and 99"},
        {"pct 100", pools_body(two_v1, split(",\"secondary_pct\":100")),
         "Hashrate split secondary_pct must be between 1 and 99"},
        {"cycle 119", pools_body(two_v1, split(",\"cycle_duration_s\":119")),
         "Hashrate split cycle_duration_s must be between 120 and 86400"},
        {"cycle 86401", pools_body(two_v1, split(",\"cycle_duration_s\":86401")),
         "Hashrate split cycle_duration_s must be between 120 and 86400"},
        {"pct 3: 54 s window", pools_body(two_v1, split(",\"secondary_pct\":3")),
         "Hashrate split route windows must be at least 60s; current smallest window is 54s"},
        {"cycle 120 at 20 %", pools_body(two_v1, split(",\"cycle_duration_s\":120")),
         "Hashrate split route windows must be at least 60s; current smallest window is 24s"},
        {"pct 99 under 6000 s", pools_body(two_v1, split(",\"secondary_pct\":99,\"cycle_duration_s\":5999")),
         "Hashrate split route windows must be at least 60s; current smallest window is 59s"},
        {"split with protocol auto",
         pools_body({pool("stratum+tcp://a:1"), pool("stratum+tcp://b:2", "w", "\"protocol\":\"auto\"")}, split("")),
         "Hashrate splitting is V1-only in this build; remove SV2 URLs and use Stratum V1 pools"},
        {"split with an SV2 URL",
         pools_body({pool("stratum+tcp://a:1", "w", "\"sv2_url\":\"stratum2+tcp://a:3336\""), pool("stratum+tcp://b:2")},
                    split("")),
         "Hashrate splitting is V1-only in this build; remove SV2 URLs and use Stratum V1 pools"},
        {"V2 scheme in url", pools_body({pool("stratum2+tcp://a:3336")}),
         "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port"},
        {"trailing space", pools_body({pool("stratum+tcp://a:3333 ")}),
         "URL must not contain leading or trailing whitespace"},
        {"second pool checked too", pools_body({pool("stratum+tcp://a:1"), pool("stratum+tcp://u:p@b:2")}),
         "URL must not embed credentials"},
        // What the configuration loader refuses at the next start is refused
        // here, with the loader's text.
        {"split with a blank worker",
         pools_body({pool("stratum+tcp://a:1", " "), pool("stratum+tcp://b:2")}, split("")),
         "pool.routing_mode='weighted_split' requires both primary and secondary pool url/worker"},
        {"protocol v2 without sv2_url on a V1 URL",
         pools_body({pool("stratum+tcp://a:3333", "w", "\"protocol\":\"v2\"")}),
         "pool.url is invalid: unsupported scheme; use stratum2+tcp://host:port or sv2+tcp://host:port"},
        {"protocol sv2 without sv2_url on a failover",
         pools_body({pool("stratum+tcp://a:3333"), pool("stratum+tcp://b:3333", "w", "\"protocol\":\"SV2\"")}),
         "pool.failover1.url is invalid: unsupported scheme; use stratum2+tcp://host:port or sv2+tcp://host:port"},
        {"unchecked sv2_url",
         pools_body({pool("stratum+tcp://a:1"), pool("stratum+tcp://b:2"),
                     pool("stratum+tcp://c:3", "w", "\"sv2_url\":\"stratum2+tcp://c\"")}),
         "pool.failover2.sv2_url is invalid: port is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write(CONFIG, SEEDED);
        const http::Response r = post(c.body);
        EXPECT_EQ(r.status, 400);
        const json body = json::parse(r.body);
        EXPECT_EQ(body.at("error"), c.error);
        EXPECT_EQ(body.at("code"), "pool_validation");
        EXPECT_EQ(body.at("suggestion"), rest::POOL_SAVE_SUGGESTION);
        EXPECT_EQ(file(), SEEDED);
    }
    // Nothing written when there was no file either.
    tmp.write(CONFIG, "");
    std::filesystem::remove(tmp.path(CONFIG));
    EXPECT_EQ(post(pools_body({pool("stratum+tcp://a:3333 ")})).status, 400);
    EXPECT_FALSE(tmp.exists(CONFIG));
}

TEST_F(PoolSave, PoolThatIsNoTableFailsTheWrite) {
    tmp.write(CONFIG, "pool = \"x\"\n");
    const http::Response r = post(pools_body({pool("stratum+tcp://a.example:3333")}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":"pool_config_write_failed","error":"Failed to save pool config: [pool] is not a TOML table"})");
    EXPECT_EQ(file(), "pool = \"x\"\n");

    tmp.write(CONFIG, "[pool\n");
    const http::Response bad = post(pools_body({pool("stratum+tcp://a.example:3333")}));
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(json::parse(bad.body).at("error").get<std::string>().starts_with(
        "Failed to save pool config: Failed to parse config: TOML parse error at line 1"));
    EXPECT_EQ(file(), "[pool\n");
}

TEST_F(PoolSave, SplitIsWrittenAndAnswered) {
    tmp.write(CONFIG, SEEDED);
    const http::Response r = post(pools_body(
        {pool("stratum+tcp://a.example:1", "wa", "\"protocol\":\" SV1 \",\"sv2_url\":\"  \",\"split_bps\":1"),
         pool("stratum+tcp://b.example:2", "wb")},
        json::parse(R"({"enabled":true})")));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"config_path":"/data/brovand.toml","hashrate_split":{"cycle_duration_s":1800,"enabled":true,)"
              R"("primary_bps":8000,"secondary_bps":2000,"secondary_pct":20.0},"message":"Pool configuration saved )"
              R"(to disk with primary and failover pools. Existing mining enable state was preserved.",)"
              R"("pool":{"priority":0,"protocol":" SV1 ","split_bps":8000,"sv2_url":"  ",)"
              R"("url":"stratum+tcp://a.example:1","worker":"wa"},"pools":[{"priority":0,"protocol":" SV1 ",)"
              R"("split_bps":8000,"sv2_url":"  ","url":"stratum+tcp://a.example:1","worker":"wa"},)"
              R"({"priority":1,"protocol":null,"split_bps":2000,"sv2_url":null,"url":"stratum+tcp://b.example:2",)"
              R"("worker":"wb"}],"restart_required":true,"status":"ok"})");
    EXPECT_EQ(file(), R"([general]
hostname = "rig"
schema_version = 1

[pool]
password = "pw"
protocol = "SV1"
routing_mode = "weighted_split"
smart_failover = true
split_bps = 8000
split_cycle_duration_s = 1800
url = "stratum+tcp://a.example:1"
worker = "wa"

[pool.failover1]
password = "pw"
split_bps = 2000
url = "stratum+tcp://b.example:2"
worker = "wb"
)");
}

TEST_F(PoolSave, AcceptedRequestsAndWhatTheFileHolds) {
    struct Case {
        std::string name;
        json body;
        // url of each saved pool, in order
        std::vector<std::string> urls;
        json split;  // the answer's hashrate_split
    };
    const json two = json::array({pool("stratum+tcp://a:1"), pool("stratum+tcp://b:2")});
    const std::vector<Case> cases = {
        {"blank second of three dropped",
         pools_body({pool("stratum+tcp://a:1"), pool("   "), pool("stratum+tcp://c:3")}),
         {"stratum+tcp://a:1", "stratum+tcp://c:3"},
         nullptr},
        {"four with one blank",
         pools_body({pool("stratum+tcp://a:1"), pool(""), pool("stratum+tcp://b:2"), pool("stratum+tcp://c:3")}),
         {"stratum+tcp://a:1", "stratum+tcp://b:2", "stratum+tcp://c:3"},
         nullptr},
        {"priorities sort stably, none last",
         pools_body({pool("stratum+tcp://n:1"), pool("stratum+tcp://p7:1", "w", "\"priority\":7"),
                     pool("stratum+tcp://p2:1", "w", "\"priority\":2")}),
         {"stratum+tcp://p2:1", "stratum+tcp://p7:1", "stratum+tcp://n:1"},
         nullptr},
        {"pct 4 over the default cycle", pools_body(two, json::parse(R"({"enabled":true,"secondary_pct":4})")),
         {"stratum+tcp://a:1", "stratum+tcp://b:2"},
         json::parse(R"({"cycle_duration_s":1800,"enabled":true,"primary_bps":9600,"secondary_bps":400,
                         "secondary_pct":4.0})")},
        {"pct 99 over 6000 s",
         pools_body(two, json::parse(R"({"enabled":true,"secondary_pct":99,"cycle_duration_s":6000})")),
         {"stratum+tcp://a:1", "stratum+tcp://b:2"},
         json::parse(R"({"cycle_duration_s":6000,"enabled":true,"primary_bps":100,"secondary_bps":9900,
                         "secondary_pct":99.0})")},
        {"cycle 120 at 50 %",
         pools_body(two, json::parse(R"({"enabled":true,"secondary_pct":50,"cycle_duration_s":120})")),
         {"stratum+tcp://a:1", "stratum+tcp://b:2"},
         json::parse(R"({"cycle_duration_s":120,"enabled":true,"primary_bps":5000,"secondary_bps":5000,
                         "secondary_pct":50.0})")},
        {"cycle 86400 index 1",
         pools_body(two, json::parse(R"({"enabled":true,"secondary_pool_index":1,"cycle_duration_s":86400})")),
         {"stratum+tcp://a:1", "stratum+tcp://b:2"},
         json::parse(R"({"cycle_duration_s":86400,"enabled":true,"primary_bps":8000,"secondary_bps":2000,
                         "secondary_pct":20.0})")},
        {"split disabled", pools_body(two, json::parse(R"({"enabled":false,"secondary_pct":3})")),
         {"stratum+tcp://a:1", "stratum+tcp://b:2"},
         nullptr},
        {"single pool object", pool("stratum+tcp://one:1", "w", "\"pools\":[]"), {"stratum+tcp://one:1"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write(CONFIG, SEEDED);
        const http::Response r = post(c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json answer = json::parse(r.body);
        ASSERT_EQ(answer.at("pools").size(), c.urls.size());
        for (std::size_t i = 0; i < c.urls.size(); ++i) {
            EXPECT_EQ(answer.at("pools")[i].at("url"), c.urls[i]);
            EXPECT_EQ(answer.at("pools")[i].at("priority"), c.urls.size() > 1 ? i : 0);
        }
        EXPECT_EQ(answer.at("hashrate_split"), c.split);
        EXPECT_EQ(answer.dump().find("\"pw\""), std::string::npos);
        const std::string saved = file();
        EXPECT_EQ(saved.find("priority"), std::string::npos);
        EXPECT_NE(saved.find("smart_failover = true"), std::string::npos);
        EXPECT_NE(saved.find("hostname = \"rig\""), std::string::npos);
        EXPECT_EQ(saved.find("stale_key"), std::string::npos);  // failover tables are replaced whole
        EXPECT_EQ(saved.find("failover1") != std::string::npos, c.urls.size() > 1);
        EXPECT_EQ(saved.find("failover2") != std::string::npos, c.urls.size() > 2);
        EXPECT_EQ(saved.find("routing_mode") != std::string::npos, !c.split.is_null());
        EXPECT_EQ(saved.find("split_bps") != std::string::npos, !c.split.is_null());
        // The view reads back what was saved.
        const auto configured = rest::read_configured_pools(tmp.root());
        ASSERT_EQ(configured.size(), c.urls.size());
        for (std::size_t i = 0; i < c.urls.size(); ++i) EXPECT_EQ(configured[i].url, c.urls[i]);
    }
}

TEST_F(PoolSave, BodyReaderAndGateComeFirst) {
    tmp.write(CONFIG, SEEDED);
    json no_password = pool("stratum+tcp://a:1");
    no_password.erase("password");
    const http::Response unreadable = post(no_password);
    EXPECT_EQ(unreadable.status, 422);
    EXPECT_NE(unreadable.body.find("data did not match any variant of untagged enum PoolConfigRequest"),
              std::string::npos);
    EXPECT_EQ(post_text("{}", "text/plain").status, 415);
    EXPECT_EQ(post_text("{").status, 400);

    state->hardware_info->info.reset();
    const http::Response refused = post(pool("stratum+tcp://a:1"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("pools-rw"), std::string::npos) << refused.body;
    EXPECT_EQ(file(), SEEDED);
}

// The gRPC and bridge write path saves through the same save and keeps only
// the message of a refusal.
TEST_F(PoolSave, RemoteSetPoolsSaves) {
    tmp.write(CONFIG, SEEDED);
    auto run = [this](std::vector<brovand_api_grpc::Pool> pools) {
        auto done = brovand_common::sim::run_until(io, *clock, rest::apply_remote_set_pools(state, std::move(pools)));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    };
    const auto refused = run({{"stratum+tcp://a:1 ", "w", brovand_common::SecretString("p"), 0}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "URL must not contain leading or trailing whitespace");
    EXPECT_EQ(file(), SEEDED);

    const auto saved = run({{"stratum+tcp://b:2", "wb", brovand_common::SecretString("pb"), 9},
                            {"stratum+tcp://a:1", "wa", brovand_common::SecretString("pa"), 1}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->primary_url, "stratum+tcp://a:1");
    EXPECT_EQ(saved->count, 2U);
    const auto configured = rest::read_configured_pools(tmp.root());
    ASSERT_EQ(configured.size(), 2U);
    EXPECT_EQ(configured[1].url, "stratum+tcp://b:2");
}

}  // namespace

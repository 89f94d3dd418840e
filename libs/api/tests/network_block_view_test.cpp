#include <brovand_api/routes/posture/network_block.hpp>
#include <brovand_api/state.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::share_history::ShareHistoryEntry;
using nlohmann::json;

constexpr std::uint64_t NOW_MS = 1'767'225'600'500;

rest::NetworkBlockSettings settings(bool enabled, std::string url) {
    rest::NetworkBlockSettings s;
    s.enabled = enabled;
    s.local_node_rpc_url = std::move(url);
    s.request_timeout_ms = 900;
    s.cache_ttl_ms = 60000;
    return s;
}

ShareHistoryEntry row(std::string job, std::uint64_t ts, std::optional<double> diff = std::nullopt) {
    ShareHistoryEntry e;
    e.job_id = std::move(job);
    e.timestamp_ms = ts;
    e.result = "accepted";
    e.difficulty = diff;
    return e;
}

TEST(NetworkBlock, EndpointLabels) {
    struct Case {
        std::string url;
        std::string label;
    };
    const std::vector<Case> cases{
        {"https://alice:hunter2@node.lan:8332/wallet/main?x=1#frag", "https://node.lan:8332/wallet/main"},
        {"http://127.0.0.1:8332", "http://127.0.0.1:8332"},
        {"  http://a@b@node:1/ ", "http://node:1/"},
        {"http://node:8332?secret=1", "http://node:8332"},
        {"http://u:p@node:8332#frag", "http://node:8332"},
        {"http://u:p?x@node:1", "http://node:1"},
        {"node.lan:8332", "node.lan:8332"},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(rest::node_endpoint_label(c.url), c.label);
    }
}

TEST(NetworkBlock, CredentialModes) {
    struct Case {
        std::string cookie;
        std::string user;
        std::string password;
        std::string mode;
    };
    const std::vector<Case> cases{
        {"/data/.cookie", "u", "p", "cookie_file"},
        {"  ", "", "pw", "user_password"},
        {"", " rpcuser ", "", "user_password"},
        {"", "", "", "none"},
        {" ", " ", " ", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        rest::NetworkBlockSettings s = settings(true, "http://node:8332");
        s.local_node_rpc_cookie = c.cookie;
        s.local_node_rpc_user = c.user;
        s.local_node_rpc_password = brovand_common::SecretString(c.password);
        const json doc = rest::network_block_document(s, {}, NOW_MS);
        EXPECT_EQ(doc["source_manifest"]["local_node"]["credential_mode"], c.mode);
        const std::string text = doc.dump();
        if (c.password.size() > 1) {
            EXPECT_EQ(text.find(c.password), std::string::npos);
        }
        if (c.cookie.size() > 2) {
            EXPECT_EQ(text.find(c.cookie), std::string::npos);
        }
    }
}

TEST(NetworkBlock, EnabledAndDisabledTexts) {
    struct Case {
        bool enabled;
        std::string url;
        std::string source;
        std::string label;
        std::string reason_start;
        bool configured;
    };
    const std::vector<Case> cases{
        {false, "http://node:8332", "unavailable", "Unavailable", "Local Bitcoin node source is disabled by default.",
         false},
        {true, "http://node:8332", "local_node", "Local node manifest", "Local Bitcoin node source is configured", true},
        {true, "  ", "local_node", "Local node manifest", "Local Bitcoin node source is configured", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + c.url);
        rest::NetworkBlockSettings s = settings(c.enabled, c.url);
        s.public_fallback_enabled = true;
        const json doc = rest::network_block_document(s, {}, NOW_MS);
        EXPECT_EQ(doc.size(), 27U);
        EXPECT_EQ(doc["source"], c.source);
        EXPECT_EQ(doc["source_label"], c.label);
        EXPECT_TRUE(doc["reasons"][0].get<std::string>().starts_with(c.reason_start));
        EXPECT_EQ(doc["reasons"].size(), 5U);
        EXPECT_EQ(doc["status"], "unavailable");
        EXPECT_EQ(doc["cache_ttl_ms"], 60000);
        EXPECT_EQ(doc["fetched_at_ms"], NOW_MS);
        const json& node = doc["source_manifest"]["local_node"];
        EXPECT_EQ(node.size(), 8U);
        EXPECT_EQ(node["configured"], c.configured);
        EXPECT_EQ(node["enabled"], c.enabled);
        EXPECT_EQ(node["reason"], doc["reasons"][0]);
        EXPECT_EQ(node["request_timeout_ms"], 900);
        EXPECT_EQ(node["endpoint_label"], rest::node_endpoint_label(c.url));
        EXPECT_EQ(doc["source_manifest"]["cache"]["ttl_ms"], 60000);
        EXPECT_EQ(doc["source_manifest"]["public_fallback"]["enabled"], false);
        for (const char* key : {"block_height", "hash", "difficulty", "tx_count", "reward_btc", "age_s"}) {
            EXPECT_TRUE(doc[key].is_null()) << key;
        }
        EXPECT_EQ(doc["mempool"]["available"], false);
        EXPECT_TRUE(doc["mempool"]["fee_rate_sat_vb"].is_null());
    }
}

TEST(NetworkBlock, PoolJobLink) {
    struct Case {
        std::string name;
        std::vector<ShareHistoryEntry> history;
        json job_id;
        json difficulty;
    };
    const std::vector<Case> cases{
        {"empty history", {}, nullptr, nullptr},
        {"blank ids only", {row("", 1), row("  ", 2)}, nullptr, nullptr},
        {"newest blank links the previous", {row("a", 1), row(" 7f ", 2, 512.0), row(" ", 3)}, " 7f ", 512.0},
        {"non-finite difficulty", {row("b", 4, std::nan(""))}, "b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json job = rest::network_block_document(settings(false, ""), c.history, NOW_MS)["pool_job"];
        EXPECT_EQ(job.size(), 8U);
        EXPECT_EQ(job["job_id"], c.job_id);
        EXPECT_EQ(job["difficulty"], c.difficulty);
        EXPECT_EQ(job["available"], !c.job_id.is_null());
        EXPECT_EQ(job["source"], c.job_id.is_null() ? "not_persisted" : "recent_share_history");
    }
}

class NetworkBlockRoute : public brovand_api::test::SessionFixture {};

TEST_F(NetworkBlockRoute, ServesTheStartupCopyAndTheShareHistory) {
    state->network_block = settings(true, "http://user:pw@node.lan:8332/");
    brovand_api::share_history::push_recent_share(*state->recent_share_history, row("job-1", 42, 2048.0));
    for (auto mode : {brovand_api_types::OperatingMode::Home, brovand_api_types::OperatingMode::Hacker}) {
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(mode);
        const auto r = call(rest::network_block,
                            brovand_api::test::route_request(brovand_api::http::Method::Get, "/api/network/block"));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find("pw"), std::string::npos);
        const json b = brovand_api::test::body_of(r);
        EXPECT_EQ(b["source_manifest"]["local_node"]["endpoint_label"], "http://node.lan:8332/");
        EXPECT_EQ(b["pool_job"]["job_id"], "job-1");
        EXPECT_EQ(b["pool_job"]["last_share_timestamp_ms"], 42);
    }
}

}  // namespace

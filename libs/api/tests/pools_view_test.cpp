// The read-only pool view: the status model, the per-pool objects, the
// failover and hashrate-split documents and the whole GET /api/pools answer.

#include <brovand_api/routes/pools/pools.hpp>

#include "clocked_state_fixture.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::MinerState;
using nlohmann::json;

constexpr std::uint64_t WALL_S = 1767225600;  // the test clock's wall time

rest::ConfiguredPool configured(std::string url, std::string worker, std::size_t slot) {
    rest::ConfiguredPool pool;
    pool.url = std::move(url);
    pool.worker = std::move(worker);
    pool.index = slot;
    return pool;
}

// The written text of a value, as the answer carries it.
std::string text_of(const json& value) { return brovand_common::json::to_string(value); }

class PoolViewFixture : public brovand_api::test::ClockedStateFixture {
protected:
    void set_miner(MinerState miner) {
        state->runtime_rx = brovand_common::sync::watch::channel(std::move(miner)).second;
    }
    void config(std::string_view text) { tmp.write("/data/brovand.toml", text); }
    json split_doc(const MinerState& miner = {}) {
        return rest::hashrate_split_contract(tmp.root(), miner, rest::read_configured_pools(tmp.root()));
    }
    json failover_doc(const MinerState& miner) {
        return rest::pool_failover_contract(tmp.root(), miner, rest::read_configured_pools(tmp.root()),
                                            clock->wall_now());
    }
};

// ---- status model -------------------------------------------------------------

using PoolStatusModel = PoolViewFixture;

TEST_F(PoolStatusModel, AbbreviatesLongIdentifiersByBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"abcdefghijklmnopqrst", "abcdefghij...opqrst"},  // 20 bytes
        {"abcdefghijklmnopqr", "abcdefghijklmnopqr"},     // 18 bytes: whole
        {"  worker.1  ", "worker.1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rest::abbreviate_identifier(c.in), c.out);
    }
    EXPECT_EQ(rest::abbreviate_identifier("abcdefghijklmnopqrst").size(), 19U);
    // A cut inside a multi-byte character keeps the text valid UTF-8.
    EXPECT_EQ(rest::abbreviate_identifier("abcdefghi\xC3\xA9klmnopqrs\xC3\xA9wxyzv"), "abcdefghi...\xC3\xA9wxyzv");
}

TEST_F(PoolStatusModel, ActivePositionRules) {
    const std::vector<rest::ConfiguredPool> two = {configured("stratum+tcp://a:1", "wa", 0),
                                                   configured("stratum+tcp://b:2", "wb", 1)};
    struct Case {
        std::string name;
        MinerState miner;
        std::optional<std::size_t> expected;
    };
    auto miner = [](auto change) {
        MinerState m;
        change(m);
        return m;
    };
    const std::vector<Case> cases = {
        {"split running wins over failover", miner([](MinerState& m) {
             m.pool.hashrate_split.enabled = true;
             m.pool.hashrate_split.active = true;
             m.pool.hashrate_split.active_pool_index = 1;
             m.pool.failover.configured_pool_count = 2;
             m.pool.failover.active_pool_index = 0;
         }),
         1},
        {"failover index once published", miner([](MinerState& m) {
             m.pool.failover.configured_pool_count = 2;
             m.pool.failover.active_pool_index = 1;
         }),
         1},
        {"unpublished failover: URL match", miner([](MinerState& m) {
             m.pool.failover.active_pool_index = 0;
             m.pool.url = "stratum+tcp://b:2";
         }),
         1},
        {"failover index out of range falls to URL", miner([](MinerState& m) {
             m.pool.failover.configured_pool_count = 3;
             m.pool.failover.active_pool_index = 5;
             m.pool.url = "stratum+tcp://a:1";
         }),
         0},
        // A save the running client has not taken up: its indexes count the
        // old list, and the pool it runs is in the new one nowhere.
        {"failover index of a pool no longer saved", miner([](MinerState& m) {
             m.pool.failover.configured_pool_count = 1;
             m.pool.failover.active_pool_index = 0;
             m.pool.url = "stratum+tcp://old:3";
         }),
         std::nullopt},
        {"split index of a pool no longer saved", miner([](MinerState& m) {
             m.pool.hashrate_split.enabled = true;
             m.pool.hashrate_split.active = true;
             m.pool.hashrate_split.active_pool_index = 1;
             m.pool.url = "stratum+tcp://old:3";
         }),
         std::nullopt},
        {"failover index of a saved pool that also runs", miner([](MinerState& m) {
             m.pool.failover.configured_pool_count = 2;
             m.pool.failover.active_pool_index = 1;
             m.pool.url = "stratum+tcp://b:2";
         }),
         1},
        // A save that changed only the worker of the pool in use: the client
        // still signs in as the old one.
        {"same url, another worker: no match", miner([](MinerState& m) {
             m.pool.url = "stratum+tcp://b:2";
             m.pool.worker = "old.rig";
         }),
         std::nullopt},
        {"failover index of the same url under another worker", miner([](MinerState& m) {
             m.pool.failover.configured_pool_count = 2;
             m.pool.failover.active_pool_index = 1;
             m.pool.url = "stratum+tcp://b:2";
             m.pool.worker = "old.rig";
         }),
         std::nullopt},
        {"url and worker match", miner([](MinerState& m) {
             m.pool.url = "stratum+tcp://b:2";
             m.pool.worker = "wb";
         }),
         1},
        {"case differs: no match", miner([](MinerState& m) { m.pool.url = "stratum+tcp://B:2"; }), std::nullopt},
        {"trailing slash: no match", miner([](MinerState& m) { m.pool.url = "stratum+tcp://b:2/"; }), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest::active_pool_position(c.miner, two), c.expected);
    }

    // A Stratum V2 session reports the pool's V2 endpoint, not its url.
    std::vector<rest::ConfiguredPool> v2 = two;
    v2[1].sv2_url = " stratum2+tcp://b:3/key ";
    MinerState on_v2;
    on_v2.pool.url = "stratum2+tcp://b:3/key";
    EXPECT_EQ(rest::active_pool_position(on_v2, v2), 1U);
    on_v2.pool.failover.configured_pool_count = 1;
    on_v2.pool.failover.active_pool_index = 1;
    EXPECT_EQ(rest::active_pool_position(on_v2, v2), 1U);
    on_v2.pool.url = "stratum2+tcp://a:3/key";
    EXPECT_EQ(rest::active_pool_position(on_v2, v2), std::nullopt);
}

// ---- entries --------------------------------------------------------------------

TEST_F(PoolStatusModel, ActiveInactiveAndRuntimeOnlyObjects) {
    MinerState m;
    m.accepted = 40;
    m.rejected = 2;
    m.pool.url = "stratum+tcp://user:pw@b:2";
    m.pool.status = "  ALIVE ";
    m.pool.protocol = "sv2";
    m.pool.difficulty = std::numeric_limits<double>::quiet_NaN();
    m.pool.latency_ms = 31;
    m.pool.latency_ms_source = "stratum_status";
    m.pool.last_share_s = WALL_S - 12;
    m.pool.reject_reason_counts = {1, 2, 3, 4, 5, 6};
    m.pool.rolling_acceptance_count_30min = 10;
    m.pool.rolling_acceptance_pct_30min = 90.0;
    m.pool.failover.configured_pool_count = 2;
    m.pool.failover.active_pool_index = 1;
    m.pool.failover.switch_count = 3;
    m.pool.failover.shares_unresolved = 4;
    const std::vector<rest::ConfiguredPool> pools = {configured("stratum+tcp://a:1", "bc1qexampleworkername", 0),
                                                     configured("stratum+tcp://b:2", "wb", 2)};
    const auto now = clock->wall_now();
    const json idle = rest::pool_status_entry(m, 1, 0, pools[0], now);
    const json live = rest::pool_status_entry(m, 1, 1, pools[1], now);
    const json runtime_only = rest::runtime_pool_status_entry(m, now);

    for (const json* object : {&idle, &live, &runtime_only}) EXPECT_EQ(object->size(), 49U) << object->dump();

    EXPECT_EQ(text_of(idle),
              text_of(json::parse(R"({"accepted":0,"auto_fallback_active":false,"auto_fallback_reason":null,
        "auto_fallback_source":null,"auto_retry_sv2_after_s":null,"difficulty":0.0,"encrypted":null,
        "encrypted_source":null,"failover_active_pool_index":1,"failover_last_switch_reason":null,
        "failover_policy":"runtime_observed_read_only","failover_source":null,
        "failover_stale_jobs_flushed_on_switch":false,"failover_switch_count":3,"hashrate_split_active":false,
        "hashrate_split_bps":null,"hashrate_split_pct":null,"hashrate_split_route":"","hashrate_split_source":null,
        "health_limitations":["inactive configured pool; live counters are unavailable until stratum selects it",
        "GET /api/pools is read-only and does not switch pools or trigger failover"],"id":0,"last_share_s":0,
        "latency_measured":false,"latency_ms":null,"latency_ms_source":null,"no_notify_age_s":null,
        "pending_submit_correlations_cleared":0,"pending_submit_dropped":null,"pool_target_difficulty":0.0,
        "priority":0,"protocol":"sv1","reject_reason_counts_source":null,"rejected":0,"rejects_by_reason":null,
        "rolling_acceptance_count_30min":null,"rolling_acceptance_pct_30min":null,"rolling_acceptance_source":null,
        "share_efficiency":null,"shares_unresolved":null,"status":"Configured","stratum_active":false,
        "stratum_connected":false,"stratum_connecting":false,"stratum_mining_capable":false,
        "sv2_session_source":null,"sv2_url":null,"telemetry_source":"configured_pool","url":"stratum+tcp://a:1",
        "worker":"bc1qex…name"})")))
        << idle.dump();
    EXPECT_NE(idle.at("worker"), "bc1qexampleworkername");

    EXPECT_EQ(live.at("accepted"), 40);
    EXPECT_EQ(text_of(live.at("difficulty")), "null");
    EXPECT_EQ(text_of(live.at("pool_target_difficulty")), "null");
    EXPECT_EQ(live.at("last_share_s"), 12);
    EXPECT_EQ(live.at("latency_measured"), true);
    EXPECT_EQ(live.at("latency_ms"), 31);
    EXPECT_EQ(live.at("priority"), 2);
    EXPECT_EQ(live.at("protocol"), "sv2");  // no configured protocol: the runtime one
    EXPECT_EQ(live.at("status"), "  ALIVE ");
    EXPECT_EQ(live.at("stratum_active"), true);
    EXPECT_EQ(live.at("stratum_connected"), true);
    EXPECT_EQ(live.at("rejects_by_reason"),
              json::parse(R"({"above_target":4,"duplicate":3,"low_difficulty":1,"other":6,"stale":2,"unauthorized":5})"));
    EXPECT_EQ(live.at("rolling_acceptance_count_30min"), json::parse("[9,10]"));
    EXPECT_EQ(live.at("shares_unresolved"), 4);
    EXPECT_EQ(live.at("telemetry_source"), "runtime_state");
    // Start-up provenance is shown as not published.
    EXPECT_TRUE(live.at("encrypted_source").is_null());

    EXPECT_EQ(runtime_only.at("id"), 0);
    EXPECT_EQ(runtime_only.at("priority"), 0);
    EXPECT_EQ(runtime_only.at("worker"), "");
    EXPECT_EQ(runtime_only.at("url"), "stratum+tcp://b:2");
    EXPECT_TRUE(runtime_only.at("sv2_url").is_null());
    EXPECT_EQ(runtime_only.at("telemetry_source"), "runtime_state_unconfigured");
}

TEST_F(PoolStatusModel, EntryEdgeValues) {
    const auto now = clock->wall_now();
    rest::ConfiguredPool split_pool = configured("stratum+tcp://a:1", "w", 0);
    split_pool.split_bps = 2500;
    MinerState m;
    m.pool.last_share_s = WALL_S + 100;  // in the future
    m.pool.status = "user_failover";
    m.pool.hashrate_split.enabled = true;
    m.pool.hashrate_split.active = false;
    m.pool.hashrate_split.active_pool_index = 0;
    m.pool.hashrate_split.active_route = "primary";
    const json active = rest::pool_status_entry(m, 0, 0, split_pool, now);
    EXPECT_EQ(active.at("last_share_s"), 0);
    EXPECT_EQ(active.at("hashrate_split_bps"), 2500);
    EXPECT_EQ(text_of(active.at("hashrate_split_pct")), "25.0");
    EXPECT_EQ(active.at("hashrate_split_active"), false);
    EXPECT_EQ(active.at("hashrate_split_route"), "primary");
    for (const char* flag : {"stratum_active", "stratum_connected", "stratum_connecting", "stratum_mining_capable"}) {
        EXPECT_EQ(active.at(flag), false) << flag;
    }
    rest::ConfiguredPool with_protocol = split_pool;
    with_protocol.protocol = "sv2";
    EXPECT_EQ(rest::pool_status_entry(m, std::nullopt, 0, with_protocol, now).at("protocol"), "sv2");
    EXPECT_EQ(rest::pool_status_entry(m, std::nullopt, 0, split_pool, now).at("hashrate_split_pct"),
              active.at("hashrate_split_pct"));
}

// ---- hashrate split document ------------------------------------------------------

using HashrateSplit = PoolViewFixture;

TEST_F(HashrateSplit, ConfigurationValuesAndDefaults) {
    const std::string two_pools =
        "[pool]\nurl = \"stratum+tcp://a:1\"\n[pool.failover1]\nurl = \"stratum+tcp://b:2\"\n";
    struct Case {
        std::string name;
        std::string file;
        json expected;  // members checked
    };
    const std::vector<Case> cases = {
        {"nothing configured", "",
         json::parse(R"({"enabled":false,"routing_mode":"failover","primary_bps":8000,"secondary_bps":2000,
            "primary_pct":80.0,"secondary_pct":20.0,"cycle_duration_s":1800,"donation_composed":true,
            "donation_pct":2.0,"configured_effective_primary_pct":78.4,"configured_effective_secondary_pct":19.6})")},
        {"weighted split with one pool", "[pool]\nurl = \"stratum+tcp://a:1\"\nrouting_mode = \"weighted_split\"\n",
         json::parse(R"({"enabled":false,"routing_mode":"weighted_split"})")},
        {"weighted split with two pools", "[pool]\nrouting_mode = \"weighted_split\"\n" + two_pools.substr(7),
         json::parse(R"({"enabled":true})")},
        {"mode compared exactly", "[pool]\nrouting_mode = \"Weighted_Split\"\n" + two_pools.substr(7),
         json::parse(R"({"enabled":false,"routing_mode":"Weighted_Split"})")},
        {"primary 7000", "[pool]\nsplit_bps = 7000\n", json::parse(R"({"primary_bps":7000,"secondary_bps":3000})")},
        {"primary above total", "[pool]\nsplit_bps = 12000\n", json::parse(R"({"primary_bps":12000,"secondary_bps":0})")},
        {"primary out of range", "[pool]\nsplit_bps = 70000\n", json::parse(R"({"primary_bps":8000})")},
        {"donation off", "[donation]\nenabled = false\n",
         json::parse(R"({"donation_composed":false,"donation_pct":null,"configured_effective_primary_pct":80.0,
            "configured_effective_secondary_pct":20.0})")},
        {"donation above 100", "[donation]\npercent = 150.0\n",
         json::parse(R"({"configured_effective_primary_pct":0.0,"configured_effective_secondary_pct":0.0})")},
        {"integer percent not taken", "[donation]\npercent = 3\n", json::parse(R"({"donation_pct":2.0})")},
        {"negative cycle", "[pool]\nsplit_cycle_duration_s = -1\n", json::parse(R"({"cycle_duration_s":1800})")},
        {"unparsable file", "[pool\n", json::parse(R"({"routing_mode":"failover","primary_bps":8000})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.file);
        const json doc = split_doc();
        for (const auto& [key, value] : c.expected.items()) {
            EXPECT_EQ(text_of(doc.at(key)), text_of(value)) << key;
        }
    }
}

TEST_F(HashrateSplit, WholeDocumentWithRuntimeMembers) {
    config("[pool]\nurl = \"stratum+tcp://a:1\"\nsplit_bps = 6000\nrouting_mode = \"weighted_split\"\n"
           "split_cycle_duration_s = 900\n[pool.failover1]\nurl = \"stratum+tcp://b:2\"\nsplit_bps = 4000\n");
    MinerState m;
    m.pool.hashrate_split = {.enabled = true, .active = true, .active_route = "secondary", .active_pool_index = 1,
                             .active_pool_priority = 2, .cycle_remaining_s = 77, .switch_count = 5,
                             .secondary_shares = 9, .telemetry_source = "stratum_v1_split",
                             .active_pool_url = "stratum+tcp://b:2", .active_pool_worker = "wb"};
    EXPECT_EQ(text_of(split_doc(m)),
              R"({"active_pool_index":1,"active_pool_priority":2,"active_route":"secondary",)"
              R"("algorithm":"weighted_time_slice_v1","configured_effective_primary_pct":58.8,)"
              R"("configured_effective_secondary_pct":39.2,"cycle_duration_s":900,"cycle_remaining_s":77,)"
              R"("dispatcher_flush_on_switch":true,"donation_composed":true,"donation_pct":2.0,"enabled":true,)"
              R"("hardware_writes":false,"primary_bps":6000,"primary_pct":60.0,"primary_pool_index":0,)"
              R"("requires_restart_or_reconnect":true,"routing_mode":"weighted_split","runtime_active":true,)"
              R"("schema":"brovaos.hashrate_split.v1","secondary_bps":4000,"secondary_pct":40.0,)"
              R"("secondary_pool_index":1,"secondary_shares":9,"simultaneous_clients":false,)"
              R"("source_basis":["local_config","stratum_v1_runtime_state"],"switch_count":5,)"
              R"("telemetry_source":"stratum_v1_split","v1_only":true})");
}

// ---- failover document ------------------------------------------------------------

using PoolFailover = PoolViewFixture;

TEST_F(PoolFailover, CurrentPoolRole) {
    const std::string two_pools =
        "[pool]\nurl = \"stratum+tcp://a:1\"\n[pool.failover1]\nurl = \"stratum+tcp://b:2\"\n";
    struct Case {
        std::string name;
        bool configured;
        std::function<void(MinerState&)> change;
        std::string role;
    };
    const std::vector<Case> cases = {
        {"no pool", false, [](MinerState&) {}, "disabled"},
        {"donating wins", true,
         [](MinerState& m) {
             m.pool.donating = true;
             m.pool.hashrate_split.enabled = m.pool.hashrate_split.active = true;
         },
         "donation"},
        {"status disabled", true, [](MinerState& m) { m.pool.status = "DISABLED"; }, "disabled"},
        {"status with a trailing space", true,
         [](MinerState& m) {
             m.pool.status = "disabled ";
             m.pool.failover.active_pool_index = 0;
         },
         "user_primary"},
        {"unpublished failover index 0", true, [](MinerState& m) { m.pool.failover.active_pool_index = 0; },
         "user_primary"},
        {"reconnecting", true,
         [](MinerState& m) {
             m.pool.failover.active_pool_index = 5;
             m.pool.status = "Disconnected";
         },
         "reconnecting"},
        {"unknown", true,
         [](MinerState& m) {
             m.pool.failover.active_pool_index = 5;
             m.pool.status = "alive";
         },
         "unknown"},
        {"failover pool", true,
         [](MinerState& m) {
             m.pool.failover.configured_pool_count = 2;
             m.pool.failover.active_pool_index = 1;
         },
         "user_failover"},
        {"split secondary", true,
         [](MinerState& m) {
             m.pool.hashrate_split.enabled = m.pool.hashrate_split.active = true;
             m.pool.hashrate_split.active_pool_index = 1;
         },
         "user_split_secondary"},
        {"split primary", true,
         [](MinerState& m) { m.pool.hashrate_split.enabled = m.pool.hashrate_split.active = true; },
         "user_split_primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.configured ? two_pools : "");
        MinerState m;
        c.change(m);
        const json doc = failover_doc(m);
        EXPECT_EQ(doc.at("current_pool_role"), c.role);
    }
}

TEST_F(PoolFailover, NoPoolDocumentAndDonationDefaults) {
    MinerState m;
    m.pool.failover.active_pool_index = 3;
    m.pool.url = "stratum+tcp://user:secret@live.example:3333";
    const json doc = failover_doc(m);
    EXPECT_EQ(doc.size(), 54U);
    EXPECT_EQ(doc.at("configured_pool_count"), 0);
    EXPECT_EQ(doc.at("pools"), json::array());
    EXPECT_EQ(doc.at("active_worker_redacted"), "");
    EXPECT_EQ(doc.at("active_pool_index"), 3);
    EXPECT_EQ(doc.at("active_pool_priority"), 4);
    EXPECT_EQ(doc.at("active_pool_url"), "stratum+tcp://live.example:3333");
    EXPECT_EQ(doc.at("active_pool_host"), "live.example");
    EXPECT_EQ(doc.at("active_route_kind"), "user");
    EXPECT_EQ(doc.at("fee_route"), "none");
    EXPECT_EQ(doc.at("flush_event_id"), "unavailable");
    EXPECT_EQ(doc.at("last_update_ms"), WALL_S * 1000);
    EXPECT_EQ(doc.at("hashrate_split"), split_doc(m));
    EXPECT_EQ(doc.dump().find(":secret@"), std::string::npos);
    EXPECT_EQ(doc.at("donation"), json::parse(R"({"active":false,"cycle_duration_s":3600,"cycle_remaining_s":null,
        "disable_supported":true,"enabled":true,"excluded_from_user_failover":true,"fallback_enabled":true,
        "fallback_policy":"primary_donation_pool_then_visible_braiins_account",
        "fallback_pool_host":"public-pool.example","fallback_worker_redacted":"brovaos-donor","percent":2.0,
        "pool_host":"donate.brovaos.example","pool_visible":true,"telemetry_source":"config_plus_miner_state_pool"})"));
}

TEST_F(PoolFailover, DonationSettingsFromTheFile) {
    struct Case {
        std::string file;
        std::string key;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"[donation]\npercent = 3\n", "percent", "2.0"},
        {"[donation]\npercent = 3.0\n", "percent", "3.0"},
        {"[donation]\npercent = nan\n", "percent", "null"},
        {"[donation]\ncycle_duration_s = -5\n", "cycle_duration_s", "3600"},
        {"[donation]\npool_url = \"stratum+tcp://u:p@d.example:3333\"\n", "pool_host", "\"d.example\""},
        {"[donation]\npool_url = \"no-port\"\n", "pool_host", "\"unavailable\""},
        {"[donation]\nfallback_worker = \"a-very-long-donation-worker\"\n", "fallback_worker_redacted",
         "\"a-very-lon...worker\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        config(c.file);
        EXPECT_EQ(text_of(failover_doc(MinerState{}).at("donation").at(c.key)), c.value);
    }
}

TEST_F(PoolFailover, ConfiguredPoolsListAndDonatingRoute) {
    config("[pool]\nurl = \"stratum+tcp://a:1\"\nworker = \"primary-worker-name-long\"\nprotocol = \"sv1\"\n"
           "[pool.failover2]\nurl = \"stratum+tcp://u:p@b:2\"\nworker = \"w2\"\n");
    MinerState m;
    m.pool.url = "stratum+tcp://u:p@b:2";
    m.pool.status = "alive";
    m.pool.donating = true;
    m.pool.failover.stale_jobs_flushed_on_switch = true;
    m.pool.failover.event = "flush-7";
    const json doc = failover_doc(m);
    EXPECT_EQ(doc.at("pools"), json::parse(R"([
        {"active":false,"configured":true,"index":0,"priority":0,"protocol":"sv1","status":"configured",
         "telemetry_source":"local_config","url":"stratum+tcp://a:1","worker_redacted":"primary-wo...e-long"},
        {"active":true,"configured":true,"index":1,"priority":2,"protocol":"sv1","status":"alive",
         "telemetry_source":"runtime_state","url":"stratum+tcp://b:2","worker_redacted":"w2"}])"));
    EXPECT_EQ(doc.at("active_pool_url"), "stratum+tcp://b:2");
    EXPECT_EQ(doc.at("active_worker_redacted"), "w2");
    EXPECT_EQ(doc.at("current_pool_role"), "donation");
    EXPECT_EQ(doc.at("active_route_kind"), "donation");
    EXPECT_EQ(doc.at("fee_route"), "transparent_donation");
    EXPECT_EQ(doc.at("flush_event_id"), "flush-7");
}

// A Stratum V2 session on the pool in use: the document names the endpoint
// the unit is connected to, not the pool's V1 url.
TEST_F(PoolFailover, TheActivePoolIsTheAddressItsV2SessionRunsOn) {
    config("[pool]\nurl = \"stratum+tcp://v1.example:3333\"\nprotocol = \"v2\"\n"
           "sv2_url = \"stratum2+tcp://v2.example:3336/9cNic3\"\n");
    MinerState m;
    m.pool.url = "stratum2+tcp://v2.example:3336/9cNic3";
    m.pool.status = "Alive";
    const json doc = failover_doc(m);
    EXPECT_EQ(doc.at("active_pool_url"), "stratum2+tcp://v2.example:3336/9cNic3");
    EXPECT_EQ(doc.at("active_pool_host"), "v2.example");
    EXPECT_EQ(doc.at("pools")[0].at("active"), true);
    // The other V2 scheme names its host the same way.
    config("[pool]\nurl = \"stratum+tcp://v1.example:3333\"\nsv2_url = \"sv2+tcp://v2.example:3336/9cNic3\"\n");
    m.pool.url = "sv2+tcp://v2.example:3336/9cNic3";
    EXPECT_EQ(failover_doc(m).at("active_pool_host"), "v2.example");
}

// ---- the route ------------------------------------------------------------------

using PoolStatusRoute = PoolViewFixture;

TEST_F(PoolStatusRoute, AnswersFromTheFileAndTheRuntimeState) {
    // A [pool] without a usable url keeps its failover tables.
    config("[pool]\nurl = \"   \"\n[pool.failover2]\nurl = \"stratum+tcp://c:3\"\nworker = \"w\"\n");
    json answer = rest::get_pools(*state);
    EXPECT_EQ(answer.size(), 4U);
    ASSERT_EQ(answer.at("pools").size(), 1U);
    EXPECT_EQ(answer.at("pools")[0].at("priority"), 2);
    EXPECT_EQ(answer.at("pools")[0].at("id"), 0);
    EXPECT_EQ(answer.at("hashrate_split"), answer.at("failover").at("hashrate_split"));

    config("");
    answer = rest::get_pools(*state);
    ASSERT_EQ(answer.at("pools").size(), 1U);
    EXPECT_EQ(answer.at("pools")[0].at("telemetry_source"), "runtime_state_unconfigured");

    config("pool = \"x\"\n");
    EXPECT_EQ(rest::get_pools(*state).at("pools")[0].at("telemetry_source"), "runtime_state_unconfigured");
}

TEST_F(PoolStatusRoute, DonationBlockRoute) {
    struct Case {
        bool donating;
        std::uint32_t index;
        std::string route;
    };
    for (const Case& c : std::vector<Case>{{false, 7, "user_pool"},
                                           {true, 0, "donation_primary"},
                                           {true, 1, "donation_fallback"},
                                           {true, 7, "donation_fallback"}}) {
        SCOPED_TRACE(c.route + std::to_string(c.index));
        MinerState m;
        m.pool.donating = c.donating;
        m.pool.donation_pool_index = c.index;
        m.pool.donation_active_url = "stratum+tcp://u:p@d.example:3333";
        m.pool.donation_active_worker = "bc1qdonationworker";
        set_miner(m);
        const json donation = rest::get_pools(*state).at("donation");
        EXPECT_EQ(donation.at("route"), c.route);
        EXPECT_EQ(donation.at("pool_index"), c.index);
        EXPECT_EQ(donation.at("active_url"), "stratum+tcp://d.example:3333");
        EXPECT_NE(donation.at("active_worker"), "bc1qdonationworker");
    }
}

TEST_F(PoolStatusRoute, ServedThroughTheRouteList) {
    config("[pool]\nurl = \"stratum+tcp://a:1\"\nworker = \"w\"\npassword = \"hunter2\"\n");
    const auto routes = rest::pool_routes();
    ASSERT_EQ(routes.size(), 2U);
    brovand_api::http::Request request;
    request.path = "/api/pools";
    auto done = brovand_common::sim::run_until(io, *clock, routes[0].handler(request, state));
    ASSERT_TRUE(done && *done);
    const brovand_api::http::Response& r = **done;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "application/json");
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(json::parse(r.body).at("pools")[0].at("url"), "stratum+tcp://a:1");
}

}  // namespace

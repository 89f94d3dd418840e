// GET /api/status: the chain values, the donation settings, the pool block
// and the answer's key order, from copies of a hand-built runtime state.

#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/misc.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include "clocked_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using brovand_api::ChainState;
using brovand_api_types::hardware_info::HardwareInfo;
using brovand_api::MinerState;
using nlohmann::json;
namespace rest = brovand_api::rest;
namespace bsync = brovand_common::sync;
using namespace std::chrono_literals;

class StatusRoute : public brovand_api::test::ClockedStateFixture {
protected:
    StatusRoute() : ClockedStateFixture(brovand_api_types::OperatingMode::Standard) {
        state->runtime_rx = runtime.second;
    }

    void publish(MinerState m) { (void)runtime.first.send_replace(std::move(m)); }

    void chip_type(std::string type) {
        HardwareInfo info;
        info.chip_type = std::move(type);
        state->hardware_info->set(std::move(info));
    }

    // The answer with the read-backs of `registry` at `at`.
    json answer(const brovand_common::misc::ChainSetpointRegistry& registry, brovand_common::clock::Instant at) {
        return json::parse(rest::status_answer(rest::take_status_inputs(*state, registry, at)));
    }
    json answer() { return answer(brovand_common::misc::ChainSetpointRegistry{}, clock->now()); }

    std::pair<bsync::watch::Sender<MinerState>, bsync::watch::Receiver<MinerState>> runtime =
        bsync::watch::channel(MinerState{});
};

ChainState chain(std::uint8_t id, std::uint8_t chips, double hashrate = 0.0, std::uint16_t mhz = 650,
                 std::uint16_t mv = 0) {
    return ChainState{.id = id, .frequency_mhz = mhz, .chips = chips, .voltage_mv = mv, .hashrate_ghs = hashrate};
}

// Every object of the answer lists its keys in ascending byte order.
void expect_sorted_keys(const nlohmann::ordered_json& v, const std::string& where) {
    if (v.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            EXPECT_TRUE(first || previous < key) << where << ": " << key << " after " << previous;
            previous = key;
            first = false;
            expect_sorted_keys(value, where + "." + key);
        }
    } else if (v.is_array()) {
        for (const auto& item : v) expect_sorted_keys(item, where + "[]");
    }
}

TEST_F(StatusRoute, ChainHashrateAndFrequencySources) {
    struct Case {
        const char* name;
        double total;
        std::vector<ChainState> chains;
        std::vector<double> hashrate;
        std::vector<std::string> source;
    };
    const std::vector<Case> cases = {
        {"top line split over chips", 30000.0, {chain(6, 63), chain(7, 63), chain(8, 0)},
         {15000.0, 15000.0, 0.0}, {"derived_topline_split", "derived_topline_split", "idle"}},
        {"one chain reports", 30000.0, {chain(6, 63, 12000.0), chain(7, 63), chain(8, 63, -3.0)},
         {12000.0, 0.0, 0.0}, {"per_chain", "per_chain", "per_chain"}},
        {"nothing hashes", 0.0, {chain(6, 63), chain(7, 63)}, {0.0, 0.0}, {"idle", "idle"}},
        {"NaN top line", std::numeric_limits<double>::quiet_NaN(), {chain(6, 63)}, {0.0}, {"idle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinerState m;
        m.hashrate_ghs = c.total;
        m.chains = c.chains;
        publish(m);
        const json chains = answer().at("chains");
        ASSERT_EQ(chains.size(), c.chains.size());
        for (std::size_t i = 0; i < chains.size(); ++i) {
            EXPECT_DOUBLE_EQ(chains[i].at("hashrate_ghs").get<double>(), c.hashrate[i]);
            EXPECT_EQ(chains[i].at("hashrate_source"), c.source[i]);
            EXPECT_EQ(chains[i].at("id"), c.chains[i].id);
        }
    }

    MinerState m;
    m.chains = {chain(6, 63, 0.0, 0), chain(7, 0, 0.0, 0), chain(8, 63, 0.0, 525), chain(9, 63, 0.0, 250)};
    // The dispatcher's figure, held down by the power cap.
    m.chains[3].frequency_source = brovand_api::FREQUENCY_DISPATCHER_APPLIED;
    m.chains[3].frequency_limited_by = "power_cap";
    publish(m);
    const json chains = answer().at("chains");
    EXPECT_EQ(chains[0].at("frequency_source"), "unreported_active_chain");
    EXPECT_EQ(chains[1].at("frequency_source"), "unavailable");
    EXPECT_EQ(chains[2].at("frequency_source"), "chain_state");
    EXPECT_EQ(chains[2].at("frequency_mhz"), 525);
    EXPECT_EQ(chains[2].at("frequency_limited_by"), nullptr);
    EXPECT_EQ(chains[3].at("frequency_source"), "dispatcher_applied");
    EXPECT_EQ(chains[3].at("frequency_mhz"), 250);
    EXPECT_EQ(chains[3].at("frequency_limited_by"), "power_cap");
}

TEST_F(StatusRoute, VoltageFromFreshReadbackElseCommandedElseNominal) {
    const auto t0 = clock->now();
    struct Case {
        const char* name;
        std::uint16_t readback_mv;
        std::chrono::nanoseconds age;
        std::uint16_t chain_mv;
        const char* chip_type;
        std::uint16_t shown;
        const char* source;
    };
    const std::vector<Case> cases = {
        {"read back 90 s ago", 13200, 90s, 12800, "", 13200, "measured"},
        {"read back 90 s and 1 ns ago", 13200, 90s + 1ns, 12800, "", 12800, "commanded_not_measured"},
        {"read back 91 s ago", 13200, 91s, 12800, "", 12800, "commanded_not_measured"},
        {"read back above the ceiling", 15141, 1s, 12800, "", 12800, "commanded_not_measured"},
        {"read back at the ceiling", 15140, 1s, 12800, "", 15140, "measured"},
        {"nothing, identity unresolved", 0, 0s, 0, "", 8600, "commanded_default"},
        {"nothing, bm1362", 0, 0s, 0, "bm1362", 13700, "commanded_default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::misc::ChainSetpointRegistry registry;
        if (c.readback_mv != 0) registry.record(6, c.readback_mv, false, t0);
        if (*c.chip_type != '\0') chip_type(c.chip_type);
        MinerState m;
        m.chains = {chain(6, 63, 0.0, 650, c.chain_mv), chain(7, 0, 0.0, 650, 0)};
        publish(m);
        const json chains = answer(registry, t0 + c.age).at("chains");
        EXPECT_EQ(chains[0].at("voltage_mv"), c.shown);
        EXPECT_EQ(chains[0].at("voltage_source"), c.source);
        // No chips and no commanded value: nothing to show.
        EXPECT_EQ(chains[1].at("voltage_mv"), 0);
        EXPECT_EQ(chains[1].at("voltage_source"), "unknown");
    }
}

TEST_F(StatusRoute, TopLevelFiguresAndNominalHashrate) {
    chip_type("BM1387");
    MinerState m;
    m.hashrate_ghs = 14000.0;
    m.pool.rolling_acceptance_pct_30min = 50.0;
    m.pool.rolling_acceptance_count_30min = 40;
    m.pool.rolling_acceptance_accepted_30min = 38;
    m.accepted = 38;
    m.rejected = 2;
    m.uptime_s = 777;
    m.chains = {ChainState{.id = 6, .temp_c = std::numeric_limits<float>::quiet_NaN()}};
    m.fans = {.rpm = 4200, .pwm_percent = 40, .per_fan = {{.id = 0, .rpm = 4100, .pwm = 40}}};
    publish(m);
    const json a = answer();
    EXPECT_DOUBLE_EQ(a.at("effective_hashrate_ths").get<double>(), 7.0);
    EXPECT_EQ(a.at("acceptance_count_30min"), json::array({38, 40}));
    EXPECT_EQ(a.at("pool").at("rolling_acceptance_count_30min"), json::array({38, 40}));
    EXPECT_EQ(a.at("mode"), "standard");
    EXPECT_EQ(a.at("uptime_s"), 777);
    EXPECT_TRUE(a.at("chains")[0].at("temp_c").is_null());
    EXPECT_TRUE(a.at("share_efficiency").is_null());
    EXPECT_TRUE(a.at("worst_chip_hw_err_rate").is_null());
    EXPECT_EQ(a.at("fans"), json::parse(R"({"per_fan":[{"id":0,"pwm_percent":40,"rpm":4100}],"pwm":40,"rpm":4200})"));
    // A chain without chips: the catalogue's geometry (BM1387: 63 x 3).
    EXPECT_NEAR(a.at("nominal_hashrate_ths").get<double>(), 0.114 * 650 * 189 / 1000, 1e-9);

    // A unit that mines has no stop reason; one that stopped says why.
    EXPECT_TRUE(a.at("mining_stopped_reason").is_null());
    m.mining_stopped_reason = "No hash-board temperature for 5 consecutive ticks";
    publish(m);
    EXPECT_EQ(answer().at("mining_stopped_reason"), "No hash-board temperature for 5 consecutive ticks");

    publish(MinerState{});
    EXPECT_NEAR(answer().at("nominal_hashrate_ths").get<double>(), 14.0049, 1e-9);
    // An identity that names no chips (management-only boots, the first seconds
    // of a bring-up) has no nameplate: the fallback family's figure would show
    // an S9's rate on any board.
    for (const char* type : {"", "BM9999"}) {
        SCOPED_TRACE(type);
        chip_type(type);
        m.chains = {chain(6, 114, 0.0, 525, 0)};
        publish(m);
        EXPECT_TRUE(answer().at("nominal_hashrate_ths").is_null());
    }
    // The power block always says where its figure comes from.
    EXPECT_EQ(answer().at("power").at("source_detail"), "static_power_fallback_from_miner_state");
}

TEST_F(StatusRoute, DonationSettingsTakeOnlyTheirOwnTomlType) {
    struct Case {
        const char* name;
        const char* file;
        json percent;
        bool enabled;
        const char* pool_url;
        const char* worker;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr, 2.0, true, "stratum+tcp://donate.brovaos.example:3333", "brovaos-donor"},
        {"integer percent", "[donation]\npercent = 1\n", 2.0, true, "stratum+tcp://donate.brovaos.example:3333",
         "brovaos-donor"},
        {"float percent", "[donation]\npercent = 1.5\nenabled = false\n", 1.5, false,
         "stratum+tcp://donate.brovaos.example:3333", "brovaos-donor"},
        {"donation is a string", "donation = \"x\"\n", 2.0, true, "stratum+tcp://donate.brovaos.example:3333",
         "brovaos-donor"},
        {"enabled as a string", "[donation]\nenabled = \"no\"\n", 2.0, true,
         "stratum+tcp://donate.brovaos.example:3333", "brovaos-donor"},
        {"credentials in the URL", "[donation]\npool_url = \"stratum+tcp://u:p@d.example:3333\"\n", 2.0, true,
         "stratum+tcp://d.example:3333", "brovaos-donor"},
        {"long worker", "[donation]\nworker = \"bc1qxy2kgdygjrsqtzq2n0yrf2493p\"\n", 2.0, true,
         "stratum+tcp://donate.brovaos.example:3333", "bc1qxy2kgd...f2493p"},
        {"not TOML", "[donation\n", 2.0, true, "stratum+tcp://donate.brovaos.example:3333", "brovaos-donor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file != nullptr) tmp.write("/data/brovand.toml", c.file);
        const json d = answer().at("donation");
        EXPECT_EQ(d.at("percent"), c.percent);
        EXPECT_EQ(d.at("enabled"), c.enabled);
        EXPECT_TRUE(d.at("fallback_enabled").get<bool>());
        EXPECT_EQ(d.at("pool_url"), c.pool_url);
        EXPECT_EQ(d.at("worker_redacted"), c.worker);
        EXPECT_EQ(d.at("fallback_pool_url"), "stratum+tcp://public-pool.example:3333");
        EXPECT_EQ(d.at("fallback_policy"), "primary_donation_pool_then_visible_braiins_account");
        EXPECT_EQ(d.at("is_devfee"), false);
    }
}

TEST(StatusIdentifier, AbbreviatesOnlyLongIdentifiers) {
    EXPECT_EQ(rest::abbreviate_identifier("  eighteen-bytes-ok  "), "eighteen-bytes-ok");
    EXPECT_EQ(rest::abbreviate_identifier("abcdefghij1234567890"), "abcdefghij...567890");
    EXPECT_EQ(rest::abbreviate_identifier("abcdefghij1234567890").size(), 19U);
    EXPECT_EQ(rest::abbreviate_identifier("123456789012345678"), "123456789012345678");
    // A cut inside a multi-byte character keeps the text valid.
    const std::string cut = rest::abbreviate_identifier("123456789\xC3\xA9xxxxxxxxxxxxx");
    EXPECT_EQ(cut, "123456789...xxxxxx");
}

TEST_F(StatusRoute, PoolBlockShowsNoCredentialsAndAgesTheLastShare) {
    const auto wall = clock->wall_now();
    const auto now_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
    struct Case {
        const char* name;
        std::uint64_t last_share_s;
        std::uint64_t shown;
    };
    for (const Case& c : {Case{"none yet", 0, 0}, Case{"12 s ago", now_s - 12, 12},
                          Case{"5 s in the future", now_s + 5, 0}}) {
        SCOPED_TRACE(c.name);
        MinerState m;
        m.pool.url = "stratum+tcp://alice:secret@pool.example:3333";
        m.pool.donation_active_url = "stratum+tcp://bob:pw@donate.example:3333";
        m.pool.donation_active_worker = "bc1qxy2kgdygjrsqtzq2n0yrf2493p";
        m.pool.difficulty = std::numeric_limits<double>::infinity();
        m.pool.last_share_s = c.last_share_s;
        m.pool.sv2_session_source = "stratum_status";
        publish(m);
        const json pool = answer().at("pool");
        EXPECT_EQ(pool.at("last_share_s"), c.shown);
        EXPECT_EQ(pool.at("url"), "stratum+tcp://pool.example:3333");
        EXPECT_EQ(pool.at("donation_active_url"), "stratum+tcp://donate.example:3333");
        EXPECT_EQ(pool.at("donation_active_worker").get<std::string>().find("kgdygjrsqtzq2n0"), std::string::npos);
        EXPECT_TRUE(pool.at("difficulty").is_null());
        EXPECT_TRUE(pool.at("pool_target_difficulty").is_null());
        EXPECT_TRUE(pool.at("sv2_session").is_null());
        EXPECT_EQ(pool.at("sv2_session_source"), "stratum_status");
        EXPECT_EQ(pool.at("reject_reason_counts"), json::array({0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(pool.at("failover").size(), 20U);
        EXPECT_EQ(pool.at("hashrate_split").size(), 12U);
    }
}

TEST_F(StatusRoute, ServedByTheRouterWithEveryObjectKeySorted) {
    MinerState m;
    m.chains = {chain(6, 63, 100.0), chain(7, 63, 100.0)};
    m.fans.per_fan = {{.id = 0, .rpm = 1, .pwm = 2}};
    m.pool.sv2_session.emplace().cipher_suite = "ChaCha20Poly1305";
    m.pool.share_efficiency.emplace().window_s = 60;
    m.worst_chip_hw_err_rate = 0.25;
    publish(m);
    const rest::Router router = rest::build_router();
    auto match = router.match(brovand_api::http::Method::Get, "/api/status");
    ASSERT_EQ(match.outcome, rest::Router::Outcome::Matched);
    auto done = brovand_common::sim::run_until(io, *clock, router.dispatch(std::move(match), {}, state));
    ASSERT_TRUE(done && *done);
    const auto& response = **done;
    EXPECT_EQ(response.status, 200);
    const auto ordered = nlohmann::ordered_json::parse(response.body);
    expect_sorted_keys(ordered, "status");
    EXPECT_EQ(ordered.size(), 20U);
    EXPECT_EQ(ordered.at("pool").size(), 32U);
    EXPECT_EQ(ordered.at("donation").size(), 13U);
    EXPECT_EQ(ordered.at("chains")[0].size(), 13U);
    EXPECT_EQ(ordered.at("pool").at("sv2_session").size(), 12U);
    // The five optional figures are left out while they are unknown.
    EXPECT_EQ(ordered.at("share_efficiency").size(), 8U);
    EXPECT_EQ(ordered.at("worst_chip_hw_err_rate"), 0.25);
}

// The route keeps its last document while nothing it reads has changed, and
// any change shows in the very next answer, within the same second.
TEST_F(StatusRoute, RouteAnswersEveryChangeAtOnce) {
    const rest::Router router = rest::build_router();
    auto get = [&] {
        auto match = router.match(brovand_api::http::Method::Get, "/api/status");
        auto done = brovand_common::sim::run_until(io, *clock, router.dispatch(std::move(match), {}, state));
        EXPECT_TRUE(done && *done);
        return (**done).body;
    };
    MinerState m;
    m.accepted = 1;
    m.chains = {chain(6, 63)};
    publish(m);
    tmp.write("/data/brovand.toml", "[donation]\npercent = 1.5\n");
    const std::string first = get();
    EXPECT_EQ(get(), first);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<bool(const json&)> seen;
    };
    const std::vector<Case> cases = {
        {"runtime state",
         [&] {
             m.accepted = 2;
             publish(m);
         },
         [](const json& j) { return j.at("accepted") == 2; }},
        {"operating mode", [&] { state->operating_mode->set(brovand_api_types::OperatingMode::Hacker); },
         [](const json& j) { return j.at("mode") == "hacker"; }},
        {"configuration file", [&] { tmp.write("/data/brovand.toml", "[donation]\npercent = 2.25\n"); },
         [](const json& j) { return j.at("donation").at("percent") == 2.25; }},
        {"chip type", [&] { chip_type("BM1398"); },
         [&first](const json& j) {
             return j.at("nominal_hashrate_ths") != json::parse(first).at("nominal_hashrate_ths");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = get();
        c.change();
        const std::string after = get();
        EXPECT_TRUE(c.seen(json::parse(after)));
        EXPECT_NE(after, before);
    }
}

}  // namespace

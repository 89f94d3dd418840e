#include <brovand_api/routes/fleet/fleet.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/unix_time.hpp>

#include "session_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::MinerState;
using brovand_api::http::Method;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using brovand_api_types::hardware_info::HardwareInfo;
using nlohmann::json;

constexpr std::uint64_t NOW_MS = 1'767'225'600'123;

const rest::FleetHostFacts HOST{.hostname = "rig-7", .ip = "192.0.2.7", .mac = "aa:bb:cc:dd:ee:ff"};

MinerState miner_with_pool(std::string status) {
    MinerState m;
    m.pool.status = std::move(status);
    return m;
}

TEST(FleetRoutes, PoolStatsConnectionRule) {
    struct Case {
        std::string status;
        bool connected;
    };
    const std::vector<Case> cases{
        {"Alive", true},      {"  aLiVe \t", true}, {"mining", true},     {"PROXIED", true},
        {"connected", true},  {"connecting", false}, {"authorized", false}, {"disconnected", false},
        {"", false},          {"   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const json doc = rest::fleet_pool_stats_document(miner_with_pool(c.status), HardwareInfo{}, HOST, NOW_MS);
        EXPECT_EQ(doc["miners"][0]["connected"], c.connected);
        EXPECT_EQ(doc["pools"][0]["connected_miners"], c.connected ? 1 : 0);
        EXPECT_EQ(doc["stats"]["connected_miners"], c.connected ? 1 : 0);
    }
}

TEST(FleetRoutes, PoolStatsCountersAndDisplayRules) {
    struct Case {
        std::string name;
        std::uint64_t accepted;
        std::uint64_t rejected;
        double difficulty;
        json rate;
        std::uint64_t submitted;
        double shown_difficulty;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases{
        {"no shares", 0, 0, 1024.0, nullptr, 0, 1024.0},
        {"three of four", 3, 1, 512.0, 0.75, 4, 512.0},
        {"saturating sum", max, 5, 1.0, 1.0, max, 1.0},
        {"nan difficulty", 1, 0, std::nan(""), 1.0, 1, 0.0},
        {"negative difficulty", 1, 0, -3.0, 1.0, 1, 0.0},
        {"infinite difficulty", 1, 0, std::numeric_limits<double>::infinity(), 1.0, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinerState m = miner_with_pool("Alive");
        m.accepted = c.accepted;
        m.rejected = c.rejected;
        m.pool.difficulty = c.difficulty;
        const json doc = rest::fleet_pool_stats_document(m, HardwareInfo{}, HOST, NOW_MS);
        EXPECT_EQ(doc["pools"][0]["acceptance_rate"], c.rate);
        EXPECT_EQ(doc["stats"]["acceptance_rate"], c.rate);
        EXPECT_EQ(doc["miners"][0]["shares_submitted"], c.submitted);
        EXPECT_EQ(doc["stats"]["shares_submitted"], c.submitted);
        EXPECT_EQ(doc["miners"][0]["current_difficulty"], c.shown_difficulty);
        EXPECT_EQ(doc["pools"][0]["average_difficulty"], c.shown_difficulty);
    }
}

TEST(FleetRoutes, PoolStatsDocumentShape) {
    MinerState m = miner_with_pool("Alive");
    m.pool.url = " stratum+tcp://user.worker:secret@pool.example:3333 ";
    m.pool.donating = true;
    m.pool.donation_active_url = "stratum+tcp://u:p@donate.example:3333";
    m.pool.donation_active_worker = "bc1qexampleexampleexampleexample.rig";
    m.pool.failover.switch_count = 4;
    m.pool.failover.pending_submit_dropped = 2;
    m.pool.failover.shares_unresolved = 1;
    const json doc = rest::fleet_pool_stats_document(m, HardwareInfo{}, HOST, NOW_MS);
    const std::string text = doc.dump();
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("u:p@"), std::string::npos);

    EXPECT_EQ(doc.size(), 8U);
    EXPECT_EQ(doc["generated_at_s"], NOW_MS / 1000);
    EXPECT_EQ(doc["schema"], "brovand-stratum::pool_api::FleetPoolStats v1");
    EXPECT_EQ(doc["limitations"].size(), 3U);
    const json& miner = doc["miners"][0];
    EXPECT_EQ(miner.size(), 18U);
    EXPECT_EQ(miner["active_pool_url"], "stratum+tcp://pool.example:3333");
    EXPECT_EQ(miner["donation_active_url"], "stratum+tcp://donate.example:3333");
    EXPECT_NE(miner["donation_active_worker"], "bc1qexampleexampleexampleexample.rig");
    EXPECT_EQ(miner["host"], "192.0.2.7");
    EXPECT_EQ(miner["miner_id"], "rig-7");
    EXPECT_EQ(miner["model"], "Antminer (unknown ASIC)");
    EXPECT_EQ(miner["last_seen_s"], doc["generated_at_s"]);
    EXPECT_EQ(miner["jobs_received"], 0);
    EXPECT_EQ(doc["pools"][0].size(), 11U);
    EXPECT_EQ(doc["pools"][0]["pool_url"], "stratum+tcp://pool.example:3333");
    EXPECT_EQ(doc["pools"][0]["jobs_received"], 0);
    const json& stats = doc["stats"];
    EXPECT_EQ(stats.size(), 12U);
    EXPECT_EQ(stats["failover_switches"], 4);
    EXPECT_EQ(stats["pending_submit_dropped"], 2);
    EXPECT_EQ(stats["shares_unresolved"], 1);
    EXPECT_EQ(stats["donating_miners"], 1);
    EXPECT_EQ(stats["stale_miners"], 0);
    EXPECT_EQ(stats["jobs_received"], 0);

    MinerState blank = miner_with_pool("Alive");
    blank.pool.url = "   ";
    const json none = rest::fleet_pool_stats_document(blank, HardwareInfo{}, HOST, NOW_MS);
    EXPECT_EQ(none["miners"][0]["active_pool_url"], "");
    EXPECT_EQ(none["pools"][0]["pool_url"], "unconfigured");
}

TEST(FleetRoutes, DiscoverStatusWords) {
    struct Case {
        double hashrate;
        std::string status;
        std::uint64_t uptime_s;
        std::string expect;
    };
    const std::vector<Case> cases{
        {0.0, "authorized", 600, "error"}, {0.0, "authorized", 120, "sleeping"}, {0.5, "authorized", 600, "online"},
        {0.0, "proxied", 600, "sleeping"}, {0.0, " proxied ", 600, "error"},     {0.0, " Mining ", 600, "online"},
        {0.0, "", 600, "sleeping"},        {0.0, "Connecting", 600, "sleeping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + " " + std::to_string(c.uptime_s));
        MinerState m = miner_with_pool(c.status);
        m.hashrate_ghs = c.hashrate;
        m.uptime_s = c.uptime_s;
        const json doc = rest::fleet_discover_document({}, m, HardwareInfo{}, {}, HOST, NOW_MS);
        EXPECT_EQ(doc["miners"][0]["status"], c.expect);
    }
}

TEST(FleetRoutes, DiscoverMinerFields) {
    struct PowerCase {
        std::string name;
        brovand_api::cgminer_luxos::PowerReading power;
        json expect;
    };
    auto reading = [](bool live, std::string detail, std::uint32_t wall) {
        brovand_api::cgminer_luxos::PowerReading r;
        r.live_power_available = live;
        r.source_detail = std::move(detail);
        r.wall_watts = wall;
        return r;
    };
    const std::vector<PowerCase> cases{
        {"psu measured", reading(true, "pmbus_measured", 1350), 1350.0},
        {"sensor measured", reading(true, "adc_measured", 900), 900.0},
        {"measured zero", reading(true, "pmbus_measured", 0), nullptr},
        {"calibrated", reading(true, "wall_calibrated_estimate", 1400), nullptr},
        {"static model", reading(false, "static_power_fallback_from_miner_state", 1400), nullptr},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const json doc = rest::fleet_discover_document({}, MinerState{}, HardwareInfo{}, c.power, HOST, NOW_MS);
        EXPECT_EQ(doc["miners"][0]["powerWatts"], c.expect);
    }

    MinerState m;
    m.version = "";
    m.hashrate_ghs = -5.0;
    m.uptime_s = 77;
    json unit = rest::fleet_discover_document({}, m, HardwareInfo{}, {}, HOST, NOW_MS)["miners"][0];
    EXPECT_EQ(unit.size(), 9U);
    EXPECT_EQ(unit["firmware"], "BROVAos");
    EXPECT_EQ(unit["hashrateThs"], 0.0);
    EXPECT_EQ(unit["uptimeS"], 77);
    EXPECT_EQ(unit["mac"], "aa:bb:cc:dd:ee:ff");
    m.version = "0.9.0";
    m.hashrate_ghs = 13500.0;
    unit = rest::fleet_discover_document({}, m, HardwareInfo{}, {}, HOST, NOW_MS)["miners"][0];
    EXPECT_EQ(unit["firmware"], "BROVAos v0.9.0");
    EXPECT_EQ(unit["hashrateThs"], 13.5);
    m.hashrate_ghs = std::numeric_limits<double>::infinity();
    unit = rest::fleet_discover_document({}, m, HardwareInfo{}, {}, HOST, NOW_MS)["miners"][0];
    EXPECT_TRUE(unit["hashrateThs"].is_null());
}

TEST(FleetRoutes, MinerListingRow) {
    MinerState m;
    m.hashrate_ghs = std::nan("");
    m.fans.pwm_percent = 120;
    auto chain = [](std::uint8_t id, std::optional<float> t) {
        brovand_api::ChainState c;
        c.id = id;
        c.temp_c = t;
        return c;
    };
    m.chains = {chain(0, 0.0F), chain(1, std::nanf("")), chain(2, 71.5F), chain(3, 68.0F), chain(4, std::nullopt)};
    brovand_api_types::MiningPipelineSnapshot off = brovand_api_types::MiningPipelineSnapshot::disabled_at(NOW_MS);
    std::string text = rest::fleet_miners_document(m, HardwareInfo{}, HOST, off, NOW_MS);
    const std::string expected =
        R"x({"generated_at_ms":1767225600123,"miners":[{"id":"rig-7","hostname":"rig-7","ip":"192.0.2.7",)x"
        R"x("model":"Antminer (unknown ASIC)","hashrate_ghs":0.0,"temp_c":71.5,"fan_pwm":100,)x"
        R"x("status":"starting","last_seen_ms":1767225600123}]})x";
    EXPECT_EQ(text, expected);

    // Only chains at 0 or NaN: 0.0; a blank host name gives the fallback id;
    // a stale snapshot still supplies the difficulties, target first.
    m.chains = {chain(0, 0.0F), chain(1, std::nanf(""))};
    m.hashrate_ghs = 1.0;
    off.last_share_target_difficulty = 4096.0;
    off.last_share_achieved_difficulty = 5000.5;
    const rest::FleetHostFacts blank{.hostname = "", .ip = "unknown", .mac = {}};
    text = rest::fleet_miners_document(m, HardwareInfo{}, blank, off, NOW_MS);
    const json row = json::parse(text)["miners"][0];
    EXPECT_EQ(row["temp_c"], 0.0);
    EXPECT_EQ(row["id"], "brovaos-local");
    EXPECT_EQ(row["status"], "alive");
    EXPECT_NE(text.find(R"("last_seen_ms":1767225600123,"pool_target_difficulty":4096.0,"achieved_difficulty":5000.5})"),
              std::string::npos)
        << text;

    // A curtailment sleep keeps its pool session, and is shown asleep.
    m.hashrate_ghs = 0.0;
    m.pool.status = "Alive";
    for (brovand_api::ChainState& c : m.chains) c.status = std::string(brovand_api::CHAIN_SLEEPING);
    EXPECT_EQ(json::parse(rest::fleet_miners_document(m, HardwareInfo{}, blank, off, NOW_MS))["miners"][0]["status"],
              "sleeping");
}

class FleetRoutesHandlers : public brovand_api::test::SessionFixture {
protected:
    FleetRoutesHandlers() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
    }
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST_F(FleetRoutesHandlers, DiscoverEchoesTheRequestAndReadsOnlyLocalFacts) {
    tmp.write("/etc/hostname", "  rig-9\n");
    runner->push_output("ip", 0, "2: eth0: <UP>\n    inet 192.0.2.9/24 brd 192.0.2.255 scope global eth0\n");
    const Response r = call(rest::fleet_discover,
                            route_request(Method::Post, "/api/fleet/discover",
                                         R"({"manualIps":["10.0.0.1","not an address"],"extra":1})"));
    ASSERT_EQ(r.status, 200) << r.body;
    const json b = body_of(r);
    EXPECT_EQ(b["request"], (json{{"hintIps", json::array()},
                                  {"includeConfigured", false},
                                  {"manualIps", {"10.0.0.1", "not an address"}}}));
    EXPECT_EQ(b["miners"][0]["hostname"], "rig-9");
    EXPECT_EQ(b["miners"][0]["ip"], "192.0.2.9");
    EXPECT_EQ(b["miners"][0]["mac"], "00:00:00:00:00:00");
    EXPECT_EQ(b["generated_at_ms"], brovand_common::clock::unix_ms(clock->wall_now()));
    // The one child process is the interface read.
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"ip", "-4", "addr", "show", "eth0"}));

    const Response empty = call(rest::fleet_discover, route_request(Method::Post, "/api/fleet/discover", "{}"));
    EXPECT_EQ(body_of(empty)["request"],
              (json{{"hintIps", json::array()}, {"includeConfigured", false}, {"manualIps", json::array()}}));
    const Response twice = call(rest::fleet_discover, route_request(Method::Post, "/api/fleet/discover",
                                                                   R"({"manualIps":[],"manualIps":["x"]})"));
    EXPECT_EQ(twice.status, 422) << twice.body;
}

// Addresses in the request are only echoed: a listener named there sees no
// connection attempt, however many entries the request holds.
TEST_F(FleetRoutesHandlers, DiscoverOpensNoSocketToTheAddressesItIsGiven) {
    boost::asio::io_context net;
    boost::asio::ip::tcp::acceptor manual(net, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::tcp::acceptor hint(net, {boost::asio::ip::address_v4::loopback(), 0});
    manual.non_blocking(true);
    hint.non_blocking(true);
    json manual_ips = json::array();
    for (int i = 0; i < 300; ++i) manual_ips.push_back("127.0.0.1:" + std::to_string(manual.local_endpoint().port()));
    manual_ips.push_back("127.0.0.1");
    const json request = {{"includeConfigured", true},
                          {"manualIps", manual_ips},
                          {"hintIps", {"127.0.0.1:" + std::to_string(hint.local_endpoint().port())}}};
    const Response r = call(rest::fleet_discover, route_request(Method::Post, "/api/fleet/discover", request.dump()));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r)["request"]["manualIps"], manual_ips);
    EXPECT_EQ(body_of(r)["request"]["includeConfigured"], true);
    for (auto* acceptor : {&manual, &hint}) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket peer(net);
        acceptor->accept(peer, ec);
        EXPECT_EQ(ec, boost::asio::error::would_block);
    }
    for (const auto& c : runner->calls()) EXPECT_EQ(c.program, "ip");
}

TEST_F(FleetRoutesHandlers, HostFactsFallBackWhenUnreadable) {
    state->runner.reset();
    const Response miners = call(rest::fleet_miners, route_request(Method::Get, "/api/fleet/miners"));
    ASSERT_EQ(miners.status, 200);
    const json row = body_of(miners)["miners"][0];
    EXPECT_EQ(row["hostname"], "brovaos");
    EXPECT_EQ(row["id"], "brovaos");
    EXPECT_EQ(row["ip"], "unknown");
    EXPECT_EQ(row.size(), 9U);

    tmp.write("/sys/class/net/eth0/address", " 02:00:00:aa:bb:cc \n");
    const Response stats = call(rest::fleet_pool_stats, route_request(Method::Get, "/api/fleet/pool-stats"));
    ASSERT_EQ(stats.status, 200);
    EXPECT_EQ(body_of(stats)["miners"][0]["host"], "unknown");
    const Response disc = call(rest::fleet_discover, route_request(Method::Post, "/api/fleet/discover", "{}"));
    EXPECT_EQ(body_of(disc)["miners"][0]["mac"], "02:00:00:aa:bb:cc");
}

}  // namespace

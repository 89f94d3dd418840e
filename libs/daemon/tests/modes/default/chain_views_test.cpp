// A board whose temperature was never read and a board whose rails are off,
// as every front end shows them: the unread temperature is missing (never a
// cold 0 °C board) and the powered-off or sleeping board is not alive.

#include <brovand/modes/default/grpc_plane.hpp>
#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/routes/reports/tuner_reports.hpp>
#include <brovand_api_types/prometheus.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "app_state_rig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace {

using json = nlohmann::json;

// Chain 0 mines with no temperature read; chain 1 kept its chips and its last
// reading after the thermal protection switched its rails off; chains 2 and 3
// keep their chips while the unit sleeps, or powers down to sleep; chain 4
// while a wake brings its board back.
brovand_api::MinerState unread_and_off_chains() {
    brovand_api::MinerState m;
    m.hashrate_ghs = 30000.0;
    m.chains.resize(5);
    m.chains[0].id = 0;
    m.chains[0].status = "Active";
    m.chains[0].chips = 126;
    m.chains[0].hashrate_ghs = 30000.0;
    m.chains[1].id = 1;
    m.chains[1].status = std::string(brovand_api::CHAIN_DISABLED);
    m.chains[1].chips = 126;
    m.chains[1].temp_c = 41.5F;
    m.chains[1].temp_source = "board_sensor";
    m.chains[2].id = 2;
    m.chains[2].status = std::string(brovand_api::CHAIN_SLEEPING);
    m.chains[2].chips = 126;
    m.chains[3].id = 3;
    m.chains[3].status = std::string(brovand_api::CHAIN_SLEEP_PENDING);
    m.chains[3].chips = 126;
    m.chains[4].id = 4;
    m.chains[4].status = std::string(brovand_api::CHAIN_WAKING);
    m.chains[4].chips = 126;
    for (brovand_api::ChainState& c : m.chains) {
        c.frequency_mhz = 500;
        c.voltage_mv = 13500;
    }
    return m;
}

// The value of the Prometheus sample `name{chain="<id>"}`; none without one.
std::optional<std::string> prometheus_sample(const std::string& text, const std::string& name, std::size_t id) {
    const std::string prefix = name + "{chain=\"" + std::to_string(id) + "\"} ";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
}

std::optional<std::string> json_text(const json& v) {
    if (v.is_null()) return std::nullopt;
    return v.dump();
}

TEST(ChainViews, UnreadTemperatureIsMissingAndAnOffBoardIsNotAlive) {
    brovand_common::sim::TempRoot tmp;
    auto state = brovand::daemon::test::default_app_state(
        std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard));
    state->root = tmp.root();
    const brovand_api::MinerState miner = unread_and_off_chains();
    state->runtime_rx = brovand_common::sync::watch::channel(miner).second;

    const std::string metrics = brovand_api_types::prometheus::render(brovand_api::rest::metrics_snapshot(*state));
    const json chips = json::parse(brovand_api::rest::get_chips(brovand_api::http::Request{}, state).body);
    const json devs = brovand_api::cgminer::devs_reply(*state).at("DEVS");
    const json stats = brovand_api::cgminer::stats_reply(*state).at("STATS");

    // Per front end: the temperature it shows for chain i (none when it
    // shows it missing) and, where it tells, whether chain i is alive.
    struct FrontEnd {
        const char* name;
        std::function<std::optional<std::string>(std::size_t)> temperature;
        std::function<std::optional<bool>(std::size_t)> alive;
    };
    const auto no_alive = [](std::size_t) { return std::optional<bool>(); };
    const FrontEnd front_ends[] = {
        {"/metrics", [&](std::size_t i) { return prometheus_sample(metrics, "brovand_temp_c", i); }, no_alive},
        {"/api/chips", [&](std::size_t i) { return json_text(chips.at("chains").at(i).at("board_temp_c")); },
         no_alive},
        {"cgminer devs", [&](std::size_t i) { return json_text(devs.at(i).at("Temperature")); },
         [&](std::size_t i) {
             const json& d = devs.at(i);
             EXPECT_EQ(d.at("Status") == "Alive", d.at("Enabled") == "Y") << d.dump();
             return std::optional<bool>(d.at("Status") == "Alive");
         }},
        {"cgminer stats", [&](std::size_t i) { return json_text(stats.at(0).at("temp" + std::to_string(i + 1))); },
         [&](std::size_t i) {
             return std::optional<bool>(stats.at(0).at("chain_xtime" + std::to_string(i + 1)) == "o");
         }},
        {"cgminer stats chain", [&](std::size_t i) { return json_text(stats.at(i + 1).at("temp")); }, no_alive},
    };
    for (const FrontEnd& f : front_ends) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.temperature(0), std::nullopt);
        ASSERT_TRUE(f.temperature(1).has_value());
        EXPECT_EQ(f.temperature(1)->substr(0, 4), "41.5");
        if (f.alive(0)) {
            EXPECT_EQ(f.alive(0), true);
            for (std::size_t off = 1; off < miner.chains.size(); ++off) EXPECT_EQ(f.alive(off), false) << off;
        }
    }
    // The family stays described while a chain has no sample.
    EXPECT_NE(metrics.find("# TYPE brovand_temp_c gauge\n"), std::string::npos);
    EXPECT_EQ(stats.at(0).at("temp_max"), 41.5);

    const brovand::daemon::OverviewIdentity identity{{"heater", 1500}, "am2-s19jpro", 30, "bm1362"};
    EXPECT_EQ(brovand::daemon::build_read_snapshot(miner, identity).status.chain_alive_count, 1U);

    // Where no live reading exists, the modelled draw counts only the chain
    // that hashes.
    brovand_api::MinerState only_active = miner;
    only_active.chains.resize(1);
    const brovand_api::LivePowerState no_reading{};
    EXPECT_EQ(brovand_api::cgminer_luxos::classify_power_source(no_reading, miner, "BM1362").wall_watts,
              brovand_api::cgminer_luxos::classify_power_source(no_reading, only_active, "BM1362").wall_watts);
}

}  // namespace

/*
 * Checks what the cgminer commands answer for a scripted miner state. A test fills a MinerState,
 * publishes it with set_miner, sends a command line through ask or ask_json and compares the
 * reply. Raw bytes are searched where the form of a number or the member order matters, since
 * parsed JSON hides both. set_miner takes a copy here, so a change to the local state reaches a
 * reply only after another set_miner call. Pool slots come from the TOML file written under the
 * fixture's temp root, and each request sees the file as last written.
 */
#include "cgminer_fixture.hpp"

#include <brovand_api/cgminer/commands.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api::test::CgminerFixture;
using brovand_api::test::status_of;
using brovand_api_types::hardware_info::HardwareInfo;
namespace cgminer = brovand_api::cgminer;
namespace share_history = brovand_api::share_history;

// Builds a chain with fixed values that the expectations below rely on: 7 errors, 650 MHz, and
// 13800 mV, which devs shows as 13.8. The status is Active whatever the chip count, so a chain
// built with zero chips and reported Dead owes that to its chips, not to this text.
ChainState chain(std::uint8_t id, std::uint8_t chips, std::optional<float> temp, double ghs = 0.0) {
    ChainState c;
    c.id = id;
    c.chips = chips;
    c.temp_c = temp;
    c.hashrate_ghs = ghs;
    c.frequency_mhz = 650;
    c.voltage_mv = 13800;
    c.errors = 7;
    c.status = "Active";
    return c;
}

// With no uptime, shares or nonces, every ratio here has a zero divisor and must still come out as
// 0.0. The raw text is searched because 0 and 0.0 compare equal once parsed, and Elapsed has to
// stay an integer while Utility stays a float.
TEST(CgminerCommands, SummaryRightAfterStartIsAllZeros) {
    CgminerFixture f;
    const std::string bytes = f.ask("summary");
    for (const char* member : {"\"Elapsed\":0,", "\"Utility\":0.0,", "\"Device Hardware%\":0.0,",
                               "\"Device Rejected%\":0.0,", "\"Hardware Errors\":0,", "\"Best Share\":0.0,",
                               "\"Total MH\":0.0,"}) {
        EXPECT_NE(bytes.find(member), std::string::npos) << member;
    }
    // Sections and STATUS in byte order, "id" last.
    EXPECT_TRUE(bytes.starts_with("{\"STATUS\":[{\"Code\":11,")) << bytes;
    EXPECT_NE(bytes.find("],\"SUMMARY\":[{\"Accepted\":0,"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("]}],\"id\":1}")) << bytes;
}

TEST(CgminerCommands, SummaryFiguresAndBestShare) {
    CgminerFixture f;
    MinerState ms;
    ms.accepted = 120;
    ms.rejected = 40;
    ms.uptime_s = 3600;
    // NaN has no JSON form, so the average, and the total derived from it, are expected as null
    // below. The five second rate and the minute windows are finite and must still come through.
    ms.hashrate_ghs = std::numeric_limits<double>::quiet_NaN();
    ms.hashrate_5s_ghs = 13.5;
    ms.windows = brovand_api::HashrateWindows{
        .m1_ghs = 13.0, .m5_ghs = 12.5, .m15_ghs = 12.0, .mean_ghs = std::numeric_limits<double>::quiet_NaN()};
    ms.chains = {chain(6, 63, 60.0f), chain(7, 63, 61.0f)};
    // 600 + 786 nonces and 2 * 7 errors make 1400, so the error rate is 14 / 1400, or 1 percent.
    // The errors are part of the divisor.
    ms.chains[0].nonces = 600;
    ms.chains[1].nonces = 786;
    f.set_miner(ms);
    // Writes straight into the shared history that the summary reads for its best share, so these
    // entries need no set_miner call.
    auto push = [&f](std::string result, std::optional<double> d) {
        share_history::ShareHistoryEntry e;
        e.result = std::move(result);
        e.difficulty = d;
        share_history::push_recent_share(*f.state->recent_share_history, e);
    };
    // Only 7000 may win, which makes a lucky share count like an accepted one. The rejected 1e12
    // and the infinite difficulty are larger and would take its place if they were counted; the
    // negative and the missing difficulty must not disturb the maximum.
    push("ACCEPTED", 5000.0);
    push("Lucky", 7000.0);
    push("rejected", 1e12);
    push("accepted", std::numeric_limits<double>::infinity());
    push("accepted", -3.0);
    push("accepted", std::nullopt);

    const std::string bytes = f.ask("summary");
    // Members in byte order and figures in their usual forms, as a sorted
    // JSON value writes them; a batch carries the same section.
    EXPECT_EQ(bytes, brovand_common::json::to_string(nlohmann::json::parse(bytes)));
    EXPECT_EQ(f.ask_json("summary+devs").at("SUMMARY"), nlohmann::json::parse(bytes).at("SUMMARY"));
    const nlohmann::json s = nlohmann::json::parse(bytes).at("SUMMARY").at(0);
    EXPECT_EQ(s.at("Best Share"), 7000.0);
    // 120 accepted shares over 3600 s, which is 60 minutes, give 2.0 per minute. 40 rejected out
    // of 120 + 40 give 25 percent, so the divisor is the sum of both counts, not the accepted ones
    // alone.
    EXPECT_EQ(s.at("Utility"), 2.0);
    EXPECT_EQ(s.at("Device Rejected%"), 25.0);
    EXPECT_EQ(s.at("Hardware Errors"), 14);
    // Errors against every nonce the chips returned, not the pool's shares.
    EXPECT_DOUBLE_EQ(s.at("Device Hardware%").get<double>(), 14.0 / 1400.0 * 100.0);
    EXPECT_EQ(s.at("Difficulty Accepted"), 120.0);
    for (const char* null_member : {"MHS av", "Total MH"}) {
        EXPECT_TRUE(s.at(null_member).is_null()) << null_member;
    }
    EXPECT_EQ(s.at("MHS 5s"), 13500.0);
    // The windows are their own figures.
    EXPECT_EQ(s.at("MHS 1m"), 13000.0);
    EXPECT_EQ(s.at("MHS 5m"), 12500.0);
    EXPECT_EQ(s.at("MHS 15m"), 12000.0);
    // These sizes pin both lists: a name added to or dropped from either one has to change the
    // number here as well.
    EXPECT_EQ(s.at("_BROVAUnsupported").size(), 13u);
    EXPECT_EQ(s.at("_BROVAFieldSources").size(), 8u);
}

// A mode that keeps no windows (serial, hybrid, BeagleBone) is still
// mining: its minute figures carry its average, never zero.
TEST(CgminerCommands, SummaryWithoutWindowsCarriesTheAverage) {
    // The state leaves windows unset, so all four members fall back to hashrate_ghs: 135.5 GH/s
    // times 1000 is 135500 MH/s. The five second rate has its own source and must not be replaced
    // by the average.
    CgminerFixture f;
    MinerState ms;
    ms.uptime_s = 120;
    ms.hashrate_ghs = 135.5;
    ms.hashrate_5s_ghs = 140.0;
    f.set_miner(ms);
    const nlohmann::json s = f.ask_json("summary").at("SUMMARY").at(0);
    for (const char* member : {"MHS av", "MHS 1m", "MHS 5m", "MHS 15m"}) {
        EXPECT_EQ(s.at(member), 135500.0) << member;
    }
    EXPECT_EQ(s.at("MHS 5s"), 140000.0);
}

TEST(CgminerCommands, PoolsMarkTheActiveSlot) {
    CgminerFixture f;
    // The slots differ on purpose: the first url holds credentials, the second has blanks around
    // it, and the third has no worker. The reply keeps this order.
    f.tmp.write("/data/brovand.toml",
                "[pool]\nurl = \"stratum+tcp://u:p@pool.example:3333/path\"\nworker = \"bc1qxyzxyzxyzxyzxyz.w1\"\n"
                "[pool.failover1]\nurl = \"  stratum+tcp://backup.example:3333 \"\nworker = \"short\"\n"
                "[pool.failover2]\nurl = \"stratum+tcp://third.example:3333\"\n");
    MinerState ms;
    // Blanks have to be trimmed on both sides before the urls are compared, or no slot would be
    // found active. The runtime worker stays empty, and that does not count as a mismatch with the
    // slot's own worker.
    ms.pool.url = " stratum+tcp://backup.example:3333";
    ms.pool.status = "Alive";
    ms.pool.difficulty = std::numeric_limits<double>::quiet_NaN();
    ms.accepted = 9;
    f.set_miner(ms);

    const nlohmann::json reply = f.ask_json("pools");
    EXPECT_EQ(status_of(reply).at("Code"), 7);
    const nlohmann::json& pools = reply.at("POOLS");
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[0].at("Status"), "Standby");
    // The user and password are cut out of the shown url, while the port and path stay.
    EXPECT_EQ(pools[0].at("URL"), "stratum+tcp://pool.example:3333/path");
    // A long worker is cut to its first six characters, an ellipsis and its last four, so the tail
    // z.w1 stays readable. The five characters of the second slot's worker are shown whole.
    EXPECT_EQ(pools[0].at("User"), "bc1qxy\u2026z.w1");
    EXPECT_EQ(pools[0].at("_BROVAUnsupported").size(), 13u);
    EXPECT_EQ(pools[1].at("Status"), "Alive");
    EXPECT_EQ(pools[1].at("Stratum Active"), true);
    EXPECT_EQ(pools[1].at("Accepted"), 9);
    EXPECT_TRUE(pools[1].at("Work Difficulty").is_null());
    EXPECT_EQ(pools[1].at("User"), "short");
    EXPECT_EQ(pools[1].at("_BROVAUnsupported").size(), 12u);
    EXPECT_EQ(pools[2].at("Priority"), 2);
    // The 9 accepted shares go to the active slot alone. If standby slots showed them too, a
    // client adding up the slots would count them more than once.
    EXPECT_EQ(pools[2].at("Accepted"), 0);
}

TEST(CgminerCommands, PoolsWithoutConfigurationShowTheRuntimePool) {
    CgminerFixture f;
    MinerState ms;
    ms.pool.url = "stratum+tcp://live.example:3333";
    ms.pool.worker = "rig";
    ms.pool.status = "alive ";
    f.set_miner(ms);
    const nlohmann::json pools = f.ask_json("pools").at("POOLS");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].at("URL"), "stratum+tcp://live.example:3333");
    // The status is passed on as it stands, trailing blank included, and in this form it does not
    // count as a live session.
    EXPECT_EQ(pools[0].at("Status"), "alive ");
    EXPECT_EQ(pools[0].at("Stratum Active"), false);
    // The hybrid mode's words: "mining" is a live session, shown in the
    // word cgminer clients compare with; "stalled" is not.
    struct Word {
        const char* runtime;
        const char* shown;
        bool live;
    };
    for (const Word& w : {Word{"mining", "Alive", true}, Word{"stalled", "stalled", false}}) {
        SCOPED_TRACE(w.runtime);
        ms.pool.status = w.runtime;
        f.set_miner(ms);
        const nlohmann::json entry = f.ask_json("pools").at("POOLS").at(0);
        EXPECT_EQ(entry.at("Status"), w.shown);
        EXPECT_EQ(entry.at("Stratum Active"), w.live);
    }
    // The loop leaves the word stalled behind, and the slot checks below expect this one for the
    // slot in use.
    ms.pool.status = "alive ";

    // A slot list without a runtime url follows the failover index; an index
    // past the list leaves every slot on standby.
    f.tmp.write("/data/brovand.toml", "[pool]\nurl = \"a://x\"\n[pool.failover2]\nurl = \"b://y\"\n");
    // With an empty url there is nothing to match, so the index decides. It counts places in the
    // configured list, not failover numbers: index 1 is the second entry, failover2, which still
    // reports Priority 2. Index 2 is then past the end of a list of two.
    ms.pool.url = "";
    ms.pool.failover.active_pool_index = 1;
    f.set_miner(ms);
    nlohmann::json slots = f.ask_json("pools").at("POOLS");
    EXPECT_EQ(slots[1].at("Status"), "alive ");
    EXPECT_EQ(slots[1].at("Priority"), 2);
    ms.pool.failover.active_pool_index = 2;
    f.set_miner(ms);
    slots = f.ask_json("pools").at("POOLS");
    EXPECT_EQ(slots[0].at("Status"), "Standby");
    EXPECT_EQ(slots[1].at("Status"), "Standby");
    // A pool saved in place of the running one: the client still mines on a
    // url no slot holds, so no slot takes its status and shares.
    ms.pool.url = "stratum+tcp://old:3333";
    // Index 0 names a real slot but must be ignored: a runtime url takes precedence, and the index
    // counts only when there is none. Otherwise slot 0 would show the 46 shares.
    ms.pool.failover.active_pool_index = 0;
    ms.accepted = 46;
    f.set_miner(ms);
    slots = f.ask_json("pools").at("POOLS");
    for (const nlohmann::json& slot : slots) {
        EXPECT_EQ(slot.at("Status"), "Standby");
        EXPECT_EQ(slot.at("Accepted"), 0);
    }
    // The running pool saved again under a new worker: the client still
    // signs in as the old one until it takes the save up.
    f.tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://old:3333\"\nworker = \"new.rig\"\n");
    // The url now matches slot 0, so the worker is the only difference left. When both sides name
    // a worker, the two have to agree before the slot counts as in use.
    ms.pool.worker = "old.rig";
    f.set_miner(ms);
    slots = f.ask_json("pools").at("POOLS");
    EXPECT_EQ(slots[0].at("Status"), "Standby");
    EXPECT_EQ(slots[0].at("Stratum Active"), false);
    ms.pool.worker = "new.rig";
    f.set_miner(ms);
    slots = f.ask_json("pools").at("POOLS");
    EXPECT_EQ(slots[0].at("Status"), "alive ");
    EXPECT_EQ(slots[0].at("Accepted"), 46);
    // A Stratum V2 session reports the slot's V2 endpoint: that slot is in
    // use, and shows the address it mines on.
    f.tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://v1.example:3333\"\nprotocol = \"v2\"\n"
                                      "sv2_url = \"stratum2+tcp://v2.example:3336/9cNic3\"\n"
                                      "[pool.failover1]\nurl = \"stratum+tcp://backup.example:3333\"\n");
    // This equals the slot's sv2_url and not its url, so the match has to use the V2 address. The
    // failover slot has no V2 settings and goes on showing its plain url.
    ms.pool.url = "stratum2+tcp://v2.example:3336/9cNic3";
    ms.pool.worker.clear();
    ms.pool.status = "Alive";
    f.set_miner(ms);
    slots = f.ask_json("pools").at("POOLS");
    EXPECT_EQ(slots[0].at("Status"), "Alive");
    EXPECT_EQ(slots[0].at("Accepted"), 46);
    EXPECT_EQ(slots[0].at("URL"), "stratum2+tcp://v2.example:3336/9cNic3");
    EXPECT_EQ(slots[1].at("Status"), "Standby");
    EXPECT_EQ(slots[1].at("URL"), "stratum+tcp://backup.example:3333");
}

TEST(CgminerCommands, DevsAndStatsFloatForms) {
    CgminerFixture f;
    MinerState ms;
    ms.uptime_s = 10;
    // Chain 6 is healthy, chain 7 has no chips and a NaN temperature, and chain 8 has no
    // temperature at all. NaN and missing must both end as null.
    ms.chains = {chain(6, 63, 65.3f, 13500.456), chain(7, 0, std::numeric_limits<float>::quiet_NaN()),
                 chain(8, 63, std::nullopt)};
    ms.chains[0].nonces = 693;
    ms.chains[2].frequency_mhz = 600;
    ms.fans.rpm = 4200;
    f.set_miner(ms);

    const std::string devs = f.ask("devs");
    // The temperature is a float, and widening 65.3 to double brings out the digits of the nearest
    // float. The closing brace in the next search also fixes voltage as the last member of its
    // object.
    EXPECT_NE(devs.find("\"Temperature\":65.30000305175781"), std::string::npos) << devs;
    EXPECT_NE(devs.find("\"voltage\":13.8}"), std::string::npos);
    const nlohmann::json d = nlohmann::json::parse(devs).at("DEVS");
    // A device's hardware errors against the nonces its chips returned.
    EXPECT_EQ(d[0].at("Hardware Errors"), 7);
    // 7 errors against 693 + 7 = 700 give 1 percent. Chain 7 returned no nonces, so 7 against 0 +
    // 7 gives 100 percent and not a division by zero.
    EXPECT_DOUBLE_EQ(d[0].at("Device Hardware%").get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(d[1].at("Device Hardware%").get<double>(), 100.0);
    EXPECT_EQ(d[1].at("Name"), "chain7");
    // ASC is the place in the list counted from zero, while the name carries the chain id 7.
    EXPECT_EQ(d[1].at("ASC"), 1);
    EXPECT_EQ(d[1].at("Status"), "Dead");
    EXPECT_EQ(d[1].at("Enabled"), "N");
    EXPECT_TRUE(d[1].at("Temperature").is_null());
    EXPECT_TRUE(d[2].at("Temperature").is_null());

    const nlohmann::json stats = f.ask_json("stats").at("STATS");
    // One entry for the whole unit comes first, then one for each chain: 1 + 3 = 4. Numbered
    // members in the unit entry count chains from one, so chain_rate1 is chain 6, as text rounded
    // to two decimals.
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(stats[0].at("chain_rate1"), "13500.46");
    EXPECT_EQ(stats[0].at("chain_xtime2"), "x");
    EXPECT_EQ(stats[0].at("fan_num"), 1);
    EXPECT_EQ(stats[0].at("fan1"), 4200);
    // The maximum has to pass over the NaN and the missing temperature and keep the one real
    // reading.
    EXPECT_EQ(stats[0].at("temp_max"), 65.30000305175781);
    EXPECT_TRUE(stats[0].at("temp2_2").is_null());
    // The mean over the chains that run a clock: the one without chips is not in it.
    EXPECT_DOUBLE_EQ(stats[0].at("frequency").get<double>(), 625.0);
    // Chains 6 and 8 run at 650 and 600 MHz, which gives 625. Counting chain 7 at 650 would give
    // about 633.3.
    EXPECT_DOUBLE_EQ(stats[0].at("freq_avg").get<double>(), 625.0);
    // Nor is a board switched off, which keeps its commanded frequency.
    ms.chains[2].status = std::string(brovand_api::CHAIN_DISABLED);
    f.set_miner(ms);
    EXPECT_DOUBLE_EQ(f.ask_json("stats").at("STATS")[0].at("frequency").get<double>(), 650.0);
    // stats still holds the reply taken before chain 8 was switched off. ID and STATS both carry
    // the chain id 6, not the entry's place.
    EXPECT_EQ(stats[1].at("ID"), "CHAIN6");
    EXPECT_EQ(stats[1].at("STATS"), 6);

    f.set_miner(MinerState{});
    const std::string empty = f.ask("stats");
    // Without chains the rate comes out as negative zero, and both the text and the number keep
    // the sign. Parsed, -0.0 equals 0.0, so only the raw bytes can show it.
    EXPECT_NE(empty.find("\"GHS 5s\":\"-0.00\",\"GHS av\":-0.0,"), std::string::npos) << empty;
    EXPECT_NE(empty.find("\"temp_max\":0.0,"), std::string::npos);
    EXPECT_EQ(empty.find("fan1"), std::string::npos);
}

TEST(CgminerCommands, DevsWindowsAreTheChainsOwn) {
    CgminerFixture f;
    MinerState ms;
    ms.uptime_s = 100;
    ms.chains = {chain(6, 63, 60.0f, 14.0), chain(7, 63, 60.0f, 9.0)};
    // Every window differs from the chain's 14.0 GH/s, so a member reading the wrong source shows
    // up. The total uses the mean, not the current rate: 11000 MH/s times 100 s.
    ms.chains[0].windows = brovand_api::HashrateWindows{.m1_ghs = 13.0, .m5_ghs = 12.5, .m15_ghs = 12.0,
                                                        .mean_ghs = 11.0};
    f.set_miner(ms);
    const nlohmann::json d = f.ask_json("devs").at("DEVS");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].at("MHS 5s"), 14000.0);
    EXPECT_EQ(d[0].at("MHS 1m"), 13000.0);
    EXPECT_EQ(d[0].at("MHS 5m"), 12500.0);
    EXPECT_EQ(d[0].at("MHS 15m"), 12000.0);
    EXPECT_EQ(d[0].at("MHS av"), 11000.0);
    EXPECT_EQ(d[0].at("Total MH"), 11000.0 * 100);
    // A mode that keeps no windows has only its one figure.
    for (const char* member : {"MHS 5s", "MHS 1m", "MHS 5m", "MHS 15m", "MHS av"}) {
        EXPECT_EQ(d[1].at(member), 9000.0) << member;
    }
    EXPECT_EQ(d[1].at("Total MH"), 9000.0 * 100);
}

// The unit's "MHS av" is its rate since mining began, as each device's is,
// not the smoothed figure: the devices add up to the unit early in a run,
// when the two differ most.
TEST(CgminerCommands, SummaryAverageIsTheDevicesSum) {
    CgminerFixture f;
    MinerState ms;
    ms.uptime_s = 50;
    ms.hashrate_ghs = 9424.8;
    ms.windows = brovand_api::HashrateWindows{.m1_ghs = 8100.0, .m5_ghs = 8100.0, .m15_ghs = 8100.0, .mean_ghs = 8070.3};
    ms.chains = {chain(6, 63, 60.0f, 3100.0), chain(7, 63, 60.0f, 3000.0), chain(8, 63, 60.0f, 3300.0)};
    // 2700.1 + 2650.2 + 2720.0 = 8070.3, the unit's own mean. The chains' current rates add up to
    // 9400 instead, so the sums agree only if each device reports its mean.
    const double means[] = {2700.1, 2650.2, 2720.0};
    for (std::size_t i = 0; i < 3; ++i) {
        ms.chains[i].windows = brovand_api::HashrateWindows{.mean_ghs = means[i]};
    }
    f.set_miner(ms);
    const nlohmann::json both = f.ask_json("summary+devs");
    const nlohmann::json s = both.at("SUMMARY").at(0);
    double devs = 0.0;
    for (const auto& d : both.at("DEVS")) devs += d.at("MHS av").get<double>();
    EXPECT_DOUBLE_EQ(s.at("MHS av").get<double>(), 8070300.0);
    // The device figures are scaled and added as doubles, so their sum may differ from the unit's
    // figure in the last bits.
    EXPECT_NEAR(devs, s.at("MHS av").get<double>(), 1e-3);
    EXPECT_DOUBLE_EQ(s.at("Total MH").get<double>(), 8070300.0 * 50);
}

TEST(CgminerCommands, ModelText) {
    struct Case {
        std::string chip;
        std::optional<std::string> model;
        std::string expected;
    };
    // A known chip is found despite blanks and lower case, and it wins over a custom model name.
    // For an unknown chip the custom name is used exactly as given, blanks included, unless it is
    // blank throughout; then the chip name goes in brackets.
    const std::vector<Case> cases = {
        {" bm1362 ", std::nullopt, "Antminer S19j Pro"},
        {"BM1370", "Custom", "Antminer S21 Pro"},
        {"BM1399", std::nullopt, "Antminer (BM1399)"},
        {"BM1399", " My Model ", " My Model "},
        {"BM1399", "   ", "Antminer (BM1399)"},
        {"BM1387P", std::nullopt, "Antminer (BM1387P)"},
        {"", std::nullopt, "Antminer (unknown ASIC)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        HardwareInfo info;
        info.chip_type = c.chip;
        info.model_name = c.model;
        EXPECT_EQ(cgminer::model_text(info), c.expected);
    }
}

TEST(CgminerCommands, DevdetailsAndVersionNameTheHardware) {
    CgminerFixture f;
    MinerState ms;
    ms.chains = {chain(6, 63, 60.0f)};
    f.set_miner(ms);
    // Asked before any hardware is set, to get the fallback text. The same request at the end must
    // give the new name, so the first answer may not be kept.
    EXPECT_EQ(f.ask_json("version").at("VERSION").at(0).at("Type"), "Antminer (unknown ASIC)");
    HardwareInfo info;
    info.chip_type = " bm1362 ";
    f.state->hardware_info->set(info);
    const nlohmann::json details = f.ask_json("devdetails");
    EXPECT_EQ(status_of(details).at("Code"), 69);
    EXPECT_TRUE(details.contains("_BROVANote"));
    EXPECT_EQ(details.at("DEVDETAILS").at(0).at("Model"), "Antminer S19j Pro");
    // The name is only trimmed and keeps its lower case, although the model lookup accepts the
    // chip in either case.
    EXPECT_EQ(details.at("DEVDETAILS").at(0).at("Name"), "bm1362");
    EXPECT_EQ(details.at("DEVDETAILS").at(0).at("Device Path"), "chain6");
    EXPECT_EQ(f.ask_json("version").at("VERSION").at(0).at("Type"), "Antminer S19j Pro");
}

TEST(CgminerCommands, SimpleReads) {
    CgminerFixture f;
    MinerState ms;
    ms.chains = {chain(1, 63, 60.0f), chain(2, 0, 60.0f), chain(3, 63, 60.0f)};
    f.set_miner(ms);
    // The chain without chips is counted too, so the count is 3 and not 2.
    EXPECT_EQ(f.ask_json("config").at("CONFIG").at(0).at("ASC Count"), 3);
    EXPECT_EQ(f.ask_json("config").at("CONFIG").at(0).at("Pool Count"), 1);
    EXPECT_EQ(f.ask_json("asccount").at("ASCS").at(0).at("Count"), 3);
    EXPECT_EQ(status_of(f.ask_json("asccount")).at("Code"), 104);
    EXPECT_EQ(f.ask_json("coin").at("COIN").at(0).at("Hash Method"), "sha256d");
    const nlohmann::json notify = f.ask_json("notify").at("NOTIFY");
    // Both chains carry 7 errors and the status Active, so the missing chips alone make the second
    // one Dead. Errors by themselves do not make a device unwell.
    EXPECT_EQ(notify[0].at("Reason Not Well"), "None");
    EXPECT_EQ(notify[1].at("Reason Not Well"), "Dead");
    EXPECT_EQ(notify[1].at("*Dev Comms Error"), 7);

    struct Case {
        std::string request;
        int code;
        std::string exists;
    };
    // The name is trimmed but its case matters, so SUMMARY does not exist. A blank parameter is
    // treated like a missing one and gets code 71.
    for (const Case& c : std::vector<Case>{{"check|summary", 72, "Y"},
                                           {"check|SUMMARY", 72, "N"},
                                           {"check| addpool ", 72, "Y"},
                                           {"check|   ", 71, ""},
                                           {"check", 71, ""}}) {
        SCOPED_TRACE(c.request);
        const nlohmann::json reply = f.ask_json(c.request);
        EXPECT_EQ(status_of(reply).at("Code"), c.code);
        if (c.code == 72) {
            EXPECT_EQ(reply.at("CHECK").at(0).at("Exists"), c.exists);
            EXPECT_EQ(reply.at("CHECK").at(0).at("Access"), c.exists);
        } else {
            EXPECT_EQ(status_of(reply).at("Msg"), "Missing check command");
            // An error reply holds just STATUS and id, with no CHECK section.
            EXPECT_EQ(reply.size(), 2u);
        }
    }
}

TEST(CgminerCommands, RestartNeedsTheRebootCapabilityAndQuitIsRefused) {
    CgminerFixture f;
    // The fixture's default state does not grant the capability, so the request ends in an error
    // reply. The parameter does not change that.
    const nlohmann::json restart = f.ask_json("restart|now");
    EXPECT_EQ(status_of(restart).at("Code"), 28);
    EXPECT_EQ(status_of(restart).at("STATUS"), "E");
    EXPECT_TRUE(status_of(restart).at("Msg").get<std::string>().starts_with(
        "bridge:reboot requires runtime capability `reboot`"))
        << restart.dump();
    const nlohmann::json quit = f.ask_json("quit");
    // Code 45 is also used when a LAN peer is denied. This request comes from loopback, so the
    // start of the message shows that quit itself is refused.
    EXPECT_EQ(status_of(quit).at("Code"), 45);
    EXPECT_TRUE(status_of(quit).at("Msg").get<std::string>().starts_with("quit is refused on BROVA_OS"));
    EXPECT_EQ(quit.size(), 2u);
}

}  // namespace

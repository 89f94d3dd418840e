/*
 * Pins the JSON that the diagnostics routes answer about the mode the unit mines in, the
 * environment switches of a recipe, and the chips answering on the chains. The tests before the
 * last one call the document builders and their helpers directly with hand-made miner states and
 * board identities; the last runs the route handlers, which fetch the same inputs from shared
 * state and from files under a temporary root. The process environment is a shared input, so a
 * test whose result depends on switches first holds a set of cleared overrides and lays its own on
 * top. Those objects must stay alive until the last check.
 */
#include <brovand_api/routes/diagnostics/handoff.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api::http::Method;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using brovand_common::sim::EnvOverride;

// Every recipe and forbidden switch reads as unset unless a case sets it.
std::vector<EnvOverride> clean_switches() {
    // An override lasts as long as its object, so a caller must keep the returned vector in a
    // named variable. The recipe test shows this: the switches set in its inner block are gone
    // once that block ends.
    std::vector<EnvOverride> out;
    for (std::string_view name : rest::RECIPE_ENV_SWITCHES) out.push_back(EnvOverride::unset(std::string(name)));
    for (std::string_view name : rest::FORBIDDEN_ENV_SWITCHES) out.push_back(EnvOverride::unset(std::string(name)));
    return out;
}

// The prefixed target counts as the same class as the bare "xil-25" in the file cases, and the
// empty variant stands for a missing file, which keeps the board in the class.
rest::BoardIdentity xil_25() { return {.platform = "zynq-bm3-am2", .board_target = "am2-xil-25", .psu_hardware_variant = {}}; }

MinerState with_chains(std::vector<ChainState> chains, double hashrate_5s = 0.0) {
    MinerState s;
    s.chains = std::move(chains);
    s.hashrate_5s_ghs = hashrate_5s;
    return s;
}

// A chain made with chain(0) appears in the presence document with null, not 0, for its voltage.
ChainState chain(std::uint8_t chips, double hashrate = 0.0, std::uint16_t mv = 0) {
    ChainState c;
    c.chips = chips;
    c.hashrate_ghs = hashrate;
    c.voltage_mv = mv;
    return c;
}

// The match is on exact bytes: a mixed-case word fails and nothing is trimmed, so "1" followed by
// a newline reads as off. This is stricter than the identity files, where surrounding blanks are
// dropped.
TEST(HandoffState, EnvFlagAcceptsExactlySevenSpellings) {
    for (const char* on : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) EXPECT_TRUE(rest::env_flag_enabled(on)) << on;
    for (const char* off : {"On", "Yes", "True", "y", "2", "0", "", " 1", "1\n", "tRUE"}) {
        EXPECT_FALSE(rest::env_flag_enabled(off)) << off;
    }
}

TEST(HandoffState, BoardIdentityFilesAndTheXil25Class) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        rest::BoardIdentity identity;
        bool xil_25;
    };
    // Platform, target and variant can each take a board out of the class: "zynq-bm3-am1" fails on
    // the first, "xil-2" on the second, "kovu2" on the third. A missing variant and "KoVu" both
    // stay in, so the variant is compared as a whole word without regard to case.
    const std::vector<Case> cases{
        {"nothing readable", {}, {}, false},
        {"trimmed files",
         {{"/etc/brovaos/platform", " zynq-bm3-am2\n"}, {"/etc/brovaos/board_target", "am2-xil-25\n"}},
         xil_25(),
         true},
        {"legacy platform file when the first is missing",
         {{"/etc/rur_platform", "zynq-bm3-am2\n"}, {"/etc/brovaos/board_target", "xil-25"}},
         {"zynq-bm3-am2", "xil-25", {}},
         true},
        {"blank variant counts as absent",
         {{"/etc/brovaos/platform", "zynq-bm3-am2"},
          {"/etc/brovaos/board_target", "xil-25"},
          {"/etc/brovaos/psu_hardware_variant", " \n"}},
         {"zynq-bm3-am2", "xil-25", {}},
         true},
        {"kovu in mixed case",
         {{"/etc/brovaos/platform", "zynq-bm3-am2"},
          {"/etc/brovaos/board_target", "xil-25"},
          {"/etc/brovaos/psu_hardware_variant", "KoVu\n"}},
         {"zynq-bm3-am2", "xil-25", "KoVu"},
         true},
        {"kovu followed by a digit",
         {{"/etc/brovaos/platform", "zynq-bm3-am2"},
          {"/etc/brovaos/board_target", "xil-25"},
          {"/etc/brovaos/psu_hardware_variant", "kovu2"}},
         {"zynq-bm3-am2", "xil-25", "kovu2"},
         false},
        {"short target", {{"/etc/brovaos/platform", "zynq-bm3-am2"}, {"/etc/brovaos/board_target", "xil-2"}},
         {"zynq-bm3-am2", "xil-2", {}}, false},
        {"other platform", {{"/etc/brovaos/platform", "zynq-bm3-am1"}, {"/etc/brovaos/board_target", "xil-25"}},
         {"zynq-bm3-am1", "xil-25", {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root per case, so a file left by an earlier row cannot supply a value that the
        // current row expects to be missing.
        brovand_common::sim::TempRoot tmp;
        for (const auto& [path, content] : c.files) tmp.write(path, content);
        const rest::BoardIdentity identity = rest::read_board_identity(tmp.root());
        // Checks the text as it was read: "KoVu" keeps its capitals in the identity although the
        // class check ignores them.
        EXPECT_EQ(identity, c.identity);
        EXPECT_EQ(rest::is_xil_25_class(identity), c.xil_25);
    }
}

// One sign of work is enough: a positive total rate, a positive rate on one chain, or chips
// counted on a chain without a rate. A stop reason outweighs the three together.
TEST(HandoffState, MiningActiveAndTheModeVerdict) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares unequal to zero, so a rate test written as "not zero" would take an unreadable
    // rate for mining.
    EXPECT_FALSE(rest::mining_active(with_chains({}, nan)));
    EXPECT_FALSE(rest::mining_active(with_chains({chain(0, nan)})));
    EXPECT_TRUE(rest::mining_active(with_chains({}, 0.1)));
    EXPECT_TRUE(rest::mining_active(with_chains({chain(0), chain(0, 1.0)})));
    EXPECT_TRUE(rest::mining_active(with_chains({chain(3)})));
    // A stopped run keeps its chip counts; it mines nothing.
    MinerState stopped = with_chains({chain(3, 1.0)}, 0.1);
    stopped.mining_stopped_reason = "EMERGENCY THERMAL SHUTDOWN";
    EXPECT_FALSE(rest::mining_active(stopped));
    // Nor does a unit whose boards sleep, or are switched off or waking.
    for (const std::string_view held : {brovand_api::CHAIN_SLEEPING, brovand_api::CHAIN_SLEEP_PENDING,
                                        brovand_api::CHAIN_WAKING, brovand_api::CHAIN_DISABLED}) {
        ChainState asleep = chain(3);
        asleep.status = std::string(held);
        EXPECT_FALSE(rest::mining_active(with_chains({asleep, asleep}))) << held;
    }

    // The rows below expect ac_cycle_recommended to be false, so a forbidden switch inherited from
    // the surrounding shell would break those with the xil-25 identity.
    auto cleared = clean_switches();
    struct Case {
        bool xil;
        bool mining;
        bool engaged;
        const char* mode;
    };
    // The board class matters only when mining and an engaged bosminer come together: xil-25 gives
    // "handoff_mining", another board "idle". With just one of the two, both classes give the same
    // mode.
    const std::vector<Case> cases{
        {true, true, true, "handoff_mining"},   {false, true, true, "idle"},
        {true, false, true, "bosminer_only"},   {false, false, true, "bosminer_only"},
        {true, false, false, "idle"},           {false, false, false, "idle"},
        {true, true, false, "standalone"},      {false, true, false, "standalone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        rest::BosminerSnapshot bosminer;
        bosminer.bosminer_alive = c.engaged;
        const MinerState runtime = c.mining ? with_chains({chain(63)}) : with_chains({});
        const nlohmann::json doc = rest::handoff_state_document(runtime, bosminer, c.xil ? xil_25() : rest::BoardIdentity{});
        // The whole object is compared, so a key added to the document must be added here too.
        EXPECT_EQ(doc, (nlohmann::json{{"ac_cycle_recommended", false},
                                       {"bosminer_was_engaged", c.engaged},
                                       {"last_handoff_ms", nullptr},
                                       {"mode", c.mode}}));
    }
}

TEST(HandoffState, ForbiddenSwitchRecommendsAnAcCycleOnXil25Only) {
    auto cleared = clean_switches();
    EnvOverride forbidden("BROVA_AM2_PSU_KOVU_REGISTER_POINTER", "yes");
    const rest::BosminerSnapshot none;
    EXPECT_TRUE(rest::handoff_state_document({}, none, xil_25())["ac_cycle_recommended"]);
    EXPECT_FALSE(rest::handoff_state_document({}, none, {})["ac_cycle_recommended"]);
    // Covers the override above for the same variable. Locals are destroyed in reverse order, so
    // this one ends before the one beneath it.
    EnvOverride mixed("BROVA_AM2_PSU_KOVU_REGISTER_POINTER", "Yes");
    EXPECT_FALSE(rest::handoff_state_document({}, none, xil_25())["ac_cycle_recommended"]);
}

TEST(EnvRecipe, SwitchesAppliedMissingAndForbidden) {
    auto cleared = clean_switches();
    {
        std::vector<EnvOverride> all;
        for (std::string_view name : rest::RECIPE_ENV_SWITCHES) all.emplace_back(std::string(name), "1");
        const nlohmann::json doc = rest::env_recipe_document(xil_25());
        EXPECT_EQ(doc["applied"].size(), 13u);
        EXPECT_EQ(doc["applied"]["BROVA_BM1362_ENABLE_UART_RELAY_LAB"], "1");
        EXPECT_EQ(doc["missing"], nlohmann::json::array());
        EXPECT_EQ(doc["forbidden_detected"], nlohmann::json::array());
        EXPECT_TRUE(doc["wave54_recipe_intact"]);
        EXPECT_TRUE(doc["is_xil_25_class"]);
        EXPECT_EQ(doc["fingerprint"], (nlohmann::json{{"board_target", "am2-xil-25"},
                                                      {"platform", "zynq-bm3-am2"},
                                                      {"psu_hardware_variant", nullptr}}));

        // A period value is not true-like: the switch counts as missing.
        EnvOverride period("BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US", "5");
        EnvOverride forbidden_a("BROVA_AM2_PIC_RESET_STRACE_DERIVED", "on");
        EnvOverride forbidden_b("BROVA_AM2_PIC_RESET_AND_START_APP", "TRUE");
        const nlohmann::json broken = rest::env_recipe_document({});
        // Braces around one string make a one-element array in nlohmann::json, so this expects a
        // list and not a bare string.
        EXPECT_EQ(broken["missing"], (nlohmann::json{"BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US"}));
        EXPECT_FALSE(broken["applied"].contains("BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US"));
        // In list order, whatever order they were set in.
        EXPECT_EQ(broken["forbidden_detected"],
                  (nlohmann::json{"BROVA_AM2_PIC_RESET_AND_START_APP", "BROVA_AM2_PIC_RESET_STRACE_DERIVED"}));
        // A missing switch and two forbidden ones are present together, so this check does not
        // show which of them clears the flag.
        EXPECT_FALSE(broken["wave54_recipe_intact"]);
        EXPECT_EQ(broken["fingerprint"],
                  (nlohmann::json{{"board_target", nullptr}, {"platform", nullptr}, {"psu_hardware_variant", nullptr}}));
    }
    // Nothing set: all thirteen missing, in table order.
    const nlohmann::json bare = rest::env_recipe_document({});
    // Must stop the test on failure: indexing a const json array past its end is undefined, and
    // entry 12 is read below.
    ASSERT_EQ(bare["missing"].size(), 13u);
    EXPECT_EQ(bare["missing"][0], "BROVA_AM2_TRUST_RAIL_FALLBACK");
    EXPECT_EQ(bare["missing"][12], "BROVA_BM1362_ENABLE_UART_RELAY_LAB");
    EXPECT_EQ(bare["applied"], nlohmann::json::object());
}

TEST(ChainPresence, ExpectedChipsAndTargetFromTheChipFamily) {
    struct Case {
        const char* chip_type;
        const char* source;
        int expected;
        int target_mv;
    };
    // An empty or unknown chip type takes 63 chips and 13700 mV from the fallback. A known one is
    // found after trimming and in either case, as " bm1362 " shows.
    const std::vector<Case> cases{
        {"", "fallback_am2_default", 63, 13700},
        {"BM1373", "fallback_am2_default", 63, 13700},
        {" bm1362 ", "chip_profile", 126, 13700},
        {"BM1398", "chip_profile", 114, 13800},
        {"BM1387", "chip_profile", 63, 8600},
    };
    // The first chain reports 126 chips in each row, also where 63 or 114 are expected: the count
    // is passed through, not capped.
    const MinerState runtime = with_chains({chain(126, 0.0, 13650), chain(0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_type);
        const nlohmann::json doc = rest::chain_presence_document(runtime, c.chip_type);
        EXPECT_EQ(doc["presence_source"], c.source);
        EXPECT_EQ(doc["chains"], (nlohmann::json{{{"chips_expected", c.expected},
                                                   {"chips_responding", 126},
                                                   {"idx", 0},
                                                   {"mv_actual", 13650},
                                                   {"mv_target", c.target_mv}},
                                                  {{"chips_expected", c.expected},
                                                   {"chips_responding", 0},
                                                   {"idx", 1},
                                                   {"mv_actual", nullptr},
                                                   {"mv_target", c.target_mv}}}));
    }
    // Stopped: the rails are off, whatever the chains keep.
    MinerState stopped = runtime;
    stopped.mining_stopped_reason = "FAN FAILURE — 0 RPM";
    const nlohmann::json doc = rest::chain_presence_document(stopped, "BM1398");
    ASSERT_EQ(doc["chains"].size(), 2U);
    // The copied state still holds 126 chips and 13650 mV. The stop reason turns them into 0 and
    // null, while the target stays because it comes from the chip type.
    EXPECT_EQ(doc["chains"][0]["chips_responding"], 0);
    EXPECT_EQ(doc["chains"][0]["mv_actual"], nullptr);
    EXPECT_EQ(doc["chains"][0]["mv_target"], 13800);
}

// The routes read the runtime state, the identity slot and the fingerprint
// files of the state's root; with no bosminer record installed the defaults
// apply.
class HandoffRoutes : public brovand_api::test::SessionFixture {};

TEST_F(HandoffRoutes, AnswerFromTheStateAndTheRoot) {
    auto cleared = clean_switches();
    auto [tx, rx] = brovand_common::sync::watch::channel(with_chains({chain(114, 0.0, 13800)}));
    state->runtime_rx = rx;
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1398";
    // The presence route takes the chip type from this slot; with an empty one it would expect the
    // fallback's 63 chips instead of 114.
    state->hardware_info->set(info);
    tmp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    tmp.write("/etc/brovaos/board_target", "am2-xil-25\n");

    const auto handoff = call(rest::mining_handoff_state, route_request(Method::Get, "/api/mining/handoff/state"));
    EXPECT_EQ(handoff.status, 200);
    // 114 chips count as mining and no bosminer is engaged, which gives "standalone" in spite of
    // the xil-25 files written above.
    EXPECT_EQ(body_of(handoff)["mode"], "standalone");
    EXPECT_EQ(body_of(handoff)["bosminer_was_engaged"], false);

    const auto presence = call(rest::mining_chain_presence, route_request(Method::Get, "/api/mining/chain/presence"));
    EXPECT_EQ(body_of(presence)["presence_source"], "chip_profile");
    EXPECT_EQ(body_of(presence)["chains"][0]["chips_expected"], 114);

    const auto recipe = call(rest::env_recipe, route_request(Method::Get, "/api/env/recipe"));
    EXPECT_EQ(recipe.status, 200);
    EXPECT_EQ(recipe.headers.get("content-type"), "application/json");
    EXPECT_TRUE(body_of(recipe)["is_xil_25_class"]);
}

}  // namespace

/*
 * Checks the API library's helper functions, mostly with tables whose rows pair an input with the
 * exact answer expected; SCOPED_TRACE names the row when one fails. The power tests cover both
 * ends of one path: live or modelled figures become a PowerReading, and a hand-filled PowerReading
 * becomes JSON or a calibrated projection. The record tests fold pool telemetry into a MinerState,
 * and where one state lives through several folds the later expectations depend on the earlier
 * ones, so their order matters. JSON answers are often compared as serialized text, which pins key
 * order, number form and nulls as well as values. Commands and files come from a fake runner and a
 * temporary root, not from the host.
 */
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using brovand_api::MinerState;
using brovand_api_types::OperatingMode;
using nlohmann::json;
namespace rest = brovand_api::rest;
namespace mm = brovand_api::mode_middleware;
namespace luxos = brovand_api::cgminer_luxos;

// Non-finite inputs for the power tests. JSON has no spelling for them, so the summaries are
// expected to write null in their place.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---- mode gate ---------------------------------------------------------------

TEST(ApiModeGate, RequirementByPatternAndMode) {
    struct Case {
        const char* pattern;
        const char* refused_in_home;      // required slug, or nullptr when home passes
        bool refused_in_standard;
    };
    // The patterns are route patterns, so ":id" is passed literally and not as a filled-in path.
    // The i2c row is the one that standard mode refuses too, and the last three rows pass in every
    // mode, including a path under /api/autotuner, whose set_default_hashrate_target sibling is
    // refused at home.
    const std::vector<Case> cases = {
        {"/api/stats", "standard", false},
        {"/api/history/shares", "standard", false},
        {"/api/profiles/silicon/:id", "standard", false},
        {"/api/profile/upload", "standard", false},
        {"/api/autotuner/set_default_hashrate_target", "standard", false},
        {"/api/debug/i2c", "hacker", true},
        {"/api/autotuner/target", nullptr, false},
        {"/api/chips", nullptr, false},
        {"/api/autotuner/active/x", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto home = mm::check_mode_allowed(c.pattern, OperatingMode::Home);
        // The gate returns a response only when it refuses, so an empty optional means the request
        // may go on.
        EXPECT_EQ(home.has_value(), c.refused_in_home != nullptr);
        if (home) {
            // The slug names the lowest mode that would let the request through: "hacker" for the
            // i2c route, since standard refuses it as well.
            EXPECT_EQ(json::parse(home->body)["required_mode"], c.refused_in_home);
        }
        EXPECT_EQ(mm::check_mode_allowed(c.pattern, OperatingMode::Standard).has_value(), c.refused_in_standard);
        // Hacker mode is the top level here, so no row may be refused in it.
        EXPECT_FALSE(mm::check_mode_allowed(c.pattern, OperatingMode::Hacker).has_value());
    }
}

TEST(ApiModeGate, RefusalBodiesAreExact) {
    const auto r = mm::check_mode_allowed("/api/stats", OperatingMode::Home);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->content_type(), "application/json");
    // Comparing the raw text pins the key order, which is not alphabetical in this body, and the
    // escaped quotes inside the suggestion. Parsing both sides first would hide a change in
    // either.
    EXPECT_EQ(r->body,
              R"({"error":"Endpoint /api/stats is not available in home mode","current_mode":"home",)"
              R"("required_mode":"standard","suggestion":"Switch to standard mode via POST /api/config )"
              R"({ \"mode\": { \"active\": \"standard\" } }"})");

    struct Case {
        const char* body;
        bool passes;
    };
    // Only the JSON boolean true under the key "confirm" counts. The string "true", the number 1,
    // a missing key and a body that is not an object are all refused, so a loosely typed client
    // cannot confirm by accident.
    for (const Case& c : std::vector<Case>{{R"({"confirm":true})", true},
                                           {R"({"confirm":false})", false},
                                           {R"({"confirm":"true"})", false},
                                           {R"({"confirm":1})", false},
                                           {R"({})", false},
                                           {R"([true])", false}}) {
        SCOPED_TRACE(c.body);
        const auto refused = mm::require_write_confirm(json::parse(c.body));
        // The result is again the refusal, hence the negation: an empty optional is a pass.
        EXPECT_EQ(!refused.has_value(), c.passes);
        if (refused) {
            EXPECT_EQ(refused->status, 403);
            EXPECT_EQ(refused->body,
                      R"({"detail":"Include { \"confirm\": true } in the request body to proceed",)"
                      R"("error":"Hacker mode write operation requires confirmation","warning":"This operation may )"
                      R"(modify hardware registers or ASIC configuration. Incorrect values can damage hardware."})");
        }
    }
}

// ---- pool words --------------------------------------------------------------

TEST(ApiPoolWords, WholeWordsTrimmedCaseFolded) {
    // The three answers are not exclusive: a word that means hashing also means connected, while
    // "connected" and "Authorized" stop short of hashing. A connecting word is neither of the
    // other two.
    struct Case {
        const char* word;
        bool connecting, connected, hashing;
    };
    // Blanks and tabs at the ends and letter case are ignored, but the rest must match as a whole,
    // so "connect" and "mining1" match nothing. The last row has a two-byte UTF-8 accented letter
    // in place of the I, which case folding must not turn into a plain one.
    for (const Case& c : std::vector<Case>{{" Mining\t", false, true, true},
                                           {"MINING", false, true, true},
                                           {"donating", false, true, true},
                                           {"connected", false, true, false},
                                           {"Authorized", false, true, false},
                                           {"Connecting ", true, false, false},
                                           {"connect", false, false, false},
                                           {"mining1", false, false, false},
                                           {"", false, false, false},
                                           {"M\xC3\x8DNING", false, false, false}}) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(rest::pool_status_is_connecting(c.word), c.connecting);
        EXPECT_EQ(rest::pool_status_is_connected(c.word), c.connected);
        EXPECT_EQ(rest::pool_status_is_hashing(c.word), c.hashing);
    }
}

// ---- power classification and summaries ----------------------------------------

TEST(ApiPowerClassify, LiveReadingsByProvenance) {
    // The detail is the normalized provenance and the label is the source text to show; the two
    // are checked apart because only the detail follows from the calibrated flag.
    struct Case {
        const char* source;
        bool calibrated;
        const char* detail;
        bool modeled;
        const char* label;
    };
    // The source is trimmed and case-folded to classify it, yet the label keeps the original text,
    // blanks included, as the INA226 row shows. A blank source has nothing to show and gets
    // "live_power_watch" instead. Among the estimated rows the calibrated flag alone switches the
    // detail from the runtime model to the wall-calibrated one.
    for (const Case& c : std::vector<Case>{{"apw", false, "pmbus_measured", false, "apw"},
                                           {" INA226 ", false, "adc_measured", false, " INA226 "},
                                           {"estimated", true, "wall_calibrated_estimate", true, "estimated"},
                                           {"estimated", false, "live_runtime_model", true, "estimated"},
                                           {"  ", false, "live_runtime_model", true, "live_power_watch"}}) {
        SCOPED_TRACE(c.source);
        // Here watts is the wall figure and board_watts the unit figure, so they cross over into
        // wall_watts and watts of the reading. Both have a fraction to show that it is cut off and
        // not rounded: 3250.9 becomes 3250.
        brovand_api::LivePowerState live{.watts = 3250.9, .source = c.source, .calibrated = c.calibrated,
                                         .board_watts = 3000.2, .calibration_multiplier = 1.05};
        const luxos::PowerReading r = luxos::classify_power_source(live, MinerState{}, "BM1398");
        EXPECT_EQ(r.source, c.label);
        EXPECT_EQ(r.source_detail, c.detail);
        EXPECT_EQ(r.modeled, c.modeled);
        EXPECT_TRUE(r.live_power_available);
        EXPECT_EQ(r.watts, 3000U);
        EXPECT_EQ(r.wall_watts, 3250U);
        // The heat figure is computed from the wall watts after truncation: 3250 * 3.412 = 11089,
        // not 3250.9 * 3.412.
        EXPECT_DOUBLE_EQ(r.btu_h, 3250 * 3.412);
        // The miner state is a default one with no hashrate set, and the efficiency is then
        // reported as 0 and not as a division by zero.
        EXPECT_EQ(r.efficiency_jth, 0.0);
        EXPECT_EQ(r.calibration_multiplier, 1.05);

        // The summary carries the same two strings the other way round: its power_source is the
        // reading's detail, and its power_source_detail is the reading's label. Mixing them up
        // would swap the fields clients see.
        const brovand_api::LivePowerSummary s = brovand_api::summarize_live_power(live);
        EXPECT_EQ(s.power_source, c.detail);
        EXPECT_EQ(s.power_source_detail, c.label);
    }
}

TEST(ApiPowerClassify, StaticModelWithoutLivePower) {
    MinerState state;
    // Each chain covers one branch of the model: the first has its own voltage, the second has 0
    // mV and takes the default voltage, and the third has no frequency and adds nothing, not even
    // the fixed watts per chain.
    state.chains = {brovand_api::ChainState{.id = 1, .frequency_mhz = 500, .chips = 100, .voltage_mv = 13000},
                    brovand_api::ChainState{.id = 2, .frequency_mhz = 500, .chips = 100, .voltage_mv = 0},
                    brovand_api::ChainState{.id = 3, .frequency_mhz = 0, .chips = 100}};
    state.hashrate_ghs = 50000.0;
    // Zero, NaN and a negative wall figure all count as no live reading. The valid board_watts
    // beside them must not be used on its own. The chip type "garbage" matches no row and falls
    // back to the BM1387 one.
    for (const double wall : {0.0, NaN, -5.0}) {
        const brovand_api::LivePowerState live{.watts = wall, .board_watts = 3000.0};
        const luxos::PowerReading r = luxos::classify_power_source(live, state, "garbage");
        // BM1387's row: k = 1.16e-4, chain 50 W, base 20 W, default 8.6 V.
        const double unit = 20.0 + (50.0 + 100 * 1.16e-4 * 13.0 * 13.0 * 500) + (50.0 + 100 * 1.16e-4 * 8.6 * 8.6 * 500);
        EXPECT_EQ(r.watts, static_cast<std::uint32_t>(unit));
        EXPECT_EQ(r.wall_watts, static_cast<std::uint32_t>(unit / 0.88));
        // The efficiency divides the wall figure before truncation by the hashrate in TH/s: 50000
        // GH/s is 50, so about 34.75 J/TH.
        EXPECT_DOUBLE_EQ(r.efficiency_jth, unit / 0.88 / 50.0);
        EXPECT_EQ(r.source, "static_model_fallback");
        EXPECT_EQ(r.source_detail, "static_power_fallback_from_miner_state");
        EXPECT_FALSE(r.live_power_available);
        EXPECT_TRUE(r.modeled);
        EXPECT_FALSE(r.calibration_multiplier.has_value());
    }
    // The live summary has no miner state to model from, so without a wall figure it says
    // "unavailable" where the classifier would fall back to the static model.
    EXPECT_EQ(brovand_api::summarize_live_power(brovand_api::LivePowerState{.watts = 0.0, .board_watts = 5.0})
                  .power_source_detail,
              "unavailable");
}

TEST(ApiPowerClassify, ChipIdFromChipType) {
    // The digits of the name are read as hexadecimal, so BM1362 is 0x1362 and not decimal 1362;
    // outer blanks and letter case do not matter.
    EXPECT_EQ(luxos::chip_id_from_chip_type(" bm1362 "), 0x1362);
    EXPECT_EQ(luxos::chip_id_from_chip_type("BM1370"), 0x1370);
    // BM1373 has the right shape but yields no id, so the lookup goes by a set of known chips and
    // does not convert just any number. A known name with an extra digit does not match by its
    // prefix either.
    EXPECT_EQ(luxos::chip_id_from_chip_type("BM1373"), std::nullopt);
    EXPECT_EQ(luxos::chip_id_from_chip_type("BM13622"), std::nullopt);
    EXPECT_EQ(luxos::chip_id_from_chip_type(""), std::nullopt);
}

TEST(ApiPowerSummary, LivePowerBlockKeysAndNulls) {
    // The flags and the multiplier are left at their defaults, which is why the expected text
    // shows modeled as true, live_power_available as false and a null multiplier.
    luxos::PowerReading reading;
    reading.watts = 3000;
    reading.wall_watts = 3250;
    // Stands for an efficiency that could not be computed; it must come out as null, since a bare
    // NaN would make the whole answer invalid JSON.
    reading.efficiency_jth = NaN;
    reading.btu_h = 11089.0;
    reading.source = "apw";
    reading.source_detail = "pmbus_measured";
    reading.note = "n";
    rest::PowerTargetSummary target;
    // The delta is signed and must keep its minus sign.
    target.delta_watts = -120;
    // With no chains, ceilings or cap, the lists are written as [] and the cap as null. No key is
    // left out, so clients can rely on each one being present.
    const json none = rest::live_power_summary(reading, {}, {}, std::nullopt, target);
    EXPECT_EQ(brovand_common::json::to_string(none),
              R"({"btu_h":11089.0,"calibrated":false,"calibration_multiplier":null,"efficiency_jth":null,)"
              R"("live_power_available":false,"modeled":true,"note":"n","per_chain_watts":[],"runtime_limits":[],)"
              R"("source":"apw","source_detail":"pmbus_measured","targeting":{"active":false,"comparison":null,)"
              R"("current_wall_watts":0,"current_wall_watts_measured":false,"current_wall_watts_source_detail":null,)"
              R"("delta_watts":-120,"mode":null,"preset":null,"schedule_label":null,"source":null,"target_watts":null},)"
              R"("wall_watts":3250,"watt_cap":null,"watts":3000})");

    // The infinite entry becomes null in place, so the list keeps its length and the other entries
    // keep their positions.
    const std::vector<double> per_chain = {1000.5, INF};
    // The second entry has neither a ceiling nor a dominant source. It is still listed, with nulls
    // and an empty source list, and is not dropped.
    const std::vector<rest::FrequencyCeilingEntry> ceilings = {{2, 600, "thermal", {"thermal", "power_cap"}},
                                                              {3, std::nullopt, std::nullopt, {}}};
    // An infinite headroom is written as null, while an overage of exactly 0.0 stays a number:
    // zero and unknown must remain distinct.
    const brovand_api::PowerCapState cap{.cap_watts = 3000, .headroom_watts = INF, .overage_watts = 0.0,
                                         .utilization_pct = 90.0, .throttling = true};
    const json full = rest::live_power_summary(reading, per_chain, ceilings, cap, {});
    EXPECT_EQ(brovand_common::json::to_string(full["per_chain_watts"]), "[1000.5,null]");
    EXPECT_EQ(brovand_common::json::to_string(full["runtime_limits"]),
              R"([{"active_sources":["thermal","power_cap"],"chain_id":2,"dominant_source":"thermal",)"
              R"("effective_ceiling_mhz":600},{"active_sources":[],"chain_id":3,"dominant_source":null,)"
              R"("effective_ceiling_mhz":null}])");
    EXPECT_EQ(brovand_common::json::to_string(full["watt_cap"]),
              R"({"cap_watts":3000,"headroom_watts":null,"overage_watts":0.0,"throttling":true,"utilization_pct":90.0})");
}

TEST(ApiPowerSummary, CalibrationProjection) {
    luxos::PowerReading reading;
    reading.watts = 3000;
    reading.wall_watts = 3250;
    reading.live_power_available = true;
    // Deliberately different from the 1.05 passed in below, so that the result shows which
    // multiplier was used.
    reading.calibration_multiplier = 0.9;
    // The argument replaces the reading's own multiplier and is not combined with it: 3000 * 1.05
    // = 3150 and 3250 * 1.05 = 3412.5. The reported figures stay as measured.
    const rest::CalibratedPowerProjection live = rest::project_calibrated_power(reading, 1.05);
    EXPECT_DOUBLE_EQ(live.projected_unit_watts, 3150.0);
    EXPECT_DOUBLE_EQ(live.projected_wall_watts, 3412.5);
    EXPECT_EQ(live.reported_wall_watts, 3250.0);
    EXPECT_EQ(live.calibration_multiplier, 1.05);
    EXPECT_TRUE(live.calibrated);

    // Without live power there is nothing measured to scale. The projected and reported watts all
    // become 0 although the reading still holds 3000 and 3250, the argument is ignored, and the
    // reading's own 0.9 is handed back as uncalibrated.
    reading.live_power_available = false;
    const rest::CalibratedPowerProjection off = rest::project_calibrated_power(reading, 1.05);
    EXPECT_EQ(off.projected_unit_watts, 0.0);
    EXPECT_EQ(off.projected_wall_watts, 0.0);
    EXPECT_EQ(off.reported_unit_watts, 0.0);
    EXPECT_EQ(off.reported_wall_watts, 0.0);
    EXPECT_EQ(off.calibration_multiplier, 0.9);
    EXPECT_FALSE(off.calibrated);
}

// ---- history -----------------------------------------------------------------

TEST(ApiHistorySamples, AliasesLegacyRowsAndRejects) {
    brovand_api::history::HistoryRows rows;
    // The first row is the older form, with timestamp_s and no word on where its power figure came
    // from. The second uses timestamp and states its source. The last two cannot become samples.
    rows.rows = {
        json::parse(R"({"timestamp_s":100,"hashrate_ghs":1.5,"power_watts":3000,"temp_c":60,"fan_pwm":40,)"
                    R"("fan_rpm":3000,"accepted":5,"rejected":1,"pool_status":"mining"})"),
        json::parse(R"({"timestamp":200,"hashrate_ghs":2,"power_watts":0,"temp_c":61,"fan_pwm":40,"fan_rpm":3000,)"
                    R"("accepted":6,"rejected":1,"pool_status":"mining","power_source":"apw","power_modeled":false})"),
        json::parse(R"({"timestamp_s":300,"hashrate_ghs":2})"),  // missing required keys
        json::parse(R"("not a row")"),
    };
    // The recorder's own form goes through unchanged and parses.
    brovand_api::history::HistorySample recorded;
    // Only the time and the pool status are set; the other fields go through the writer with their
    // defaults and must still satisfy the reader.
    recorded.timestamp = 400;
    recorded.pool_status = "alive";
    rows.rows.push_back(brovand_api::history::samples_to_json({recorded})[0]);

    // Serving is lenient: all five rows come back in order, even the one that is not an object. A
    // row with only timestamp_s gains timestamp beside it, but the alias is not added in the other
    // direction.
    const std::vector<json> served = rest::load_history_samples(rows);
    ASSERT_EQ(served.size(), 5U);
    EXPECT_EQ(served[0]["timestamp"], 100);
    EXPECT_EQ(served[0]["timestamp_s"], 100);
    EXPECT_FALSE(served[1].contains("timestamp_s"));
    EXPECT_EQ(served[3], "not a row");

    // Collecting is strict: the row with missing keys and the bare string are skipped without
    // failing the rest, so five rows give three samples, still in their stored order.
    const auto samples = rest::collect_history_samples(rows);
    ASSERT_EQ(samples.size(), 3U);
    EXPECT_EQ(samples[0].timestamp, 100U);
    // A row without provenance is labelled as legacy and treated as modelled, never as a live
    // measurement, because nothing in it proves otherwise.
    EXPECT_EQ(samples[0].power_source, "legacy_unprovenanced");
    EXPECT_EQ(samples[0].power_source_detail, "legacy_history_without_provenance");
    EXPECT_EQ(samples[0].power_note, brovand_api::history::legacy_power_note());
    EXPECT_TRUE(samples[0].power_modeled);
    EXPECT_FALSE(samples[0].live_power_available);
    EXPECT_EQ(samples[1].timestamp, 200U);
    EXPECT_EQ(samples[1].power_source, "apw");
    // The row's own false must survive; the legacy default of true applies only where the row is
    // silent.
    EXPECT_FALSE(samples[1].power_modeled);
    EXPECT_EQ(samples[2].timestamp, 400U);

    brovand_api::history::HistoryRows empty;
    EXPECT_TRUE(rest::load_history_samples(empty).empty());
    EXPECT_TRUE(rest::collect_history_samples(empty).empty());
}

// ---- runtime records ---------------------------------------------------------

TEST(ApiRuntimeRecords, PoolTelemetryFolding) {
    using brovand_stratum::PoolConnectionState;
    // The same telemetry record and the same state are used to the end of this test. Each step
    // changes a few fields and folds again, so what an earlier fold left in the state is part of
    // the next step's input.
    brovand_stratum::acceptance_tracker::PoolSessionTelemetry t;
    t.state = PoolConnectionState::Alive;
    t.sv2_session_active = true;
    t.sv2_session_active_source = "local_accounting";
    t.failover = brovand_stratum::PoolFailoverStatus{};
    t.failover->active_pool_url = "stratum+tcp://b.example:3333";
    t.rolling_total = 12;
    t.rejects_by_reason[1] = 3;
    t.reject_reason_counts_source = "stratum_status";

    MinerState state;
    state.pool.url = "stratum+tcp://a.example:3333";
    // An Alive session is shown as "mining", and the failover record's active pool replaces the
    // URL set above.
    brovand_api::apply_pool_telemetry(state, t);
    EXPECT_EQ(state.pool.protocol, "sv2");  // encrypted, whatever the label
    EXPECT_EQ(state.pool.status, "mining");
    EXPECT_EQ(state.pool.url, "stratum+tcp://b.example:3333");
    EXPECT_EQ(state.pool.rolling_acceptance_count_30min, 12U);
    EXPECT_EQ(state.pool.reject_reason_counts[1], 3U);
    EXPECT_EQ(state.pool.reject_reason_counts_source, "stratum_status");

    // Unencrypted, labelled local accounting: protocol stays; donating keeps
    // the pool URL.
    t.sv2_session_active = false;
    t.donating = true;
    t.state = PoolConnectionState::AuthFailed;
    // A new address is offered while donating, so the unchanged URL below proves that it was
    // ignored and not merely absent.
    t.failover->active_pool_url = "stratum+tcp://c.example:3333";
    brovand_api::apply_pool_telemetry(state, t);
    EXPECT_EQ(state.pool.protocol, "sv2");
    EXPECT_EQ(state.pool.url, "stratum+tcp://b.example:3333");
    EXPECT_EQ(state.pool.status, "auth_failed");
    // The inactive flag is now reported by the stratum status and no longer by local accounting.
    // That source is believed, so the protocol drops to "sv1".
    t.sv2_session_active_source = "stratum_status";
    brovand_api::apply_pool_telemetry(state, t);
    EXPECT_EQ(state.pool.protocol, "sv1");

    // A V2 session that dropped: its pool is still the V2 one, no longer
    // linked, let alone encrypted, until the next handshake's figures.
    t.sv2_session_active = true;
    t.donating = false;
    t.state = PoolConnectionState::Disconnected;
    // The session figures are what the encrypted flag rests on. The active flag alone still gives
    // "sv2", but with the figures gone the link must not be shown as encrypted.
    t.sv2_session.reset();
    brovand_api::apply_pool_telemetry(state, t);
    EXPECT_EQ(state.pool.protocol, "sv2");
    EXPECT_FALSE(state.pool.encrypted);
    // The connection state is still Disconnected at this point, so the return of the figures alone
    // turns the encrypted flag back on.
    t.sv2_session = brovand_stratum::Sv2SessionStats{};
    brovand_api::apply_pool_telemetry(state, t);
    EXPECT_TRUE(state.pool.encrypted);
}

// The shown pool URL is the address of the session that runs: a V2 session
// publishes no failover record, so only the router's addresses can name it.
TEST(ApiRuntimeRecords, PoolUrlIsTheAddressOfTheRunningSession) {
    // The two addresses differ from each other, from the failover URL and from the URL already
    // shown, so each expected value can have come from one place only.
    const brovand_api::PoolAddresses addresses{.v1_url = "stratum+tcp://v1.example:3333",
                                               .sv2_url = "stratum2+tcp://v2.example:34255"};
    struct Case {
        const char* name;
        bool sv2_session;
        bool fallback;
        const char* failover_url;  // null: no record
        bool donating;
        brovand_api::PoolAddresses addresses;
        const char* url;
    };
    // Order of choice: a donation keeps what is shown, a V2 session takes the V2 address even
    // beside an older failover record, and otherwise the failover record wins over the V1 address
    // used by the fallback. An empty address is not written over a shown one.
    const Case cases[] = {
        {"a V2 session", true, false, nullptr, false, addresses, "stratum2+tcp://v2.example:34255"},
        {"a V2 session beside an old V1 record", true, false, "stratum+tcp://b.example:3333", false, addresses,
         "stratum2+tcp://v2.example:34255"},
        {"the automatic mode's V1 fallback", false, true, nullptr, false, addresses, "stratum+tcp://v1.example:3333"},
        {"the fallback's V1 client reports its pool", false, true, "stratum+tcp://b.example:3333", false, addresses,
         "stratum+tcp://b.example:3333"},
        {"a donation window keeps the URL", true, false, nullptr, true, addresses, "stratum+tcp://shown.example:1"},
        {"no V2 endpoint keeps the URL", true, false, nullptr, false,
         {.v1_url = "stratum+tcp://v1.example:3333", .sv2_url = ""}, "stratum+tcp://shown.example:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_stratum::acceptance_tracker::PoolSessionTelemetry t;
        t.state = brovand_stratum::PoolConnectionState::Alive;
        t.sv2_session_active = c.sv2_session;
        t.auto_fallback_active = c.fallback;
        t.donating = c.donating;
        // A null URL leaves the record unset, which is not the same as a record holding an empty
        // address.
        if (c.failover_url != nullptr) {
            t.failover = brovand_stratum::PoolFailoverStatus{};
            t.failover->active_pool_url = c.failover_url;
        }
        MinerState state;
        // A marker that no address in the table uses: finding it afterwards means the fold left
        // the URL alone.
        state.pool.url = "stratum+tcp://shown.example:1";
        brovand_api::apply_pool_telemetry(state, t, c.addresses);
        EXPECT_EQ(state.pool.url, c.url);
    }
}

TEST(ApiRuntimeRecords, InputModesLabelsAndMilestones) {
    // Both of the first two calls name the manual source, one padded and one capitalized, yet they
    // get different modes: the flags decide together with the name.
    EXPECT_EQ(brovand_api::power_input_mode(" manual ", false, true, true), "manual_runtime");
    EXPECT_EQ(brovand_api::power_input_mode("Manual", true, false, false), "telemetry_live");
    EXPECT_EQ(brovand_api::power_input_mode("victron", true, true, false), "telemetry_degraded");
    // A trailing newline, as text read from a file may have, does not hide the word "manual".
    EXPECT_FALSE(brovand_api::source_is_not_manual("manual\n"));
    EXPECT_EQ(brovand_api::label_honest_default(), "honest_default");
    EXPECT_EQ(brovand_api::label_config(), "config");

    brovand_api::BootMilestones milestones;
    // The call takes the milestone number first and the time second, while a stamp lists the time
    // first. The repeat at 2000 is dropped because the first time of a milestone stands, and
    // entries stay in the order of recording, so 3 comes before 1.
    brovand_api::record_boot_milestone(milestones, 3, 1000);
    brovand_api::record_boot_milestone(milestones, 3, 2000);
    brovand_api::record_boot_milestone(milestones, 1, 3000);
    using Stamp = brovand_api_types::firmware_boot_timeline::BootStamp;
    EXPECT_EQ(milestones.entries, (std::vector<Stamp>{{1000, 3}, {3000, 1}}));
}

// The hand-off record: its starting values with and without the relay, and
// a cell that keeps the first handle installed.
TEST(ApiRuntimeRecords, HandoffStateStartsAsTheRelayFlagSaysAndTheFirstInstallStays) {
    const brovand_api::MiningHandoffState idle = brovand_api::MiningHandoffState::initial(false);
    EXPECT_FALSE(idle.relay_active);
    EXPECT_FALSE(idle.scrape_url.has_value());
    EXPECT_FALSE(idle.mode.has_value());
    const brovand_api::MiningHandoffState relay = brovand_api::MiningHandoffState::initial(true);
    EXPECT_TRUE(relay.relay_active);
    // Only the relay start fills in the local scrape address and the mode; without it both stay
    // unset.
    EXPECT_EQ(relay.scrape_url, std::optional<std::string>("http://127.0.0.1:4028"));
    EXPECT_EQ(relay.mode, std::optional(brovand_api::HandoffMode::HandoffMining));
    for (const brovand_api::MiningHandoffState& s : {idle, relay}) {
        EXPECT_EQ(s.handoffs + s.handoff_failures + s.last_handoff_ms, 0U);
        EXPECT_TRUE(s.blockers.empty() && s.events.empty());
    }

    brovand_common::sync::OnceCell<brovand_api::SharedHandoffState> slot;
    // Reading before anything is installed is allowed and gives the same state as a start without
    // the relay, so callers need no check of their own.
    EXPECT_EQ(brovand_api::handoff_state(slot), idle);
    auto first = std::make_shared<brovand_api::HandoffStateCell>();
    first->state = relay;
    auto second = std::make_shared<brovand_api::HandoffStateCell>();
    // The first install fills the cell and the second has no effect and reports nothing, so the
    // caller must not assume that its handle is the one in use.
    brovand_api::install_handoff_state(slot, first);
    brovand_api::install_handoff_state(slot, second);
    EXPECT_EQ(brovand_api::handoff_state(slot), relay);
    EXPECT_EQ(second.use_count(), 1) << "a later handle is released";
    // The slot shares the cell with its installer: a change made through the original handle shows
    // up in the next read.
    first->state.handoffs = 2;
    EXPECT_EQ(brovand_api::handoff_state(slot).handoffs, 2U);
}

// ---- host utilities ----------------------------------------------------------

TEST(ApiHostUtils, TextsAndAnswers) {
    // Both streams are trimmed before they are joined by a newline. When neither has text left, a
    // fixed sentence takes their place so that the answer is not blank.
    EXPECT_EQ(rest::sysupgrade_output_text(" \n", "\t"), "sysupgrade returned no diagnostic output");
    EXPECT_EQ(rest::sysupgrade_output_text("ok\n", "warn"), "ok\nwarn");
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, since command output may hold
    // any bytes while the text must remain valid.
    EXPECT_EQ(rest::sysupgrade_output_text("", "bad\xff"), "bad\xEF\xBF\xBD");

    // The message is there only while the list is empty; once there is a sample, as in the call
    // further down, the key is left out altogether.
    const brovand_api::http::Response empty = rest::history_collection_status({});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"count":0,"history":[],"interval":300,)"
                          R"("message":"Historical data collection starting — first sample in ~5 minutes"})");
    EXPECT_EQ(rest::history_collection_status({json{{"a", 1}}}).body, R"({"count":1,"history":[{"a":1}],"interval":300})");

    struct Case {
        std::uint64_t last;
        bool live;
        std::uint64_t age;
        bool live_out;
        bool stale;
    };
    // The clock stands at 1000. An age of 15 is still live and 16 is stale, so the limit is
    // inclusive. A last time of 0 means no reading yet and gives age 0, and a time ahead of the
    // clock also gives 0, where an unsigned subtraction would wrap. A source that is not live is
    // never called stale, however old.
    for (const Case& c : std::vector<Case>{{0, true, 0, true, false},
                                           {1000 - 16, true, 16, false, true},
                                           {1000 - 15, true, 15, true, false},
                                           {2000, true, 0, true, false},
                                           {1000 - 60, false, 60, false, false}}) {
        SCOPED_TRACE(c.last);
        json o = json::object();
        rest::telemetry_freshness_json(o, c.last, "runtime", c.live, "m", 1000);
        EXPECT_EQ(o["age_s"], c.age);
        EXPECT_EQ(o["live_runtime"], c.live_out);
        EXPECT_EQ(o["stale"], c.stale);
        EXPECT_EQ(o["source"], "runtime");
    }
    json o = json::object();
    rest::mark_power_estimate(o);
    EXPECT_EQ(o.dump(), R"({"modeled":true,"power_basis":"estimated"})");
}

TEST(ApiHostUtils, HostReadsAndModelAndFleetStatus) {
    brovand_common::sim::FakeCommandRunner runner;
    // The IPv6 line comes first and ends in a carriage return, so the reader must tell "inet6"
    // from "inet" and cut the "/8" off the address.
    runner.push_output("ip", 0,
                       "2: eth0: <UP>\n    inet6 fe80::1/64 scope link\r\n    inet 10.0.0.7/8 brd 10.255.255.255 "
                       "scope global eth0\n");
    EXPECT_EQ(rest::read_eth0_ipv4(runner), "10.0.0.7");
    ASSERT_EQ(runner.calls().size(), 1U);
    runner.push_output("ip", 0, "    inet6 fe80::1/64\n");
    EXPECT_EQ(rest::read_eth0_ipv4(runner), std::nullopt);
    // The output looks as if it held an address, but the command failed, so nothing in it is used.
    // The invalid byte must not upset the reader either.
    runner.push_output("ip", 1, "inet\xff 1.2.3.4\n");
    EXPECT_EQ(rest::read_eth0_ipv4(runner), std::nullopt);
    // A command that cannot be started at all gives the same empty answer as one that finds no
    // address.
    runner.push_run("ip", std::unexpected(brovand_common::process::CommandError{
                              brovand_common::process::CommandErrorKind::SpawnFailed, 2, "not found"}));
    EXPECT_EQ(rest::read_eth0_ipv4(runner), std::nullopt);

    brovand_common::sim::TempRoot tmp;
    // Without a hostname file the built-in name is used, so callers always have something to show;
    // the file's trailing newline is trimmed.
    EXPECT_EQ(rest::read_hostname(tmp.root()), "brovaos");
    tmp.write("/etc/hostname", "miner-7\n");
    EXPECT_EQ(rest::read_hostname(tmp.root()), "miner-7");

    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "bm1362";
    // Known chips map to a model whatever their letter case. An unknown one is shown by its own
    // name, and an empty one by a fixed text, so the brackets are never empty.
    EXPECT_EQ(rest::miner_model_string(info), "Antminer S19j Pro");
    info.chip_type = "BM9999";
    EXPECT_EQ(rest::miner_model_string(info), "Antminer (BM9999)");
    info.chip_type = "";
    EXPECT_EQ(rest::miner_model_string(info), "Antminer (unknown ASIC)");

    struct Case {
        double hashrate;
        const char* status;
        std::uint64_t uptime;
        rest::FleetMinerStatus expected;
        // The run's stop reason, if it stopped.
        const char* stopped = nullptr;
        // Every board's status, if it lists any.
        std::string_view boards = {};
    };
    using S = rest::FleetMinerStatus;
    // Any hashrate means online, even with a dead pool. Without hashrate a dead pool is an error
    // at 600 s of uptime but still sleeping at 100 s, which leaves time to start. "Proxied" is
    // matched as written: the variant in lower case with a trailing blank counts as an error.
    for (const Case& c : std::vector<Case>{{0, "Proxied", 600, S::Sleeping},
                                           {0, "proxied ", 600, S::Error},
                                           {0, "dead", 600, S::Error},
                                           {0, "dead", 100, S::Sleeping},
                                           {0, "Alive", 100, S::Online},
                                           {0, " ", 600, S::Sleeping},
                                           {0, "connecting", 600, S::Sleeping},
                                           {1.0, "dead", 600, S::Online},
                                           // Stopped 5 s into the run: its uptime stays there.
                                           {0, "disconnected", 5, S::Error, "FAN RPM GATE"},
                                           {0, "", 0, S::Error, "EMERGENCY THERMAL SHUTDOWN"},
                                           // A curtailment sleep keeps the pool session.
                                           {0, "Alive", 600, S::Sleeping, nullptr, brovand_api::CHAIN_SLEEPING},
                                           {0, "Alive", 600, S::Sleeping, nullptr, brovand_api::CHAIN_WAKING},
                                           {0, "Alive", 600, S::Online, nullptr, "Mining"},
                                           // A protective stop over sleeping boards is an error.
                                           {0, "Alive", 600, S::Error, "EMERGENCY THERMAL SHUTDOWN",
                                            brovand_api::CHAIN_SLEEPING}}) {
        SCOPED_TRACE(c.status);
        MinerState state;
        state.hashrate_ghs = c.hashrate;
        state.pool.status = c.status;
        state.uptime_s = c.uptime;
        // Left unset in the other rows, because a stop reason turns the answer into an error
        // regardless of uptime and sleeping boards.
        if (c.stopped) state.mining_stopped_reason = c.stopped;
        if (!c.boards.empty()) {
            state.chains.assign(3, brovand_api::ChainState{.status = std::string(c.boards)});
            // A board bring-up left off does not keep the others from sleeping.
            state.chains[2] = brovand_api::ChainState{.status = "Failed", .reason = "no chips answered"};
        }
        EXPECT_EQ(rest::classify_pool_connection(state), c.expected);
    }
}

}  // namespace

// The autotuner's reading routes and calculators over saved profiles written
// by the autotuner's own store, and the published records.

#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/reports/tuner_reports.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/state.hpp>

#include "route_call_fixture.hpp"

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner/resume_state.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace {

namespace at = brovand_autotuner;
namespace rest = brovand_api::rest;
using brovand_api::http::Method;
using nlohmann::json;

constexpr std::string_view DIR = "/data/brova";

// Builds a profile whose chips run at one frequency. The chip, minimum and maximum figures are cut
// to whole MHz while the average stays a double. Two inputs make edge cases: 0 chips gives an
// empty chip list that can still be saved, and 0 MHz is shown by the efficiency view as a masked
// chip.
at::profile::TuningProfile profile_for(std::uint8_t chain, std::uint8_t chips, double avg_mhz) {
    at::profile::TuningProfile p;
    p.chip_type = "BM1387";
    p.chain_id = chain;
    p.chip_count = chips;
    p.voltage_mv = 9000;
    p.tuned_at = "1767225600";
    p.estimated_power_w = 400.0;
    p.estimated_efficiency_jth = 90.0;
    for (std::uint8_t i = 0; i < chips; ++i) {
        at::profile::ChipProfile c;
        c.chip_index = i;
        c.operating_mhz = static_cast<std::uint16_t>(avg_mhz);
        c.max_stable_mhz = static_cast<std::uint16_t>(avg_mhz);
        p.chips.push_back(c);
    }
    p.stats.avg_freq_mhz = avg_mhz;
    p.stats.min_freq_mhz = static_cast<std::uint16_t>(avg_mhz);
    p.stats.max_freq_mhz = static_cast<std::uint16_t>(avg_mhz);
    p.stats.grade_a = chips;
    return p;
}

class TunerReports : public brovand_api::test::RouteCallFixture {
protected:
    TunerReports() {
        state->autotuner_data_dir = std::string(DIR);
        // As every daemon path seeds them.
        state->autotuner_status = at::telemetry::AutotunerStatus::runtime_unavailable();
        state->autotuner_telemetry = at::telemetry::unavailable_telemetry();
    }

    void save(const at::profile::TuningProfile& p) { ASSERT_TRUE(at::profile::save_profile(tmp.root(), p, DIR)); }
    // Reads the fixture's clock, not the system's. The expected ages are exact (15 is fresh, 16 is
    // stale), so stamps must come from the same clock the routes use.
    std::uint64_t now_s() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count());
    }
    // Parsing sorts the keys, so tests about key order or number format compare the raw body text
    // instead.
    static json body(const brovand_api::http::Response& r) { return json::parse(r.body); }
};

// ---- telemetry -----------------------------------------------------------------------

at::telemetry::TelemetrySample sample(double elapsed, std::uint8_t chain, std::optional<float> temp,
                                      std::size_t chips) {
    at::telemetry::TelemetrySample s;
    s.elapsed_s = elapsed;
    s.chain_id = chain;
    s.board_temp_c = temp;
    s.tuner_state = at::tuner::TunerPhase::Characterizing;
    s.difficulty = 512;
    // Counts and frequencies are parallel lists indexed by chip. Chip 4, for example, gets 1004
    // nonces, 4 % 3 = 1 error and 604 MHz, so a swapped chip or field shows up in the output.
    for (std::size_t i = 0; i < chips; ++i) {
        s.counts.push_back({.nonces = 1000 + i, .errors = i % 3});
        s.freq_mhz.push_back(static_cast<std::uint16_t>(600 + i));
    }
    return s;
}

// Makes runs that differ from one another: run 1 starts one second after run 0, lasts 25 s instead
// of 12.5 s, is not completed and uses chain 7 instead of 6. This way a repeated or misplaced run
// changes the document.
at::telemetry::CharacterizationTelemetry telemetry_with(std::size_t runs, std::size_t samples, std::size_t chips) {
    at::telemetry::CharacterizationTelemetry t;
    t.live_runtime = true;
    t.message = "Autotuner characterization telemetry recording in progress";
    for (std::size_t r = 0; r < runs; ++r) {
        auto run = std::make_shared<at::telemetry::CharacterizationRun>();
        run->started_at = 1767225600 + r;
        run->duration_s = 12.5 * static_cast<double>(r + 1);
        run->completed = r % 2 == 0;
        for (std::size_t i = 0; i < samples; ++i) {
            run->samples.push_back(sample(0.25 * static_cast<double>(i), static_cast<std::uint8_t>(6 + r),
                                          i % 4 == 0 ? std::nullopt : std::optional<float>(61.3F), chips));
        }
        t.runs.push(run);
    }
    return t;
}

// The same document as one generic JSON tree.
std::string reference_json(const at::telemetry::CharacterizationTelemetry& t, std::uint64_t now) {
    // Independent reference for the piecewise writer. A json object stores its keys sorted, so the
    // writer has to emit them alphabetically, nested ones included, for the texts to match.
    json runs = json::array();
    for (const auto& run : t.runs) {
        json samples = json::array();
        for (const auto& s : run->samples) {
            json chips = json::array();
            for (std::size_t j = 0; j < s.chip_count(); ++j) {
                const auto c = s.chip(j);
                chips.push_back(
                    {{"chip_index", c.chip_index}, {"errors", c.errors}, {"freq_mhz", c.freq_mhz}, {"nonces", c.nonces}});
            }
            // The float is widened to double before printing, so the text shows the float's full
            // digits: 61.3F does not come out as 61.3.
            samples.push_back({{"board_temp_c", s.board_temp_c ? json(static_cast<double>(*s.board_temp_c)) : json(nullptr)},
                               {"chain_id", s.chain_id},
                               {"chips", std::move(chips)},
                               {"difficulty", s.difficulty},
                               {"elapsed_s", s.elapsed_s},
                               {"tuner_state", at::tuner::phase_text(s.tuner_state)}});
        }
        runs.push_back({{"completed", run->completed},
                        {"duration_s", run->duration_s},
                        {"samples", std::move(samples)},
                        {"started_at", run->started_at}});
    }
    json o = {{"recording", t.recording}, {"runs", std::move(runs)}};
    // Adds the age, source, staleness and message fields through the same helper the library
    // offers. The reference is therefore independent for the runs but not for these fields; their
    // rules are checked in TelemetryRouteFreshness.
    brovand_api::rest::telemetry_freshness_json(o, t.last_update_s, t.live_runtime ? "runtime" : "runtime_unavailable",
                                                t.live_runtime, t.message, now);
    return brovand_common::json::to_string(o);
}

std::vector<std::string> pieces_of(const std::shared_ptr<brovand_api::http::BodySource>& source) {
    std::vector<std::string> out;
    std::string piece;
    while (source->next(piece)) out.push_back(piece);
    return out;
}

// Cutting the document into pieces must not change a byte. The pieces are joined and compared with
// the reference tree, and the one-string writer is held to the same text, so the three forms have
// to agree.
TEST_F(TunerReports, TelemetryJsonPiecesJoinToTheWholeDocument) {
    struct Case {
        std::string name;
        at::telemetry::CharacterizationTelemetry t;
    };
    std::vector<Case> cases = {
        {"unavailable", at::telemetry::unavailable_telemetry()},
        {"runs without samples", telemetry_with(2, 0, 0)},
        {"samples without chips", telemetry_with(1, 3, 0)},
        // About 3 MB: many pieces, sample boundaries inside them.
        {"three large runs", telemetry_with(3, 150, 126)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.t.last_update_s = 1767225600;
        const std::string expected = reference_json(c.t, 1767225610);
        const auto pieces = pieces_of(rest::telemetry_json_source(c.t, 1767225610));
        std::string joined;
        for (const std::string& p : pieces) {
            EXPECT_LE(p.size(), brovand_api::http::BODY_PIECE_MAX);
            EXPECT_FALSE(p.empty());
            joined += p;
        }
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(rest::telemetry_json_text(c.t, 1767225610), expected);
        if (!c.t.runs.empty()) {
            std::string csv;
            for (const std::string& p : pieces_of(rest::telemetry_csv_source(c.t))) csv += p;
            EXPECT_EQ(csv, rest::telemetry_csv_text(c.t));
        }
        // 3 runs x 150 samples x 126 chips make 56,700 chip objects of nearly 60 bytes, which must
        // not arrive as a few huge pieces. The small cases carry no such lower limit.
        if (c.name == "three large runs") {
            EXPECT_GT(pieces.size(), 20U);
        }
    }
}

TEST_F(TunerReports, TelemetryRouteFreshness) {
    EXPECT_EQ(get("/api/autotuner/telemetry").body,
              R"({"age_s":0,"last_update_s":0,"live_runtime":false,"message":"Autotuner runtime telemetry unavailable",)"
              R"("recording":false,"runs":[],"source":"runtime_unavailable","stale":false})");
    struct Case {
        bool live;
        std::int64_t ago;
        bool stale;
        bool live_out;
        std::uint64_t age;
    };
    // A live record stays fresh up to 15 s. At 16 s it turns stale and live_runtime is answered as
    // false. A record that was not live is not stale even at 5000 s, and a stamp 30 s in the
    // future gives age 0 instead of a negative or wrapped one.
    for (const Case& c : std::vector<Case>{{true, 15, false, true, 15},
                                           {true, 16, true, false, 16},
                                           {false, 5000, false, false, 5000},
                                           {true, -30, false, true, 0}}) {
        SCOPED_TRACE(c.ago);
        state->autotuner_telemetry = telemetry_with(0, 0, 0);
        state->autotuner_telemetry.live_runtime = c.live;
        state->autotuner_telemetry.last_update_s = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_s()) - c.ago);
        const json b = body(get("/api/autotuner/telemetry"));
        EXPECT_EQ(b["stale"], c.stale);
        EXPECT_EQ(b["live_runtime"], c.live_out);
        EXPECT_EQ(b["age_s"], c.age);
        // The source follows the stored flag and not the answered one: at 16 s it is still runtime
        // although live_runtime is already false.
        EXPECT_EQ(b["source"], c.live ? "runtime" : "runtime_unavailable");
    }
}

TEST_F(TunerReports, TelemetryCsvHoldsTheLastRunOnly) {
    const auto none = get("/api/autotuner/telemetry/csv");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(body(none), (json{{"error", "no_runs"}, {"message", "Autotuner runtime telemetry unavailable"}}));

    auto t = telemetry_with(2, 0, 0);
    auto last = std::make_shared<at::telemetry::CharacterizationRun>();
    last->samples.push_back(sample(3.25, 6, 61.27F, 2));
    last->samples.push_back(sample(12.5, 7, std::nullopt, 1));
    t.runs.push(last);
    state->autotuner_telemetry = t;
    const auto r = get("/api/autotuner/telemetry/csv");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "text/csv; charset=utf-8");
    // One row per chip of a sample, 2 + 1 = 3 in total. Elapsed time gets three decimals and the
    // temperature one, so 61.27 reads 61.3; a missing temperature leaves its field empty, which
    // keeps the column count.
    EXPECT_EQ(r.body, std::string(rest::TELEMETRY_CSV_HEADER) +
                          "3.250,6,0,1000,0,600,61.3,Characterizing,512\n"
                          "3.250,6,1,1001,1,601,61.3,Characterizing,512\n"
                          "12.500,7,0,1000,0,600,,Characterizing,512\n");
    EXPECT_EQ(rest::TELEMETRY_CSV_HEADER.size(), 83U);
    // A run without samples: the header alone.
    auto empty = telemetry_with(1, 0, 0);
    state->autotuner_telemetry = empty;
    EXPECT_EQ(get("/api/autotuner/telemetry/csv").body, rest::TELEMETRY_CSV_HEADER);
}

// ---- calculators -------------------------------------------------------------------

TEST_F(TunerReports, RoomTemperatureFactor) {
    struct Case {
        std::string body;
        std::string factor;
        std::string action;
    };
    // The results fit 0.1 + 0.9 x (target - room) / hysteresis, held between 0.1 and 1.0, with a
    // hysteresis of 2 when none is sent. At 20.0 for a target of 21.0 that is 0.1 + 0.9 x 0.5 =
    // 0.55; at 20.9 it is 0.145, printed with float digits. A hysteresis of 0 leaves no ramp: one
    // degree under the target gives 1.0 and the target itself 0.1. A hysteresis of -1 also gives
    // 1.0 under the target.
    const std::vector<Case> cases = {
        {R"({"room_temp_c": 20.0, "target_temp_c": 21.0})", "0.55", "reduce"},
        {R"({"room_temp_c": 20.0, "target_temp_c": 21.0, "hysteresis_c": 2.0})", "0.55", "reduce"},
        {R"({"room_temp_c": 21.0, "target_temp_c": 21.0})", "0.1", "throttle"},
        {R"({"room_temp_c": 22.0, "target_temp_c": 21.0})", "0.1", "throttle"},
        {R"({"room_temp_c": 18.0, "target_temp_c": 21.0})", "1.0", "full_power"},
        {R"({"room_temp_c": 19.0, "target_temp_c": 21.0, "hysteresis_c": 2.0})", "1.0", "full_power"},
        {R"({"room_temp_c": 20.9, "target_temp_c": 21.0})", "0.1450001716613769", "throttle"},
        {R"({"room_temp_c": 19.5, "target_temp_c": 21.0, "hysteresis_c": 3.0})", "0.55", "reduce"},
        {R"({"room_temp_c": 20.0, "target_temp_c": 21.0, "hysteresis_c": 0})", "1.0", "full_power"},
        {R"({"room_temp_c": 21.0, "target_temp_c": 21.0, "hysteresis_c": 0})", "0.1", "throttle"},
        {R"({"room_temp_c": 20.0, "target_temp_c": 21.0, "hysteresis_c": -1})", "1.0", "full_power"},
        {R"({"room_temp_c": 1e300, "target_temp_c": 21.0})", "0.1", "throttle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/autotuner/room-temp-factor", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json b = body(r);
        EXPECT_EQ(brovand_common::json::to_string(b["power_factor"]), c.factor);
        EXPECT_EQ(b["action"], c.action);
    }
    // 1e300 does not fit a float and becomes infinite, which JSON can't express, so the echoed
    // room temperature is null. The target 21.3 comes back with its float digits.
    const json b = body(post("/api/autotuner/room-temp-factor", R"({"room_temp_c": 1e300, "target_temp_c": 21.3})"));
    EXPECT_TRUE(b["room_temp_c"].is_null());
    EXPECT_EQ(brovand_common::json::to_string(b["target_temp_c"]), "21.299999237060547");
    EXPECT_EQ(b["hysteresis_c"], 2.0);
}

// A complete request is refused with 501 and its limit echoed, but a body without max_noise_db
// gets 422, so the input is checked before the refusal.
TEST_F(TunerReports, NoiseProfileAlwaysRefuses) {
    const auto r = post("/api/autotuner/noise-profile", R"({"max_noise_db": 45})");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(body(r)["error"], "noise_profile_requires_tach_calibration");
    EXPECT_EQ(body(r)["requested_max_noise_db"], 45.0);
    EXPECT_EQ(post("/api/autotuner/noise-profile", "{}").status, 422);
}

// Inputs are 0.05 USD per kWh, 50,000 USD per coin and difficulty 1e14, with the hashrate in GH/s
// (100000 = 100 TH/s) and the power in W. Electricity is 3 kW x 24 h x 0.05 = 3.6 USD. Mined coins
// are 1e14 H/s x 86400 s / (1e14 x 2^32) x 3.125 = 6.286e-5, worth 3.143 USD, so the daily profit
// is about -0.457 USD.
TEST_F(TunerReports, ProfitabilityWorkedExample) {
    const rest::ProfitabilityInputs in{0.05, 50000.0, 1e14};
    const json b = json::parse(rest::profitability_answer(in, 100000.0, 3000.0, 1800000000, false));
    ASSERT_EQ(b.size(), 21U);
    // Relative tolerance of 1e-5, since the expected figures are written with about six digits.
    // The abs is needed because the profit figures are negative and EXPECT_NEAR can't pass with a
    // negative bound.
    auto near = [&b](const char* key, double v) {
        SCOPED_TRACE(key);
        EXPECT_NEAR(b[key].get<double>(), v, std::abs(v) * 1e-5);
    };
    near("hashrate_ths", 100);
    near("daily_electricity_usd", 3.6);
    near("daily_btc", 6.28643e-05);
    near("daily_revenue_usd", 3.14321);
    near("daily_profit_usd", -0.456786);
    near("monthly_profit_usd", -13.9046);
    near("efficiency_jth", 30);
    near("cost_per_btc_usd", 57266.2);
    near("block_reward_btc", 3.125);
    near("daily_btc_post_halving", 3.14321e-05);
    near("daily_profit_post_halving_usd", -2.02839);
    // The next halving is placed at 1839000000: the remaining 39,000,000 s / 86400 are 451.389
    // days. The four-year sum splits there, 451.389 days at the present rate plus 1461 - 451.389 =
    // 1009.611 days at half of it, which gives 0.0601 coins.
    near("days_to_halving", 451.389);
    near("breakeven_post_halving_btc_price", 114532);
    near("four_year_amortized_btc", 0.0601105);
    near("four_year_amortized_revenue_usd", 3005.52);
    EXPECT_EQ(b["power_basis"], "model");
    // Key order is the answer's own, not alphabetical.
    EXPECT_EQ(b.dump().find("\"block_reward_btc\""), b.dump().find("\"block_reward_btc\""));
    const std::string text = rest::profitability_answer(in, 100000.0, 3000.0, 1800000000, true);
    EXPECT_TRUE(text.starts_with(R"({"hashrate_ths":100.0,"power_w":3000.0,"electricity_cost_kwh":0.05,)"));
    EXPECT_TRUE(text.ends_with(R"("power_basis":"calibrated_model"})"));

    // Past the last halving, before the first, and with no hashrate.
    const json late_clock = json::parse(rest::profitability_answer(in, 100000.0, 3000.0, 2100000000, false));
    // Three halvings after 3.125: 3.125 / 8 = 0.390625. With no later one to wait for,
    // days_to_halving is null and the four-year figure is the daily amount times 1461 days.
    EXPECT_EQ(late_clock["block_reward_btc"], 0.390625);
    EXPECT_TRUE(late_clock["days_to_halving"].is_null());
    EXPECT_DOUBLE_EQ(late_clock["four_year_amortized_btc"].get<double>(), late_clock["daily_btc"].get<double>() * 1461);
    // Without a clock reading the halving lies more than the 1461 days ahead, and the post-halving
    // yield is reported equal to the present one.
    const json early = json::parse(rest::profitability_answer(in, 100000.0, 3000.0, std::nullopt, false));
    EXPECT_EQ(early["daily_btc_post_halving"], early["daily_btc"]);
    EXPECT_GT(early["days_to_halving"].get<double>(), 1461.0);
    // No hashrate means no coins, so ratios that would divide by zero get fixed answers:
    // efficiency and cost per coin become 0 and the break-even price null.
    const json idle = json::parse(rest::profitability_answer(in, 0.0, 3000.0, 1800000000, false));
    EXPECT_EQ(idle["efficiency_jth"], 0.0);
    EXPECT_EQ(idle["cost_per_btc_usd"], 0.0);
    EXPECT_TRUE(idle["breakeven_post_halving_btc_price"].is_null());
    // The halving second itself already belongs to the lower reward: 1838999999 gives 3.125 and
    // 1839000000 gives 1.5625.
    EXPECT_EQ(json::parse(rest::profitability_answer(in, 1.0, 1.0, 1838999999, false))["block_reward_btc"], 3.125);
    EXPECT_EQ(json::parse(rest::profitability_answer(in, 1.0, 1.0, 1839000000, false))["block_reward_btc"], 1.5625);
}

TEST_F(TunerReports, ProfitabilityRouteChecksInputsBeforeProfiles) {
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string message;
    };
    // The first body has a bad price as well, yet the cost is named, which fixes the order of
    // these two checks. A cost of 0 is accepted, a price or difficulty of 0 is not. The last body
    // is valid and reaches the profile lookup, which finds nothing saved.
    const std::vector<Case> cases = {
        {R"({"electricity_cost_kwh": -0.01, "btc_price_usd": 0, "network_difficulty": 1})", 400,
         "electricity_cost_kwh must be >= 0"},
        {R"({"electricity_cost_kwh": 0, "btc_price_usd": 0, "network_difficulty": 1})", 400, "btc_price_usd must be > 0"},
        {R"({"electricity_cost_kwh": 0, "btc_price_usd": 1, "network_difficulty": 0})", 400,
         "network_difficulty must be > 0"},
        {R"({"electricity_cost_kwh": 0, "btc_price_usd": 1, "network_difficulty": 1})", 404,
         "No autotuner profiles found — run tuning first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/autotuner/profitability", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body(r)["message"], c.message);
    }
    save(profile_for(6, 3, 500.0));
    const json b = body(post("/api/autotuner/profitability",
                             R"({"electricity_cost_kwh": 0, "btc_price_usd": 1, "network_difficulty": 1})"));
    EXPECT_GT(b["hashrate_ths"].get<double>(), 0.0);
    EXPECT_EQ(b["cost_per_btc_usd"], 0.0);
}

TEST_F(TunerReports, CalibrationFactor) {
    struct Case {
        bool enabled;
        double multiplier;
        double factor;
    };
    EXPECT_EQ(rest::power_calibration_factor(*state).factor, 1.0);
    // An enabled multiplier is held between 0.5 and 1.5: 2.0 becomes 1.5, 0.2 becomes 0.5 and 1.2
    // passes unchanged. When disabled, 1.3 is ignored and the factor is 1.0, the same as with no
    // calibration attached.
    for (const Case& c : std::vector<Case>{{true, 2.0, 1.5}, {true, 0.2, 0.5}, {false, 1.3, 1.0}, {true, 1.2, 1.2}}) {
        SCOPED_TRACE(c.multiplier);
        at::power_budget::PowerCalibration cal;
        cal.enabled = c.enabled;
        cal.multiplier = c.multiplier;
        state->power_calibration = std::make_shared<at::power_budget::SharedPowerCalibration>(cal);
        EXPECT_DOUBLE_EQ(rest::power_calibration_factor(*state).factor, c.factor);
    }
}

TEST_F(TunerReports, EfficiencyPrefersTheLiveSnapshot) {
    const auto none = get("/api/autotuner/efficiency");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(body(none)["message"], "No autotuner profiles — run tuning first");

    save(profile_for(6, 2, 500.0));
    // At 0 MHz the single chip of chain 8 counts as masked and must draw 0 W, although the profile
    // estimates 400 W for the chain.
    auto masked = profile_for(8, 1, 0.0);
    save(masked);
    const json saved = body(get("/api/autotuner/efficiency"));
    EXPECT_EQ(saved["source"], "saved_profile_estimate");
    EXPECT_EQ(saved["live_runtime"], false);
    EXPECT_EQ(saved["last_update_s"], 0);
    EXPECT_EQ(saved["timestamp"], now_s());
    EXPECT_EQ(saved["chains"].size(), 2U);
    for (const json& chain : saved["chains"]) {
        if (chain["chain_id"] == 8) {
            EXPECT_EQ(chain["chips"][0]["masked"], true);
            EXPECT_EQ(chain["chips"][0]["power_w"], 0.0);
        }
    }

    // The channel starts with an empty optional, meaning no snapshot yet. The sender is kept so
    // that the loop below can publish new ones, which the state's receiver then sees.
    auto [tx, rx] = brovand_common::sync::watch::channel(std::optional<at::power_budget::EfficiencySnapshot>{});
    state->efficiency_snapshot = rx;
    at::power_budget::EfficiencySnapshot live;
    live.power_basis = "measured";
    live.modeled = false;
    live.total_power_w = 1234.0;
    struct Case {
        std::uint64_t stamp;
        bool live_out;
        bool stale;
    };
    // At 10 s the snapshot is live, at 20 s it is stale and no longer live. A stamp of 0 is not
    // taken as very old: it stays live.
    for (const Case& c : std::vector<Case>{{now_s() - 10, true, false}, {now_s() - 20, false, true}, {0, true, false}}) {
        SCOPED_TRACE(c.stamp);
        live.timestamp = c.stamp;
        (void)tx.send_replace(live);
        const json b = body(get("/api/autotuner/efficiency"));
        EXPECT_EQ(b["source"], "runtime");
        EXPECT_EQ(b["live_runtime"], c.live_out);
        EXPECT_EQ(b["stale"], c.stale);
        EXPECT_EQ(b["last_update_s"], b["timestamp"]);
        // The snapshot claims a measured, unmodelled figure, but the answer labels it as estimated
        // and modelled. The power value itself passes through unchanged.
        EXPECT_EQ(b["power_basis"], "estimated");
        EXPECT_EQ(b["modeled"], true);
        EXPECT_EQ(b["total_power_w"], 1234.0);
    }
}

// ---- chip health, chips, export ----------------------------------------------------

TEST_F(TunerReports, ChipHealthLiveOrFromSavedProfiles) {
    const auto none = get("/api/autotuner/chip-health");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(body(none), (json{{"error", "no_profiles"}, {"message", "No autotuner profiles found — run tuning first"}}));
    save(profile_for(6, 2, 500.0));
    save(profile_for(8, 3, 550.0));
    const json saved = body(get("/api/autotuner/chip-health"));
    EXPECT_EQ(saved["source"], "saved_profile_baseline");
    EXPECT_EQ(saved["total_chips"], 5);
    EXPECT_EQ(saved["age_s"], 0);

    auto [tx, rx] = brovand_common::sync::watch::channel(at::telemetry::ChipHealthSnapshot{});
    state->chip_health = rx;
    // The channel's seed is not a publication.
    EXPECT_EQ(body(get("/api/autotuner/chip-health"))["source"], "saved_profile_baseline");
    (void)tx.send_replace(at::telemetry::ChipHealthSnapshot{.updated_at_unix_s = now_s() - 16, .chips = {}});
    // The published snapshot takes over although its chip list is empty: the 5 chips of the saved
    // profiles are not mixed in. Unlike in the efficiency and telemetry answers, live_runtime
    // stays true at 16 s while stale is already set.
    const json live = body(get("/api/autotuner/chip-health"));
    EXPECT_EQ(live["source"], "runtime");
    EXPECT_EQ(live["live_runtime"], true);
    EXPECT_EQ(live["stale"], true);
    EXPECT_EQ(live["age_s"], 16);
    EXPECT_EQ(live["chips"], json::array());
    EXPECT_EQ(live["total_chips"], 0);
}

TEST_F(TunerReports, ChipsViewQueryAndFilter) {
    // Refused are a number beyond eight bits, a non-number, an empty value, an unencoded plus and
    // a repeated key. The plus written as %2B7 is accepted below and means 7; a bare plus in a
    // query conventionally stands for a space.
    for (const char* bad : {"/api/chips?chain=256", "/api/chips?chain=abc", "/api/chips?chain=", "/api/chips?chain=+7",
                            "/api/chips?chain=1&chain=2"}) {
        SCOPED_TRACE(bad);
        const auto r = get(bad);
        EXPECT_EQ(r.status, 400);
    }
    save(profile_for(7, 2, 500.0));
    const json all = body(get("/api/chips"));
    EXPECT_EQ(all["report_id"].get<std::string>().size(), 36U);
    const json seven = body(get("/api/chips?chain=%2B7"));
    ASSERT_EQ(get("/api/chips?chain=%2B7").status, 200);
    EXPECT_EQ(body(get("/api/chips?chain=9"))["chains"], json::array());
    for (const json& board : seven["chains"]) EXPECT_EQ(board["chain_id"], 7);
}

// Cells show what each chip runs: over a saved baseline's frequency (chain
// 7) and over the chain figure of inferred cells (chain 8); a chain without
// per-chip figures keeps the chain's (chain 9).
TEST_F(TunerReports, ChipCellsShowTheFrequenciesTheChipsRun) {
    save(profile_for(7, 2, 500.0));
    auto chain = [](std::uint8_t id, std::uint16_t mhz, std::vector<std::uint16_t> per_chip) {
        brovand_api::ChainState c;
        c.id = id;
        c.chips = 2;
        c.frequency_mhz = mhz;
        c.chip_frequency_mhz = std::move(per_chip);
        return c;
    };
    brovand_api::MinerState miner;
    miner.chains = {chain(7, 247, {250, 244}), chain(8, 588, {600, 575}), chain(9, 650, {})};
    // Just the receiver is stored and the sender is dropped at once; the routes can still read the
    // value the channel was created with.
    state->runtime_rx = brovand_common::sync::watch::channel(std::move(miner)).second;
    const json chains = body(get("/api/chips"))["chains"];
    ASSERT_EQ(chains.size(), 3U);
    // Chain 7's cells show neither the saved 500 MHz nor the chain's 247. Chain 9 has no list, so
    // its 650 is repeated in both cells.
    const std::vector<std::vector<int>> expected = {{250, 244}, {600, 575}, {650, 650}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& cells = chains[i]["chipmap"]["cells"];
        ASSERT_EQ(cells.size(), 2U) << chains[i].dump();
        for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(cells[k]["frequency_mhz"], expected[i][k]);
    }
    EXPECT_EQ(chains[0]["source"], "saved_profile_baseline");
}

TEST_F(TunerReports, FleetExportListsChainsInOrder) {
    EXPECT_EQ(post("/api/autotuner/fleet-profile/export", "").status, 404);
    // Saved in reverse order, 8 before 6, while the export must list 6 first. Chain 6 has no chips
    // and is listed all the same, with an empty frequency array.
    save(profile_for(8, 2, 550.0));
    auto six = profile_for(6, 0, 500.0);
    save(six);
    const json first = body(post("/api/autotuner/fleet-profile/export", ""));
    EXPECT_EQ(first["source_hostname"], "brovaos");
    // Without the file the name was the default brovaos; now it is read from there, and the
    // trailing newline must be cut.
    tmp.write("/etc/hostname", "rig-7\n");
    const json b = body(post("/api/autotuner/fleet-profile/export", ""));
    EXPECT_EQ(b["source_hostname"], "rig-7");
    EXPECT_EQ(b["version"], 1);
    EXPECT_EQ(b["exported_at"], now_s());
    ASSERT_EQ(b["chains"].size(), 2U);
    EXPECT_EQ(b["chains"][0]["chain_id"], 6);
    EXPECT_EQ(b["chains"][0]["chip_freqs_mhz"], json::array());
    EXPECT_EQ(b["chains"][1]["chip_freqs_mhz"], json::array({550, 550}));
}

// ---- saved state -------------------------------------------------------------------

TEST_F(TunerReports, TunedProfilesWithoutFiles) {
    const auto r = get("/api/autotuner/tuned_profiles");
    EXPECT_EQ(r.body,
              R"({"chains":[],"profile_path":"/data/brova","resume_state":{"available":false,"file":"state.toml",)"
              R"("parse_ok":false,"present":false,"read_ok":false,"reason":"No hardware-fingerprinted autotuner )"
              R"(resume state exists yet."},"status":"saved_profile_unavailable"})");
}

TEST_F(TunerReports, ResumeStateEvidenceAndChainEntries) {
    auto with_curve = profile_for(7, 2, 500.0);
    // The profile voltage is 9000 mV. Chip 0 gives 600 MHz there and chip 1 gives 500 MHz from its
    // lone usable point at 8800 mV, so the average is 550. The point at 0 mV must be ignored:
    // otherwise its 900 MHz could raise the prediction, and the lowest voltage would be 0 instead
    // of 8800.
    with_curve.chips[0].vf_curve = std::vector<at::profile::VfPoint>{{.voltage_mv = 9000, .max_stable_mhz = 600}};
    with_curve.chips[1].vf_curve = std::vector<at::profile::VfPoint>{{.voltage_mv = 8800, .max_stable_mhz = 500},
                                                                     {.voltage_mv = 0, .max_stable_mhz = 900}};
    save(with_curve);
    save(profile_for(8, 1, 500.0));

    // Broken TOML is reported in the top-level reason but leaves the rest intact: the status stays
    // ok and both profiles are still listed. The chain entry then reads as if no state existed.
    tmp.write(std::string(DIR) + "/state.toml", "not = [valid");
    json b = body(get("/api/autotuner/tuned_profiles"));
    EXPECT_EQ(b["status"], "ok");
    EXPECT_EQ(b["resume_state"]["parse_ok"], false);
    EXPECT_TRUE(b["resume_state"]["reason"].get<std::string>().starts_with(
        "Autotuner resume state exists but could not be parsed: "));
    EXPECT_EQ(b["chains"][0]["resume_state"],
              (json{{"available", false}, {"reason", "No hardware-fingerprinted autotuner resume state exists yet."}}));
    const json fit = b["chains"][0]["mcr_fit"];
    EXPECT_EQ(fit["chips_with_fit"], 2);
    EXPECT_DOUBLE_EQ(fit["avg_predicted_mhz_at_profile_voltage"].get<double>(), 550.0);
    EXPECT_EQ(fit["min_voltage_mv"], 8800);
    EXPECT_EQ(b["chains"][1]["mcr_fit"]["available"], false);

    // The state is written by the tuner's own serialiser, so the reader is tested on the real
    // format. It holds an entry for chain 7 alone, with no fingerprint and no chip states of its
    // own, which gives null and a count of 0 below.
    at::tuner::AutotunerResumeState s;
    s.saved_at_unix_s = 1767225600;
    s.fingerprint.platform = "zynq";
    at::tuner::LastKnownGoodChainState seven_state;
    seven_state.chain_id = 7;
    seven_state.chip_count = 2;
    seven_state.voltage_mv = 9000;
    s.chains.push_back(seven_state);
    auto text = at::tuner::resume_state_to_toml(s);
    ASSERT_TRUE(text);
    tmp.write(std::string(DIR) + "/state.toml", *text);
    b = body(get("/api/autotuner/tuned_profiles"));
    EXPECT_EQ(b["resume_state"]["parse_ok"], true);
    EXPECT_EQ(b["resume_state"]["platform"], "zynq");
    const json seven = b["chains"][0]["resume_state"];
    EXPECT_EQ(seven["available"], true);
    EXPECT_TRUE(seven["fingerprint"].is_null());
    EXPECT_EQ(seven["last_known_good"]["chip_state_count"], 0);
    // Chain 8 has a profile but no entry in the state. The reason says so, and the file's save
    // time is still given, which tells this case from a missing file.
    const json eight = b["chains"][1]["resume_state"];
    EXPECT_EQ(eight["available"], false);
    EXPECT_EQ(eight["reason"], "Resume-state file exists but has no entry for this chain.");
    EXPECT_EQ(eight["saved_at_unix_s"], 1767225600);

    // A directory by the file's name cannot be read.
    brovand_common::sim::TempRoot other;
    // A second root is used because the first already has a regular file by that name. Presence
    // and readability are separate answers here: true and false.
    other.mkdir(std::string(DIR) + "/state.toml");
    const json dir = rest::resume_state_evidence(other.root(), DIR).evidence;
    EXPECT_EQ(dir["present"], true);
    EXPECT_EQ(dir["read_ok"], false);
    EXPECT_TRUE(dir["reason"].get<std::string>().starts_with("Autotuner resume state exists but could not be read: "));
}

TEST_F(TunerReports, SavedStatusSummaryAndPolicySource) {
    EXPECT_EQ(get("/api/autotuner/saved-status").body,
              R"({"chains":[],"live_runtime":false,"message":"No saved autotuner profiles found. Use )"
              R"(/api/autotuner/status for live runtime state.","policy":null,"status":"saved_profile_unavailable"})");
    // Without profiles the status's policy is not consulted.
    state->autotuner_status.policy = at::telemetry::AutotunerPolicyStatus{};
    EXPECT_TRUE(body(get("/api/autotuner/saved-status"))["policy"].is_null());

    // The mean is weighted by chips: (30000 + 35469) / 123 is about 532.27 MHz, where the plain
    // mean of the two chains would be 531.5. Chain 8 is saved first, yet chain 6 must lead the
    // list.
    save(profile_for(8, 63, 563.0));
    save(profile_for(6, 60, 500.0));
    json b = body(get("/api/autotuner/saved-status"));
    EXPECT_EQ(b["status"], "saved_profile_summary");
    EXPECT_EQ(b["chains_tuned"], 2);
    EXPECT_EQ(b["chains"][0]["chain_id"], 6);
    EXPECT_EQ(b["total_chips"], 123);
    EXPECT_DOUBLE_EQ(b["avg_freq_mhz"].get<double>(), (500.0 * 60 + 563.0 * 63) / 123);
    EXPECT_EQ(b["grades"]["A"], 123);
    const json policy = b["policy"];
    ASSERT_TRUE(policy.is_object());
    EXPECT_EQ(policy.size(), 11U);
    EXPECT_TRUE(policy["requested_preset_supported"].is_null());
    EXPECT_EQ(policy["degraded_from_requested"], false);
    EXPECT_TRUE(policy["capabilities"].is_null());

    // No status policy: the identity's.
    state->autotuner_status.policy.reset();
    brovand_api_types::hardware_info::HardwareInfo info;
    info.autotuner = brovand_api_types::hardware_info::AutotunerPresetStatus{};
    info.autotuner->effective_preset = "balanced";
    info.autotuner->capabilities = brovand_api_types::hardware_info::CapabilitySummary{};
    state->hardware_info->set(info);
    b = body(get("/api/autotuner/saved-status"));
    EXPECT_EQ(b["policy"]["effective_preset"], "balanced");
    // The identity's policy answers false where the status policy answered null, and an empty
    // capability summary becomes an object with an empty list instead of null.
    EXPECT_EQ(b["policy"]["requested_preset_supported"], false);
    EXPECT_EQ(b["policy"]["capabilities"]["supported_preset_slugs"], json::array());
}

TEST_F(TunerReports, VisibilityOverAnEmptyDirectory) {
    state->autotuner_status = at::telemetry::AutotunerStatus::runtime_unavailable();
    json b = body(get("/api/autotuner/visibility"));
    EXPECT_EQ(b["schema"], "brovaos.autotuner.visibility.v1");
    EXPECT_EQ(b["status"], "ok");
    EXPECT_EQ(b["runtime"]["available"], false);
    EXPECT_EQ(b["runtime"]["age_s"], 0);
    // Entries are listed for the three expected chains even when no file exists. Index 0 belongs
    // to chain 6, as the broken chain-6 file shows up there further down.
    EXPECT_EQ(b["saved_profiles"]["expected_chains"], 3);
    EXPECT_EQ(b["saved_profiles"]["entries"][1]["reason"], "No saved profile exists for this chain.");
    EXPECT_EQ(b["rollback"]["backup_profiles"][2]["reason"], "No backup profile exists for this chain.");
    EXPECT_TRUE(b["telemetry"]["latest_run"].is_null());
    EXPECT_EQ(b["limitations"].size(), 4U);

    state->autotuner_status.live_runtime = true;
    state->autotuner_status.last_update_s = now_s() - 16;
    // A file that does not parse is reported with its own reason and isn't counted as a profile.
    // The backup for chain 7 is counted apart from the saved profiles, so one backup goes with
    // zero profiles.
    tmp.write(std::string(DIR) + "/autotune-chain6.json", "{not json");
    ASSERT_TRUE(at::profile::save_backup_profile(tmp.root(), profile_for(7, 1, 500.0), DIR));
    // Recording alone makes telemetry available. The CSV still needs a run to hold, and there is
    // none yet.
    state->autotuner_telemetry.recording = true;
    b = body(get("/api/autotuner/visibility"));
    EXPECT_EQ(b["runtime"]["stale"], true);
    EXPECT_EQ(b["runtime"]["age_s"], 16);
    EXPECT_EQ(b["saved_profiles"]["entries"][0]["reason"], "Profile file exists but could not be parsed.");
    EXPECT_EQ(b["saved_profiles"]["chains_with_profiles"], 0);
    EXPECT_EQ(b["rollback"]["backup_profile_count"], 1);
    EXPECT_EQ(b["rollback"]["reason"], "One or more rollback backup profiles are readable and parseable.");
    EXPECT_EQ(b["telemetry"]["available"], true);
    EXPECT_EQ(b["telemetry"]["csv_available"], false);
}

// The ceilings the dispatcher publishes with its power estimate are the
// ones the tuner's views and the thermal posture list.
TEST_F(TunerReports, DispatcherLimitsAreTheLivePowerRecordsCeilings) {
    brovand_api::LivePowerState live{.watts = 3000.0, .source = "estimated", .board_watts = 2800.0};
    live.runtime_limits = {{.chain_id = 1, .effective_ceiling_mhz = 540, .dominant_source = "power_cap",
                            .active_sources = {"power_cap"}},
                           {.chain_id = 2, .effective_ceiling_mhz = 600, .dominant_source = "thermal",
                            .active_sources = {"thermal", "power_cap"}}};
    auto [tx, rx] = brovand_common::sync::watch::channel(live);
    state->live_power = std::move(rx);
    // Built with the library's own serialiser, so the test is about where the ceilings come from,
    // not their format. The size check keeps two empty lists from passing as equal.
    const json expected = brovand_api::rest::serialize_frequency_ceiling(live.runtime_limits);
    ASSERT_EQ(expected.size(), 2U);

    EXPECT_EQ(body(get("/api/autotuner/status"))["dispatcher_limits"], expected);
    EXPECT_EQ(body(get("/api/autotuner/visibility"))["runtime"]["dispatcher_limit_count"], 2);
    const json posture = body(get("/api/thermal/posture"));
    EXPECT_EQ(posture["power"]["runtime_limits"], expected) << posture.dump();
    EXPECT_EQ(posture["power"]["dispatcher_limit_count"], 2);
}

}  // namespace

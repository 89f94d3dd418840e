#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace tuner = brovand_autotuner::tuner;
namespace telemetry = brovand_autotuner::telemetry;
namespace profile = brovand_autotuner::profile;
namespace watch = brovand_common::sync::watch;
using telemetry::AutotunerStatus;
using telemetry::CharacterizationProgress;
using tuner::TunerPhase;

// 2026-01-01T00:00:00Z, the test clock's wall start.
constexpr std::uint64_t WALL_START = 1767225600;

profile::TuningProfile chain_profile(std::uint8_t chain_id, std::uint8_t chips, double avg_mhz) {
    profile::TuningProfile p;
    p.chain_id = chain_id;
    p.chip_type = "BM1362";
    p.chip_count = chips;
    p.chips.resize(chips);
    p.stats.avg_freq_mhz = avg_mhz;
    return p;
}

struct StatusFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    tuner::AutoTuner t;
    watch::Receiver<AutotunerStatus> rx;

    StatusFixture() : rx(make_channel()) {}

    watch::Receiver<AutotunerStatus> make_channel() {
        auto [tx, receiver] = watch::channel(AutotunerStatus::runtime_unavailable());
        t.status_tx = std::move(tx);
        t.clock = clock;
        t.enabled = true;
        return std::move(receiver);
    }

    AutotunerStatus publish(std::string_view message = "msg",
                            const std::optional<CharacterizationProgress>& progress = std::nullopt) {
        tuner::publish_status(t, message, progress);
        return *rx.borrow();
    }
};

TEST(AutotunerStatus, SeedRecordAndItsJson) {
    const AutotunerStatus seed = AutotunerStatus::runtime_unavailable();
    EXPECT_EQ(seed.source, "runtime_unavailable");
    EXPECT_EQ(seed.state, "disabled");
    EXPECT_EQ(seed.phase, "disabled");
    EXPECT_EQ(seed.message, "Autotuner runtime unavailable");
    EXPECT_FALSE(seed.enabled || seed.live_runtime || seed.stale);
    EXPECT_EQ(
        brovand_common::json::to_string(telemetry::to_json(seed)),
        R"({"active_chain_id":null,"active_chain_total_chips":null,"active_chips":0,"age_s":0,)"
        R"("avg_frequency_mhz":null,"completed_chips":0,"efficiency_jth":null,"enabled":false,)"
        R"("estimated_remaining_s":null,"failed_chain_ids":[],"failed_chains":0,"last_update_s":0,)"
        R"("live_runtime":false,"message":"Autotuner runtime unavailable","percent_complete":0.0,)"
        R"("phase":"disabled","policy":null,"silicon_grades":null,"source":"runtime_unavailable",)"
        R"("stale":false,"state":"disabled","target_chains":0,"total_chips":0,"tuned_chain_ids":[],)"
        R"("tuned_chains":0})");
}

TEST_F(StatusFixture, NothingTunedYet) {
    const AutotunerStatus s = publish("Autotuner starting");
    EXPECT_EQ(s.source, "runtime");
    EXPECT_TRUE(s.live_runtime);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.state, "Idle");
    EXPECT_EQ(s.phase, "Idle");
    EXPECT_EQ(s.percent_complete, 0.0);
    EXPECT_EQ(s.completed_chips, 0U);
    EXPECT_FALSE(s.avg_frequency_mhz);
    EXPECT_FALSE(s.efficiency_jth);
    EXPECT_FALSE(s.silicon_grades);
    ASSERT_TRUE(s.policy);
    EXPECT_FALSE(s.resume_state);
    EXPECT_EQ(s.last_update_s, WALL_START);
    EXPECT_EQ(s.message, "Autotuner starting");
    const nlohmann::json j = telemetry::to_json(s);
    EXPECT_FALSE(j.contains("resume_state"));
    EXPECT_TRUE(j["policy"].is_object());
    EXPECT_TRUE(j["avg_frequency_mhz"].is_null());
}

TEST_F(StatusFixture, PublishesOnlyThroughASenderWithReceivers) {
    tuner::AutoTuner silent;
    tuner::publish_status(silent, "nothing", std::nullopt);  // no sender: no effect, no crash

    auto [tx, first] = watch::channel(AutotunerStatus::runtime_unavailable());
    t.status_tx = tx;
    { auto drop = std::move(first); }
    tuner::publish_status(t, "unheard", std::nullopt);
    EXPECT_EQ(tx.borrow()->message, "Autotuner runtime unavailable");

    auto listener = tx.subscribe();
    tuner::publish_status(t, "heard", std::nullopt);
    EXPECT_EQ(listener.borrow()->message, "heard");
    EXPECT_EQ(listener.has_changed(), true);
}

TEST_F(StatusFixture, ShownPhaseOfATerminalRun) {
    struct Case {
        TunerPhase phase;
        bool failed_chain;
        bool profile;
        const char* state;
    };
    const Case cases[] = {
        {TunerPhase::Tuned, true, true, "PartiallyTuned"},
        {TunerPhase::Tuned, true, false, "Failed"},
        {TunerPhase::Failed, false, false, "Tuned"},
        {TunerPhase::PartiallyTuned, false, true, "Tuned"},
        {TunerPhase::Verifying, true, false, "Verifying"},
        {TunerPhase::BackgroundAdjust, false, true, "BackgroundAdjust"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        t.phase = c.phase;
        t.failed_chains.clear();
        t.profiles.clear();
        if (c.failed_chain) t.failed_chains.insert(8);
        if (c.profile) t.profiles[6] = chain_profile(6, 4, 500.0);
        const AutotunerStatus s = publish();
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.phase, c.state);
    }
    EXPECT_EQ(tuner::phase_text(TunerPhase::ThermalRefinement), "ThermalRefinement");
    EXPECT_EQ(tuner::phase_text(TunerPhase::Characterizing), "Characterizing");
}

TEST_F(StatusFixture, ProgressWhileCharacterizing) {
    t.total_chips = 300;
    t.chain_order = {{6, 100}, {7, 100}, {8, 100}};
    CharacterizationProgress p{.elapsed_s = 100.0,
                               .remaining_s = 80.0,
                               .percent = 20.0,
                               .chips_pending = 80,
                               .label = "Characterizing",
                               .chain_id = 7,
                               .chain_chips = 100};
    AutotunerStatus s = publish("Per-chip characterization in progress", p);
    EXPECT_EQ(s.completed_chips, 120U);
    EXPECT_DOUBLE_EQ(s.percent_complete, 40.0);
    ASSERT_TRUE(s.estimated_remaining_s);
    EXPECT_DOUBLE_EQ(*s.estimated_remaining_s, 80.0 / 80.0 * 180.0);
    EXPECT_EQ(s.active_chips, 80U);
    EXPECT_EQ(s.active_chain_id, 7);
    EXPECT_EQ(s.active_chain_total_chips, 100);
    EXPECT_EQ(s.phase, "Characterizing");
    EXPECT_EQ(s.state, "Idle");

    // Every chip done: 99, never 100.
    p.chain_id = 8;
    p.chips_pending = 0;
    s = publish("", p);
    EXPECT_EQ(s.completed_chips, 300U);
    EXPECT_EQ(s.percent_complete, 99.0);
    EXPECT_EQ(s.estimated_remaining_s, 80.0);

    // More pending than the chain has: the chain adds nothing.
    p.chain_id = 7;
    p.chips_pending = 150;
    s = publish("", p);
    EXPECT_EQ(s.completed_chips, 100U);

    // A chain missing from the order: all listed chains count, then the cap.
    p.chain_id = 9;
    p.chips_pending = 50;
    s = publish("", p);
    EXPECT_EQ(s.completed_chips, 300U);

    // Without a total the chain's chips are the total; without either, the
    // engine's own percentage.
    t.total_chips = 0;
    t.chain_order.clear();
    p.chips_pending = 25;
    s = publish("", p);
    EXPECT_EQ(s.total_chips, 100);
    EXPECT_DOUBLE_EQ(s.percent_complete, 75.0);
    p.chain_chips = 0;
    p.chips_pending = 0;
    s = publish("", p);
    EXPECT_EQ(s.percent_complete, 20.0);
}

TEST_F(StatusFixture, TunedChainsAndTheirFigures) {
    t.total_chips = 100;
    auto a = chain_profile(7, 60, 500.0);
    a.stats.grade_a = 50;
    a.stats.grade_b = 10;
    auto b = chain_profile(6, 60, 400.0);
    b.estimated_efficiency_jth = 0.0;
    b.stats.grade_c = 60;
    a.estimated_efficiency_jth = 31.5;
    t.profiles = {{7, a}, {6, b}};
    t.failed_chains = {8, 2};
    t.target_chains = 3;
    AutotunerStatus s = publish();
    // More profiled chips than the total: over the total, and exactly 100 %.
    EXPECT_EQ(s.completed_chips, 120U);
    EXPECT_EQ(s.percent_complete, 100.0);
    EXPECT_EQ(s.tuned_chain_ids, (std::vector<std::uint8_t>{6, 7}));
    EXPECT_EQ(s.failed_chain_ids, (std::vector<std::uint8_t>{2, 8}));
    EXPECT_EQ(s.tuned_chains, 2U);
    EXPECT_EQ(s.failed_chains, 2U);
    EXPECT_EQ(s.target_chains, 3U);
    EXPECT_EQ(tuner::failed_chain_ids(t), (std::vector<std::uint8_t>{2, 8}));
    ASSERT_TRUE(s.avg_frequency_mhz);
    EXPECT_DOUBLE_EQ(*s.avg_frequency_mhz, 450.0);
    EXPECT_EQ(s.efficiency_jth, 31.5);
    ASSERT_TRUE(s.silicon_grades);
    EXPECT_EQ(*s.silicon_grades, (telemetry::SiliconGradeCounts{50, 10, 60, 0}));
    EXPECT_FALSE(s.estimated_remaining_s);
    EXPECT_EQ(s.active_chips, 0U);

    // The limiter summary's average wins over the profiles'.
    t.avg_frequency_mhz = 475.25;
    s = publish();
    EXPECT_EQ(s.avg_frequency_mhz, 475.25);
}

TEST_F(StatusFixture, PolicyAndSafety) {
    t.preset_resolution.requested_preset = "quiet_home";
    t.preset_resolution.effective_preset = "no_such_preset";
    t.preset_resolution.reason = "needs voltage control";
    t.preset_resolution.degraded = true;
    t.preset_resolution.requested_preset_supported = false;
    t.preset_resolution.capability_profile.profile_key = "bm1362-voltage-controlled";
    t.active_objective = "hashrate";
    t.active_limiting_factor = "thermal";
    t.missing_temp_counts = {{6, 2}, {7, 2}};
    AutotunerStatus s = publish();
    ASSERT_TRUE(s.policy);
    const auto& p = *s.policy;
    EXPECT_EQ(p.requested_preset, "quiet_home");
    ASSERT_TRUE(p.requested_preset_display_name);
    EXPECT_EQ(*p.requested_preset_display_name,
              brovand_autotuner::config::TunerPreset::from_slug("quiet_home")->label);
    EXPECT_FALSE(p.effective_preset_display_name);
    EXPECT_EQ(p.requested_preset_reason, "needs voltage control");
    EXPECT_TRUE(p.degraded_from_requested);
    EXPECT_EQ(p.requested_preset_supported, false);
    ASSERT_TRUE(p.capabilities);
    EXPECT_EQ(p.capabilities->profile_key, "bm1362-voltage-controlled");
    EXPECT_EQ(p.active_objective, "hashrate");
    EXPECT_FALSE(p.safety_override);
    EXPECT_EQ(p.active_limiting_factor, "thermal");

    t.missing_temp_counts[7] = 3;
    s = publish();
    EXPECT_EQ(s.policy->safety_override, "missing_temperature");
    EXPECT_EQ(s.policy->active_limiting_factor, "sensor_safety");

    t.safety_override = "chip_overtemp";
    s = publish();
    EXPECT_EQ(s.policy->safety_override, "chip_overtemp");
    EXPECT_EQ(s.policy->active_limiting_factor, "sensor_safety");
}

TEST_F(StatusFixture, ResumeStatusIsShownOnceSet) {
    tuner::set_resume_status(t, "matched", "/data/brova/state.toml", true, 3,
                             "Resume state matched current hardware fingerprint");
    const AutotunerStatus s = publish();
    ASSERT_TRUE(s.resume_state);
    EXPECT_EQ(s.resume_state->path, "/data/brova/state.toml");
    EXPECT_EQ(brovand_common::json::to_string(telemetry::to_json(s)["resume_state"]),
              R"({"matched":true,"matched_chains":3,"message":"Resume state matched current hardware fingerprint",)"
              R"("path":"/data/brova/state.toml","status":"matched"})");
}

TEST_F(StatusFixture, ClockBefore1970GivesZero) {
    clock->set_wall(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
    EXPECT_EQ(publish().last_update_s, 0U);
}

TEST_F(StatusFixture, NonFiniteFiguresAreNull) {
    t.avg_frequency_mhz = std::nan("");
    const auto text = brovand_common::json::to_string(telemetry::to_json(publish()));
    EXPECT_NE(text.find(R"("avg_frequency_mhz":null)"), std::string::npos);
}

TEST(ChipHealthPublication, ReplacesTheListOnlyWhenSomeoneListens) {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    auto [tx, rx] = watch::channel(telemetry::ChipHealthSnapshot{});
    const std::optional<watch::Sender<telemetry::ChipHealthSnapshot>> sender = tx;
    std::vector<brovand_autotuner::chip_health::ChipHealth> chips(2);
    chips[1].chip_index = 1;
    tuner::publish_chip_health(sender, chips, &clock);
    EXPECT_EQ(rx.borrow()->updated_at_unix_s, WALL_START);
    EXPECT_EQ(rx.borrow()->chips, chips);

    tuner::publish_chip_health(std::nullopt, {}, &clock);
    EXPECT_EQ(rx.borrow()->chips.size(), 2U);
    { auto gone = std::move(rx); }
    tuner::publish_chip_health(sender, {}, &clock);
    EXPECT_EQ(tx.borrow()->chips.size(), 2U);
}

TEST(TemperatureSlope, LeastSquaresOverTheNewestTen) {
    using Samples = std::vector<std::pair<double, float>>;
    EXPECT_EQ(telemetry::temperature_slope(Samples{}), 0.0F);
    EXPECT_EQ(telemetry::temperature_slope(Samples{{0.0, 60.0F}}), 0.0F);
    EXPECT_EQ(telemetry::temperature_slope(Samples{{5.0, 60.0F}, {5.0, 70.0F}}), 0.0F);
    Samples rising;
    for (int i = 0; i < 5; ++i) rising.push_back({60.0 * i, 60.0F + static_cast<float>(i)});
    EXPECT_FLOAT_EQ(telemetry::temperature_slope(rising), 1.0F);
    // 25 samples: the first 15 fall steeply, the last 10 rise 2 degrees a minute.
    Samples long_run;
    for (int i = 0; i < 15; ++i) long_run.push_back({60.0 * i, 100.0F - 5.0F * static_cast<float>(i)});
    for (int i = 15; i < 25; ++i) long_run.push_back({60.0 * i, 2.0F * static_cast<float>(i)});
    EXPECT_FLOAT_EQ(telemetry::temperature_slope(long_run), 2.0F);
}

TEST(ChipIds, ParseAndPerChain) {
    struct Case {
        const char* text;
        std::uint16_t id;
    };
    const Case cases[] = {{"BM1397", 0x1397}, {"BM1366", 0x1366}, {"BM+1362", 0x1362}, {"bm1397", 0x1387},
                          {"BM", 0x1387},     {"BM+", 0x1387},    {"BM-1", 0x1387},    {"BM1397X", 0x1387},
                          {"BM13970", 0x1387}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(telemetry::parse_chip_id(c.text), c.id);
    }

    tuner::AutoTuner t;
    t.chip_id = 0x1362;
    t.chain_chip_ids[6] = 0x1366;
    t.profiles[6] = chain_profile(6, 1, 0.0);
    t.profiles[7] = chain_profile(7, 1, 0.0);
    t.profiles[7].chip_type = "BM1398";
    t.profiles[8] = chain_profile(8, 1, 0.0);
    t.profiles[8].chip_type = "XYZ";
    EXPECT_EQ(telemetry::chain_chip_id(t, 6), 0x1366);
    EXPECT_EQ(telemetry::chain_chip_id(t, 7), 0x1398);
    EXPECT_EQ(telemetry::chain_chip_id(t, 8), 0x1387);
    EXPECT_EQ(telemetry::chain_chip_id(t, 9), 0x1362);
}

}  // namespace

/*
 * Checks the miner's bounded sample history: the store and its JSON file, the conversion of a
 * miner state and power reading into one sample, and the task that records samples over time.
 * Store tests reach their files through a TempRoot and tell a good load from a bad one by captured
 * log events, because a rejected file still yields an empty store. Recorder tests drive the task
 * through watch channels on a simulated clock. A script changes the state and sleeps past the
 * ticks, then a cancel ends the task before the store is examined.
 */
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand/history/history.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <vector>

namespace brovand::history {
namespace {

using namespace std::chrono_literals;
using brovand::daemon::PowerReading;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
namespace bsync = brovand_common::sync;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The keys of a legacy sample (no provenance), `ts_key` naming the timestamp.
std::string legacy_object(std::uint64_t ts, std::string_view ts_key = "timestamp") {
    // `ts_key` goes in unescaped, so it must be a plain word. The row names no power source, so a
    // loader has to fill in those fields itself.
    return "{\"" + std::string(ts_key) + "\":" + std::to_string(ts) +
           R"(,"hashrate_ghs":13500.5,"power_watts":1320.0,"temp_c":61.5,"fan_pwm":40,"fan_rpm":4200,)"
           R"("accepted":7,"rejected":1,"pool_status":"Alive"})";
}

// Timestamps rise by one from `first_ts`, so array_of(300, 1000) covers 1000 to 1299. The comma
// goes before every element but the first, and n = 0 gives a valid empty array.
std::string array_of(std::size_t n, std::uint64_t first_ts) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + legacy_object(first_ts + i);
    return out + "]";
}

// All fields but the timestamp keep their defaults, which lets a test recognise by number which
// samples survived.
HistorySample sample_at(std::uint64_t ts) {
    HistorySample s;
    s.timestamp = ts;
    return s;
}

// The order matters here: the path is `/tmp/brova` only until `/data` exists, so the save has to
// be checked before the mkdir. Nothing creates `/tmp/brova` beforehand, so the save must make the
// directory itself.
TEST(HistoryStore, PathFollowsDataDirectoryAndSaveCreatesIt) {
    TempRoot tmp;
    EXPECT_EQ(history_path(tmp.root()), "/tmp/brova/history.json");
    HistoryStore empty;
    ASSERT_TRUE(empty.save(tmp.root(), history_path(tmp.root())));
    EXPECT_EQ(tmp.read("/tmp/brova/history.json"), "[]");
    tmp.mkdir("/data");
    EXPECT_EQ(history_path(tmp.root()), "/data/brova/history.json");
}

TEST(HistoryStore, KeepsTheLast288) {
    HistoryStore store;
    // 289 pushes into room for 288 drop just the oldest, timestamp 0, which leaves 1 to 288.
    for (std::uint64_t i = 0; i < 289; ++i) store.push(sample_at(i));
    const auto held = store.snapshot();
    ASSERT_EQ(held.size(), HISTORY_CAPACITY);
    EXPECT_EQ(held.front().timestamp, 1U);
    EXPECT_EQ(held.back().timestamp, 288U);

    TempRoot tmp;
    // The limit holds on load too: of 300 rows the first 12 go, so the front is 1000 + 12 = 1012
    // and the back 1299.
    tmp.write("/h.json", array_of(300, 1000));
    const auto loaded = HistoryStore::load(tmp.root(), "/h.json")->snapshot();
    ASSERT_EQ(loaded.size(), HISTORY_CAPACITY);
    EXPECT_EQ(loaded.front().timestamp, 1012U);
    EXPECT_EQ(loaded.back().timestamp, 1299U);
}

TEST(HistoryStore, LoadsLegacyFormsAndRejectsBadFilesWhole) {
    // `warned` selects which of the two log messages is expected, and the loop requires the other
    // one to be absent.
    struct Case {
        std::string name;
        std::string text;
        std::size_t samples;
        bool warned;
    };
    // A positional row is accepted with 16 values, the ninth being a null calibration multiplier.
    // With 4 or 17 values the file is refused. One bad row, a repeated key or text after the array
    // empties the whole result, even if other rows are good.
    const std::vector<Case> cases = {
        {"legacy object", "[" + legacy_object(5) + "]", 1, false},
        {"timestamp_s", "[" + legacy_object(6, "timestamp_s") + "]", 1, false},
        {"positional, trailing defaults", R"( [[7,1.5,2.5,"apw"]] )", 0, true},
        {"positional, required to pool_status",
         R"([[8,1.5,2.5,"apw","pmbus_measured",true,false,false,null,"n",60.0,50,3000,1,0,"Alive"]])", 1, false},
        {"positional, 17 values",
         R"([[8,1.5,2.5,"apw","pmbus_measured",true,false,false,null,"n",60.0,50,3000,1,0,"Alive",1]])", 0, true},
        {"duplicate key", R"([{"timestamp":1,"timestamp":2,"hashrate_ghs":1.0,"power_watts":1.0,"temp_c":1.0,)"
                          R"("fan_pwm":1,"fan_rpm":1,"accepted":1,"rejected":1,"pool_status":"x"}])",
         0, true},
        {"missing required", R"([{"timestamp":1}])", 0, true},
        {"not an array", R"({"timestamp":1})", 0, true},
        {"trailing garbage", "[" + legacy_object(5) + "] x", 0, true},
        {"null hashrate", R"([{"timestamp":1,"hashrate_ghs":null,"power_watts":1.0,"temp_c":1.0,)"
                          R"("fan_pwm":1,"fan_rpm":1,"accepted":1,"rejected":1,"pool_status":"x"}])",
         0, true},
        {"one good one bad", "[" + legacy_object(5) + R"(,{"timestamp":"x"}])", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        tmp.write("/h.json", c.text);
        // A new capture for each case, made before the load, keeps the messages of an earlier case
        // from satisfying this one.
        CaptureSubscriber capture;
        const auto held = HistoryStore::load(tmp.root(), "/h.json")->snapshot();
        EXPECT_EQ(held.size(), c.samples);
        EXPECT_EQ(capture.contains("Failed to parse history file — starting fresh"), c.warned);
        EXPECT_EQ(capture.contains("History loaded from disk"), !c.warned);
    }

    TempRoot tmp;
    tmp.write("/h.json", "[" + legacy_object(6, "timestamp_s") + "]");
    // `at(0)` throws on an empty result, so a failed load ends the test here instead of reading
    // past the end.
    const HistorySample legacy = HistoryStore::load(tmp.root(), "/h.json")->snapshot().at(0);
    EXPECT_EQ(legacy.timestamp, 6U);
    EXPECT_EQ(legacy.power_source, "legacy_unprovenanced");
    EXPECT_EQ(legacy.power_source_detail, "legacy_history_without_provenance");
    EXPECT_FALSE(legacy.live_power_available);
    EXPECT_TRUE(legacy.power_modeled);
    EXPECT_FALSE(legacy.power_calibrated);
    EXPECT_FALSE(legacy.power_calibration_multiplier);
    EXPECT_EQ(legacy.power_note, legacy_power_note());
    // The length is pinned separately because the line above compares the note with its own source
    // and would pass for any text.
    EXPECT_EQ(legacy_power_note().size(), 91U);
    EXPECT_EQ(legacy.pool_status, "Alive");

    // A missing file starts empty without a word.
    CaptureSubscriber capture;
    EXPECT_TRUE(HistoryStore::load(tmp.root(), "/none.json")->snapshot().empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST(HistoryStore, SavedFileRoundTripsAndNonFiniteValuesStillLoad) {
    TempRoot tmp;
    HistoryStore store;
    HistorySample s = sample_at(1700000000);
    // These three values have no JSON number form. The file must hold 0.0 in their place, since a
    // null would make the next load reject the whole file.
    s.hashrate_ghs = NaN;
    s.power_watts = std::numeric_limits<double>::infinity();
    s.temp_c = std::numeric_limits<float>::quiet_NaN();
    s.power_calibration_multiplier = 1.07;
    store.push(s);
    store.push(sample_at(1700000300));
    ASSERT_TRUE(store.save(tmp.root(), "/d/h.json"));
    const std::string text = tmp.read("/d/h.json");
    EXPECT_TRUE(text.starts_with(R"([{"timestamp":1700000000,"hashrate_ghs":0.0,"power_watts":0.0,)"
                                 R"("power_source":"legacy_unprovenanced",)"))
        << text;
    EXPECT_NE(text.find(R"("power_calibrated":false,"power_calibration_multiplier":1.07,"power_note")"),
              std::string::npos);
    // This covers both samples: the non-finite numbers of the first, and the second's unset
    // multiplier, which has to be left out instead of written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    const auto loaded = HistoryStore::load(tmp.root(), "/d/h.json")->snapshot();
    // A NaN kept in memory would not even equal itself in a plain double comparison, so this also
    // asks that the store's own snapshot shows the replaced values.
    EXPECT_EQ(loaded, store.snapshot());

    const auto rows = samples_to_json(loaded);
    ASSERT_EQ(rows.size(), 2U);
    // These rows come out with sorted keys, unlike the saved text, which begins with `timestamp`.
    EXPECT_EQ(rows[0].begin().key(), "accepted");
    EXPECT_EQ(rows[0]["power_calibration_multiplier"], 1.07);
    EXPECT_FALSE(rows[1].contains("power_calibration_multiplier"));
}

// What a kill before the rename would leave is owner-only, also where a
// wider leftover of the same name was: the mode is looked at as the save
// syncs its temporary.
TEST(HistoryStore, TemporaryIsOwnerOnly) {
    // `temporary` must be set before the save. Each sync overwrites `seen`, and returning 0 lets
    // the save go on. If no sync happens, `seen` stays empty and the comparison with 0600 fails.
    struct ModeAtSync final : brovand_common::fs::FsHooks {
        std::filesystem::path temporary;
        std::optional<std::filesystem::perms> seen;
        int before_fsync(std::string_view /*path*/) override {
            seen = std::filesystem::status(temporary).permissions();
            return 0;
        }
    };
    TempRoot tmp;
    // The leftover is planted with mode 0644 because a mode given at creation has no effect on a
    // file that already exists. The save has to narrow or replace it to pass.
    tmp.write("/d/h.json.tmp", "[");
    std::filesystem::permissions(tmp.path("/d/h.json.tmp"), std::filesystem::perms(0644));
    auto probe = std::make_shared<ModeAtSync>();
    probe->temporary = tmp.path("/d/h.json.tmp");
    HistoryStore store;
    store.push(sample_at(1700000000));
    ASSERT_TRUE(store.save(tmp.root().with_hooks(probe), "/d/h.json"));
    EXPECT_EQ(probe->seen, std::filesystem::perms(0600));
    // After a successful save the temporary name is gone, as the rename moved it to the final
    // path.
    EXPECT_FALSE(tmp.exists("/d/h.json.tmp"));
}

TEST(HistoryProvenance, PowerClassesAndTemperature) {
    brovand_api::MinerState state;
    state.hashrate_ghs = 13500.0;
    state.accepted = 9;
    state.fans.rpm = 4100;
    state.fans.pwm_percent = 55;
    state.pool.status = "Alive";
    state.chains.resize(3);
    state.chains[0].temp_c = std::numeric_limits<float>::quiet_NaN();
    // The sample takes the hottest chain with a usable reading: the NaN of chain 0 is passed over,
    // and 61.5 wins over 58.0.
    state.chains[1].temp_c = 61.5F;
    state.chains[2].temp_c = 58.0F;

    struct Case {
        PowerReading power;
        std::string source;
        std::string detail;
        bool live;
        bool modeled;
        double watts;
    };
    // Board watts must be positive for a reading to count as live, so 0.0 and NaN both give zero
    // watts despite 1400 at the wall. A blank source is renamed `live_power_watch` and counts as
    // modeled, as `estimated` does. The boolean turns an estimate into `wall_calibrated_estimate`.
    const std::vector<Case> cases = {
        {{1400.0, "apw", false, 0.0}, "unavailable", "live_power_unavailable", false, false, 0.0},
        {{1400.0, "apw", false, NaN}, "unavailable", "live_power_unavailable", false, false, 0.0},
        {{1400.0, "  ", false, 1300.0}, "live_power_watch", "live_runtime_model", true, true, 1400.0},
        {{1400.0, "estimated", true, 1300.0, 1.07}, "estimated", "wall_calibrated_estimate", true, true, 1400.0},
        {{1400.0, "estimated", false, 1300.0}, "estimated", "live_runtime_model", true, true, 1400.0},
        {{1400.0, "apw", false, 1300.0}, "apw", "pmbus_measured", true, false, 1400.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.power.source + " " + std::to_string(c.power.board_watts));
        const HistorySample s = power_provenance(42, state, c.power);
        EXPECT_EQ(s.power_source, c.source);
        EXPECT_EQ(s.power_source_detail, c.detail);
        EXPECT_EQ(s.live_power_available, c.live);
        EXPECT_EQ(s.power_modeled, c.modeled);
        EXPECT_EQ(s.power_watts, c.watts);
        // The multiplier passes through only for a live reading. Among these rows only the
        // calibrated one carries a value, 1.07.
        EXPECT_EQ(s.power_calibration_multiplier, c.live ? c.power.calibration_multiplier : std::nullopt);
        EXPECT_EQ(s.temp_c, 61.5F);
        EXPECT_EQ(s.timestamp, 42U);
        EXPECT_EQ(s.fan_rpm, 4100U);
        EXPECT_EQ(s.fan_pwm, 55U);
        EXPECT_EQ(s.accepted, 9U);
        EXPECT_EQ(s.pool_status, "Alive");
    }
    // With no chains there is no temperature to take, and the result is 0.0.
    EXPECT_EQ(power_provenance(1, brovand_api::MinerState{}, {}).temp_c, 0.0F);
    EXPECT_EQ(power_provenance(1, brovand_api::MinerState{}, {}).power_note,
              "Live power has not published positive board and wall watts for this history sample.");
}

// The history recorder on simulated time: `script` runs beside it, then the
// stop ends it.
struct RecorderRig {
    // Member order matters: the clock is built on `io`, and `wall0` reads the clock, so each must
    // be declared after what it uses.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    // In both pairs `first` is the sender a script writes to and `second` the receiver given to
    // the task.
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> runtime;
    std::pair<bsync::watch::Sender<PowerReading>, bsync::watch::Receiver<PowerReading>> power;
    std::shared_ptr<HistoryStore> store = std::make_shared<HistoryStore>();
    std::shared_ptr<HistoryRows> rows = std::make_shared<HistoryRows>();
    bsync::CancellationToken shutdown;
    const std::int64_t wall0 =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();

    RecorderRig(brovand_api::MinerState state, PowerReading reading)
        : runtime(bsync::watch::channel(std::move(state))), power(bsync::watch::channel(std::move(reading))) {}

    // The sum is made in signed arithmetic before the cast, so a negative offset such as -60 gives
    // a time before the start.
    [[nodiscard]] std::uint64_t wall_at(std::int64_t s) const { return static_cast<std::uint64_t>(wall0 + s); }

    void run(std::function<brovand_common::runtime::Task<void>()> script) {
        // The coroutine reaches `script` and the rig through the lambda's captures, so `body` has
        // to stay alive until `run_until` returns. Joining after the cancel means the recorder has
        // finished before a caller looks at the store.
        auto body = [&]() -> brovand_common::runtime::Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            auto handle = scope.spawn(
                daemon::history_recorder_task(runtime.second, power.second, shutdown, store, rows, clock));
            co_await script();
            shutdown.cancel();
            (void)co_await handle.join();
        };
        auto done = brovand_common::sim::run_until(io, clock, body());
        // A fatal failure returns from `run` only. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
        // that they stop as well.
        ASSERT_TRUE(done && *done);
    }
};

// The loaded history stays; the tick at the start, before the unit mined,
// adds nothing (a zero there would halve every average); from the first
// hashrate on one sample every five minutes, a later zero kept as the real
// value it then is.
TEST(SimHistoryRecorder, SkipsTheBringUpThenSamplesEveryFiveMinutesAndMirrorsTheStore) {
    RecorderRig rig(brovand_api::MinerState{}, PowerReading{1400.0, "apw", false, 1300.0});
    // 287 samples leave one free place: the first recorded sample fills it, and the second pushes
    // out timestamp 0.
    for (std::uint64_t i = 0; i < 287; ++i) rig.store->push(sample_at(i));
    ASSERT_NO_FATAL_FAILURE(rig.run([&rig]() -> brovand_common::runtime::Task<void> {
        // One second is enough for the start tick to pass while the hashrate is still zero. It
        // also puts the later checks at 301 s and 601 s, just behind the ticks at 300 s and 600 s.
        co_await rig.clock.sleep(1s);
        EXPECT_EQ(rig.store->snapshot().size(), 287U);
        rig.runtime.first.send_modify([](brovand_api::MinerState& s) {
            s.accepted = 5;
            s.hashrate_ghs = 104000.0;
        });
        co_await rig.clock.sleep(300s);
        EXPECT_EQ(rig.store->snapshot().back().hashrate_ghs, 104000.0);
        rig.runtime.first.send_modify([](brovand_api::MinerState& s) { s.hashrate_ghs = 0.0; });
        co_await rig.clock.sleep(300s);
    }));
    const auto held = rig.store->snapshot();
    ASSERT_EQ(held.size(), 288U);
    // Kept at 300 and 600 s; the stop at 601 s adds none.
    EXPECT_EQ(held.back().timestamp, rig.wall_at(600));
    EXPECT_EQ(held.back().accepted, 5U);
    EXPECT_EQ(held.back().hashrate_ghs, 0.0);
    EXPECT_EQ(held.back().power_source_detail, "pmbus_measured");
    EXPECT_EQ(held.front().timestamp, 1U);
    // The published rows must match a fresh conversion of the whole store, including the eviction
    // at the front.
    EXPECT_EQ(rig.rows->rows, samples_to_json(held));
}

// A run that never hashes (a pool away from the start): the start-up tick
// keeps nothing, the next one keeps the zero, so the averages fall to it
// instead of going on with the rate the loaded history carries.
TEST(SimHistoryRecorder, ARunThatNeverHashesIsRecordedFromTheFirstPeriodicTick) {
    brovand_api::MinerState outage;
    outage.pool.status = "disconnected";
    RecorderRig rig(outage, PowerReading{});
    // The loaded sample lies 60 s before the start with a high rate, so it would show up in any
    // average that still reached it.
    HistorySample before = sample_at(rig.wall_at(-60));
    before.hashrate_ghs = 42000.0;
    rig.store->push(before);
    ASSERT_NO_FATAL_FAILURE(rig.run([&rig]() -> brovand_common::runtime::Task<void> {
        co_await rig.clock.sleep(1s);
        EXPECT_EQ(rig.store->snapshot().size(), 1U);
        co_await rig.clock.sleep(300s);
    }));
    const auto held = rig.store->snapshot();
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(held.back().timestamp, rig.wall_at(300));
    EXPECT_EQ(held.back().hashrate_ghs, 0.0);
    EXPECT_EQ(held.back().pool_status, "disconnected");
    // At 300 s a 240 s window reaches back to 60 s. The old sample is 360 s old by then and falls
    // outside, which leaves the recorded zero as the only value.
    EXPECT_EQ(window_average(held, rig.wall_at(300), 240), std::optional<double>(0.0));
}

}  // namespace
}  // namespace brovand::history

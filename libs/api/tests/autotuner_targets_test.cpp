// The autotuner target routes over a temporary root, with a stand-in for the
// running autotuner on the live command channel and the test clock.
#include <brovand_api/routes/autotuner/autotuner_status.hpp>
#include <brovand_api/routes/autotuner/targets.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/profile.hpp>

#include "clocked_state_fixture.hpp"

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace http = brovand_api::http;
namespace sync = brovand_common::sync;
using brovand_api_types::OperatingMode;
using brovand_autotuner::LiveTunerAck;
using brovand_autotuner::LiveTunerAckStatus;
using brovand_autotuner::LiveTunerCommand;
using brovand_autotuner::config::TunerMode;
using brovand_common::runtime::Task;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

// The handlers under test and the fixture helpers share this path below the temporary root. A test
// writes it to set the starting point, then reads it back to see what a request persisted.
constexpr const char* CONFIG = "/data/brovand.toml";

// What the stand-in autotuner does with each target-mode command.
struct Script {
    // None: drops the ack sender unanswered.
    std::optional<LiveTunerAckStatus> status = LiveTunerAckStatus::AppliedLive;
    // Counted on the test clock. The 10 ms default falls well inside the handler's wait for an
    // ack, while the 2500 ms case outlasts it.
    std::chrono::milliseconds delay{10};
};

class ApiTunerTargets : public brovand_api::test::ClockedStateFixture {
protected:
    // An exactly identified S9 is granted `asic-options`.
    ApiTunerTargets() : ClockedStateFixture(OperatingMode::Standard) {
        // Without the grants a request could be refused for a missing capability, which would hide
        // the outcome a test is after.
        brovand_api::test::grant_every_capability(*state);
    }

    // A live channel answered as scripted; the modes it got land in `seen`.
    void start_autotuner(Script script) { start_autotuner(script, scope); }
    void start_autotuner(Script script, brovand_common::runtime::TaskScope& in) {
        auto [tx, rx] = sync::mpsc::channel<LiveTunerCommand>(16);
        state->live_tuner_tx = tx;
        in.spawn(answer(std::move(rx), clock, script, &seen));
    }

    // A loop that takes one command at a time, records its mode, waits, then acks. Receiver, clock
    // and script are taken by value because the coroutine keeps running after `start_autotuner`
    // has returned.
    static Task<void> answer(brovand_autotuner::LiveTunerCommandReceiver rx, std::shared_ptr<TestClock> clock,
                             Script script, std::vector<TunerMode>* seen) {
        for (;;) {
            auto command = co_await rx.recv();
            if (!command) co_return;
            // Target-mode commands are the one kind handled here. Another alternative would make
            // `std::get` throw inside the task.
            auto& change = std::get<LiveTunerCommand::TargetModeCommand>(*command);
            // Recorded before the pause, so a mode shows up in `seen` even when its ack comes too
            // late or not at all.
            seen->push_back(change.mode);
            auto pause = clock->sleep(script.delay);
            co_await std::move(pause);
            // Leaving the iteration destroys `command` and the ack sender inside it. The waiting
            // handler sees that as a closed ack, which it reports as `closed_before_ack`.
            if (!script.status) continue;
            // Deferred and rejected acks carry the same flag and text, so the status field is what
            // tells them apart for the handler.
            const bool applied = *script.status == LiveTunerAckStatus::AppliedLive;
            (void)change.ack.send(LiveTunerAck{change.mode, applied ? "applied" : "later", applied, *script.status});
        }
    }

    http::Response call(Task<http::Response> task) { return run(std::move(task)); }

    // The body is passed on as raw text, so malformed or wrongly typed JSON reaches the handler's
    // own reader.
    http::Response put_active(const std::string& body) {
        http::Request r;
        r.method = http::Method::Put;
        r.path = "/api/autotuner/active";
        r.headers.set("content-type", "application/json");
        r.body = body;
        return call(rest::put_autotuner_active(std::move(r), state));
    }

    // Exceptions are off: a body that is not JSON gives a discarded value, and the test fails on a
    // comparison rather than on a parse error.
    static nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

    // A missing file reads as empty text, so a check for a written key fails cleanly when nothing
    // was persisted.
    std::string config() const { return tmp.exists(CONFIG) ? tmp.read(CONFIG) : std::string(); }

    // Built on the base class's `io`, which exists by then because bases are constructed before
    // members.
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    std::vector<TunerMode> seen;
};

// Starts from a file with known content and compares the whole text after each refusal, so even a
// partial or reformatted write would show.
TEST_F(ApiTunerTargets, PutActiveValidatesBeforeAnythingIsWritten) {
    const std::string before = "[autotuner]\ntarget_watts = 900\n";
    tmp.write(CONFIG, before);
    struct Case {
        std::string body;
        int status;
        std::string message;  // for 400; a prefix of the reader's text otherwise
    };
    // Values sit just past the limits: 1801 and 0 W around [1, 1800], and 4999 mV under 5000. The
    // heater case converts first: 6144 BTU/h divided by about 3.412 is roughly 1800.7 W, shown as
    // 1801. A frequency of 70000 and the miscased `Power_Target` fail earlier, while the body is
    // being read, and so give 422 instead of 400.
    const std::vector<Case> refused = {
        {R"({"mode":"power_target","watts":1801})", 400, "autotuner.tuner_mode power target (1801) must be in [1, 1800]"},
        {R"({"mode":"power_target","watts":0})", 400, "autotuner.tuner_mode power target (0) must be in [1, 1800]"},
        {R"({"mode":"heater","btu_h":6144})", 400,
         "autotuner.tuner_mode heater target (6144 BTU/h ~= 1801W) exceeds 1800W"},
        {R"({"mode":"manual","freq_mhz":500,"voltage_mv":4999})", 400,
         "autotuner.tuner_mode manual voltage_mv (4999) must be in [5000, 20000]"},
        {R"({"mode":"hashrate_target","ths":0})", 400,
         "autotuner.tuner_mode hashrate target (0) must be a positive finite value"},
        {R"({"mode":"manual","freq_mhz":70000,"voltage_mv":13000})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {R"({"mode":"Power_Target","watts":5})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const http::Response r = put_active(c.body);
        EXPECT_EQ(r.status, c.status);
        // A 400 has a fixed JSON body that is compared whole. A 422 is plain text whose tail gives
        // the reader's details, so its opening words are enough.
        if (c.status == 400) {
            EXPECT_EQ(json_of(r), (nlohmann::json{{"message", c.message}, {"status", "error"}}));
        } else {
            EXPECT_TRUE(r.body.starts_with(c.message)) << r.body;
        }
        EXPECT_EQ(config(), before);
    }
    // This body is valid and would pass in standard mode, so the 403 comes from the operating mode
    // alone.
    state->operating_mode->set(OperatingMode::Home);
    const http::Response home = put_active(R"({"mode":"power_target","watts":1200})");
    EXPECT_EQ(home.status, 403);
    EXPECT_EQ(json_of(home)["required_mode"], "standard");
    EXPECT_EQ(config(), before);
    // Nothing refused reached the audit ring.
    EXPECT_EQ(audit_count(), 0u);
}

// The write to the file and the live command are separate outcomes: a request succeeds with 200
// once persisted, and the answer then says how the running autotuner reacted.
TEST_F(ApiTunerTargets, PutActivePersistsThenReportsTheLiveOutcome) {
    struct Case {
        const char* name;
        std::optional<Script> autotuner;  // none: no live channel
        std::string runtime_status;
        std::string applies;
        bool channel;
    };
    // Of the six outcomes, an applied ack alone reports the change as live; the rest promise it
    // for the next cycle or restart. A dropped ack reports the channel as absent although the send
    // went through, while a timeout still reports it as present.
    const std::vector<Case> cases = {
        {"no channel", std::nullopt, "unavailable", "next_autotuner_cycle_or_daemon_restart", false},
        {"applied", Script{LiveTunerAckStatus::AppliedLive}, "applied", "persisted_and_applied_to_live_autotuner", true},
        {"deferred", Script{LiveTunerAckStatus::Deferred}, "deferred", "next_autotuner_cycle_or_daemon_restart", true},
        {"rejected", Script{LiveTunerAckStatus::Rejected}, "rejected", "next_autotuner_cycle_or_daemon_restart", true},
        {"dropped ack", Script{std::nullopt}, "closed_before_ack", "next_autotuner_cycle_or_daemon_restart", false},
        {"silent", Script{LiveTunerAckStatus::AppliedLive, 2500ms}, "ack_timeout",
         "next_autotuner_cycle_or_daemon_restart", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the file makes sure the keys found below come from this case and not from the
        // one before.
        tmp.write(CONFIG, "");
        // Drops the previous case's sender, so a case without a script really has no channel
        // wherever it stands in the table.
        state->live_tuner_tx.reset();
        brovand_common::runtime::TaskScope autotuner(io.get_executor());
        if (c.autotuner) start_autotuner(*c.autotuner, autotuner);
        const auto start = clock->now();
        // The `ths` field does not belong to a power target. It is ignored: the echoed mode holds
        // watts alone and the file gets a zero hashrate target.
        const http::Response r = put_active(R"({"mode":"power_target","watts":1200,"ths":3})");
        // Measured on the test clock. In the silent case the ack is due after 2500 ms, so staying
        // within 2 s shows the handler gave up waiting by itself.
        EXPECT_LE(clock->now() - start, 2s);
        ASSERT_EQ(r.status, 200) << r.body;
        const nlohmann::json body = json_of(r);
        EXPECT_EQ(body["status"], "ok");
        EXPECT_EQ(body["action"], "set_active");
        EXPECT_EQ(body["applies"], c.applies);
        EXPECT_EQ(body["live_command_channel"], c.channel);
        EXPECT_EQ(body["runtime"]["status"], c.runtime_status);
        // The same object is published under two keys, and they must not drift apart.
        EXPECT_EQ(body["runtime"], body["runtime_command"]);
        EXPECT_EQ(body["mode"], (nlohmann::json{{"mode", "power_target"}, {"watts", 1200}}));
        EXPECT_EQ(body["step"], (nlohmann::json{{"mode", body["mode"]}, {"source", "put_autotuner_active"}}));
        // Persisted whatever the live outcome.
        const std::string file = config();
        // The file spells this mode `power`, while the JSON tag is `power_target`. The target not
        // in use is written as zero, so no old hashrate goal stays behind.
        EXPECT_NE(file.find("target_mode = \"power\""), std::string::npos) << file;
        EXPECT_NE(file.find("target_watts = 1200"), std::string::npos) << file;
        EXPECT_NE(file.find("target_hashrate_ths = 0.0"), std::string::npos) << file;
        autotuner.cancel();
        io.poll();
    }
    // One audit entry per accepted request, whatever the live side answered.
    EXPECT_EQ(audit_count(), cases.size());
}

// The sources are added from weakest to strongest within one test: nothing, then saved profiles,
// then a live hashrate. Each new one has to win over those already there, so the order matters.
TEST_F(ApiTunerTargets, DefaultHashrateTargetFromItsThreeSources) {
    start_autotuner(Script{});
    auto post = [this] { return call(rest::set_default_hashrate_target(http::Request{}, state)); };

    // With neither a runtime nor a profile the target is 120 TH/s. The source label is the same as
    // for a saved profile, so the number is what separates the two.
    const nlohmann::json fallback = json_of(post());
    EXPECT_EQ(fallback["step"], (nlohmann::json{{"current", 120.0}, {"desired", 120.0}, {"direction", "hold"},
                                               {"next", 120.0}, {"source", "saved_profile_or_family_default"}}));
    EXPECT_EQ(fallback["action"], "set_default_hashrate_target");

    // One profile per chain, whose estimates are summed and turned from GH/s into TH/s: 40000 +
    // 41000 = 81000 GH/s, or 81.0.
    for (const auto& [chain, ghs] : std::vector<std::pair<std::uint8_t, double>>{{6, 40000.0}, {7, 41000.0}}) {
        brovand_autotuner::profile::TuningProfile p;
        p.chain_id = chain;
        p.chip_type = "BM1387";
        p.tuned_at = "1734567890";
        p.chip_count = 1;
        p.chips.emplace_back();
        p.stats.estimated_hashrate_ghs = ghs;
        ASSERT_TRUE(brovand_autotuner::profile::save_profile(tmp.root(), p, "/data/brova").has_value());
    }
    const nlohmann::json saved = json_of(post());
    EXPECT_EQ(saved["step"]["next"], 81.0);
    EXPECT_EQ(saved["step"]["source"], "saved_profile_or_family_default");

    // 95000 GH/s becomes 95.0 TH/s and takes precedence over the 81.0 still saved on disk.
    brovand_api::MinerState hashing;
    hashing.hashrate_ghs = 95000.0;
    // `tx` stays in scope to the end of the test, so the watch channel still has its sender while
    // the request reads it.
    auto [tx, rx] = sync::watch::channel(hashing);
    state->runtime_rx = rx;
    const nlohmann::json live = json_of(post());
    EXPECT_EQ(live["step"]["next"], 95.0);
    EXPECT_EQ(live["step"]["source"], "live_hashrate");
    EXPECT_EQ(live["mode"], (nlohmann::json{{"mode", "hashrate_target"}, {"ths", 95.0}}));
    const std::string file = config();
    // A hashrate target is stored as `hashrate_target`, in full, unlike the shorter `power` used
    // for a power target.
    EXPECT_NE(file.find("target_mode = \"hashrate_target\""), std::string::npos) << file;
    EXPECT_NE(file.find("target_watts = 0"), std::string::npos) << file;
    EXPECT_NE(file.find("target_hashrate_ths = 95.0"), std::string::npos) << file;
    EXPECT_EQ(seen.back(), TunerMode(TunerMode::HashrateTarget{95.0}));
}

// A step takes its current value from the file, moves by the step size and is held within the
// bounds. The result must agree in the answer, on the live channel and in the file.
TEST_F(ApiTunerTargets, PowerStepsStayInsideTheirBounds) {
    start_autotuner(Script{});
    struct Case {
        std::string config;
        bool up;
        std::uint32_t current, desired, next;
        std::string direction;
    };
    // The default step is 300 W within 200 to 1800 W. With no target set, going up starts at 200
    // and going down at 1800. So 1700 up would be 2000 and is held at 1800, and 250 down stops at
    // 200. A 150 W limit lies below the floor and pins both directions to 150; a limit of 0 counts
    // as unset. A zero step becomes 1 W, high performance doubles 300 to 600, and wrongly typed or
    // negative values fall back to defaults.
    const std::vector<Case> cases = {
        {"", true, 200, 500, 500, "increase"},
        {"", false, 1800, 1500, 1500, "decrease"},
        {"[autotuner]\ntarget_watts = 1700\n", true, 1700, 1800, 1800, "increase"},
        {"[autotuner]\ntarget_watts = 1800\n", true, 1800, 1800, 1800, "hold"},
        {"[autotuner]\ntarget_watts = 250\n", false, 250, 200, 200, "decrease"},
        {"[autotuner]\ntotal_power_limit_w = 150\n", true, 150, 150, 150, "hold"},
        {"[autotuner]\ntotal_power_limit_w = 150\n", false, 150, 150, 150, "hold"},
        {"[autotuner]\ntotal_power_limit_w = 5000\npower_step_w = 0\n", true, 200, 201, 201, "increase"},
        {"[autotuner]\ntotal_power_limit_w = 0\n", false, 1800, 1500, 1500, "decrease"},
        {"[autotuner]\ndps_high_performance_mode = true\npower_step_w = 300\n", true, 200, 800, 800, "increase"},
        {"[autotuner]\ntarget_watts = \"900\"\npower_step_w = -5\n", true, 200, 500, 500, "increase"},
        {"autotuner = 5\n", true, 200, 500, 500, "increase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + (c.up ? " up" : " down"));
        tmp.write(CONFIG, c.config);
        const http::Response r = call(rest::step_power_target(state, c.up));
        if (c.config == "autotuner = 5\n") {
            // The step runs on defaults; persisting then reports the file.
            EXPECT_EQ(r.status, 500);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const nlohmann::json step = json_of(r)["step"];
        EXPECT_EQ(step["current"], c.current);
        EXPECT_EQ(step["desired"], c.desired);
        EXPECT_EQ(step["next"], c.next);
        EXPECT_EQ(step["direction"], c.direction);
        EXPECT_EQ(json_of(r)["action"], c.up ? "increment_power_target" : "decrement_power_target");
        // `seen` also holds the modes of earlier cases, so the last entry is the one this request
        // sent.
        EXPECT_EQ(seen.back(), TunerMode(TunerMode::PowerTarget{c.next}));
        EXPECT_NE(config().find("target_watts = " + std::to_string(c.next)), std::string::npos);
    }
}

// Steps taken at once each start from the one before: none is lost, and
// each answer names its own next target.
TEST_F(ApiTunerTargets, StepsTakenAtOnceEachStartFromTheLast) {
    start_autotuner(Script{});
    tmp.write(CONFIG, "[autotuner]\ntarget_watts = 400\npower_step_w = 100\n");
    std::vector<brovand_common::runtime::JoinHandle<http::Response>> steps;
    // All four are spawned before the first join. Joining inside this loop would run them one
    // after another and test nothing about overlap.
    for (int i = 0; i < 4; ++i) steps.push_back(scope.spawn(rest::step_power_target(state, true)));
    std::vector<std::uint32_t> nexts;
    for (auto& step : steps) {
        auto joined = run(step.join());
        ASSERT_TRUE(joined.has_value());
        const http::Response& r = *joined;
        ASSERT_EQ(r.status, 200) << r.body;
        nexts.push_back(json_of(r)["step"]["next"].get<std::uint32_t>());
    }
    // Which handle gets which step is left open, so the values are sorted first. Two steps reading
    // the same start would show up as a repeated value, such as 500 twice, and the file would end
    // below 800.
    std::sort(nexts.begin(), nexts.end());
    EXPECT_EQ(nexts, (std::vector<std::uint32_t>{500, 600, 700, 800}));
    EXPECT_NE(config().find("target_watts = 800"), std::string::npos) << config();
}

TEST_F(ApiTunerTargets, HashrateStepsStayInsideTheirBounds) {
    start_autotuner(Script{});
    struct Case {
        std::string config;
        bool up;
        double current, desired, next;
        std::string direction;
    };
    // The default step is 11 TH/s. With no target, going up starts at the floor of 1.0 and going
    // down at 120, not at the ceiling of 300. So 295 up would be 306 and is held at 300, and 1.5
    // down stops at 1.0. A step of 0.01 is raised to 0.1, giving 49.9, and high performance
    // doubles 11 to 22, giving 72. A target written as an integer is accepted too.
    const std::vector<Case> cases = {
        {"", true, 1.0, 12.0, 12.0, "increase"},
        {"", false, 120.0, 109.0, 109.0, "decrease"},
        {"[autotuner]\ntarget_hashrate_ths = 295.0\n", true, 295.0, 300.0, 300.0, "increase"},
        {"[autotuner]\ntarget_hashrate_ths = 300\n", true, 300.0, 300.0, 300.0, "hold"},
        {"[autotuner]\ntarget_hashrate_ths = 50.0\nhashrate_step_ths = 0.01\n", false, 50.0, 49.9, 49.9, "decrease"},
        {"[autotuner]\ntarget_hashrate_ths = 50.0\ndps_high_performance_mode = true\n", true, 50.0, 72.0, 72.0,
         "increase"},
        {"[autotuner]\ntarget_hashrate_ths = 1.5\n", false, 1.5, 1.0, 1.0, "decrease"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + (c.up ? " up" : " down"));
        tmp.write(CONFIG, c.config);
        const http::Response r = call(rest::step_hashrate_target(state, c.up));
        ASSERT_EQ(r.status, 200) << r.body;
        const nlohmann::json step = json_of(r)["step"];
        // `EXPECT_DOUBLE_EQ` allows for rounding, since 50.0 minus 0.1 need not equal the literal
        // 49.9 bit for bit.
        EXPECT_DOUBLE_EQ(step["current"].get<double>(), c.current);
        EXPECT_DOUBLE_EQ(step["desired"].get<double>(), c.desired);
        EXPECT_DOUBLE_EQ(step["next"].get<double>(), c.next);
        EXPECT_EQ(step["direction"], c.direction);
        // The flag is expected exactly where the config text mentions `dps`, which saves a column
        // in the table.
        EXPECT_EQ(step["high_performance_mode"], c.config.find("dps") != std::string::npos);
        EXPECT_NE(config().find("target_watts = 0"), std::string::npos);
    }
    // Stepping after a performance mode replaces it.
    tmp.write(CONFIG, "[autotuner]\ntarget_mode = \"hashrate\"\ntuner_mode = { mode = \"performance\" }\n");
    // The starting file says `hashrate`, and its closing quote keeps it from matching the text
    // searched for below, so a match shows that the key was rewritten.
    ASSERT_EQ(call(rest::step_hashrate_target(state, true)).status, 200);
    EXPECT_NE(config().find("target_mode = \"hashrate_target\""), std::string::npos) << config();
}

TEST_F(ApiTunerTargets, TargetReadoutFollowsTheFileAndTheMode) {
    struct Case {
        std::string config;
        OperatingMode mode;
        std::string active;
        std::string mode_default;
        bool is_default;
    };
    // Hacker mode defaults to hashrate, standard and home to efficiency. Names are case-sensitive,
    // so `Power` counts as unset, as do a number and a file that does not parse; none of them is
    // an error. `is_mode_default` compares values: `hashrate` written out in hacker mode is still
    // the default, but in home mode it is not.
    const std::vector<Case> cases = {
        {"", OperatingMode::Standard, "efficiency", "efficiency", true},
        {"[autotuner]\ntarget_mode = \"power\"\n", OperatingMode::Hacker, "power", "hashrate", false},
        {"[autotuner]\ntarget_mode = \"Power\"\n", OperatingMode::Hacker, "hashrate", "hashrate", true},
        {"[autotuner]\ntarget_mode = 3\n", OperatingMode::Home, "efficiency", "efficiency", true},
        {"[autotuner]\ntarget_mode = \"hashrate\"\n", OperatingMode::Hacker, "hashrate", "hashrate", true},
        {"[autotuner]\ntarget_mode = \"hashrate\"\n", OperatingMode::Home, "hashrate", "efficiency", false},
        {"[autotuner\n", OperatingMode::Standard, "efficiency", "efficiency", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        tmp.write(CONFIG, c.config);
        state->operating_mode->set(c.mode);
        const http::Response r = call(rest::get_autotuner_target(http::Request{}, state));
        ASSERT_EQ(r.status, 200);
        const nlohmann::json body = json_of(r);
        EXPECT_EQ(body["active"], c.active);
        EXPECT_EQ(body["mode_default"], c.mode_default);
        EXPECT_EQ(body["is_mode_default"], c.is_default);
    }
    // Reading is allowed in home mode, where setting the active target is refused with 403.
    state->operating_mode->set(OperatingMode::Home);
    EXPECT_EQ(json_of(call(rest::get_autotuner_target(http::Request{}, state)))["operating_mode"], "home");
}

// ---- status ----------------------------------------------------------------------------

using brovand_autotuner::telemetry::AutotunerStatus;

// The current time is passed in as an argument, so the edge can be tested to the second without a
// clock or fixture.
TEST(ApiAutotunerStatus, FreshnessAtTheFifteenSecondEdge) {
    struct Case {
        bool live;
        std::uint64_t last_update_s;
        std::optional<std::uint64_t> now_s;
        std::uint64_t age;
        bool live_out;
        bool stale;
    };
    // An age of 15 s is still fresh and 16 s is stale, which also turns `live_runtime` off. A
    // status that was not live is never marked stale, even at 8000 s. An update time ahead of now
    // gives age 0 instead of wrapping the unsigned difference, and a missing now or an update time
    // of 0 also gives 0.
    const std::vector<Case> cases = {
        {true, 1000, 1015, 15, true, false},   {true, 1000, 1016, 16, false, true},
        {false, 1000, 9000, 8000, false, false}, {true, 2000, 1000, 0, true, false},
        {true, 1000, std::nullopt, 0, true, false}, {true, 0, 5000, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_update_s);
        AutotunerStatus status = AutotunerStatus::runtime_unavailable();
        status.live_runtime = c.live;
        status.last_update_s = c.last_update_s;
        const nlohmann::json body = rest::autotuner_status_json(status, {}, c.now_s, false);
        EXPECT_EQ(body["age_s"], c.age);
        EXPECT_EQ(body["live_runtime"], c.live_out);
        EXPECT_EQ(body["stale"], c.stale);
    }
    // Missing parts are shown in different ways that clients may depend on: `policy` and
    // `silicon_grades` are null, `resume_state` is left out, and `dispatcher_limits` is an empty
    // array.
    const nlohmann::json seed = rest::autotuner_status_json(AutotunerStatus::runtime_unavailable(), {}, 5000, true);
    EXPECT_EQ(seed["source"], "runtime_unavailable");
    EXPECT_EQ(seed["state"], "disabled");
    EXPECT_EQ(seed["phase"], "disabled");
    EXPECT_EQ(seed["message"], "Autotuner runtime unavailable");
    EXPECT_TRUE(seed["policy"].is_null());
    EXPECT_TRUE(seed["silicon_grades"].is_null());
    EXPECT_FALSE(seed.contains("resume_state"));
    EXPECT_EQ(seed["dispatcher_limits"], nlohmann::json::array());
    EXPECT_EQ(seed["live_command_channel"], true);
}

// Tests the choice of factor by itself first, then how the status JSON uses it.
TEST(ApiAutotunerStatus, LimitingFactorFromTheCeilings) {
    using Entry = brovand_api::rest::FrequencyCeilingEntry;
    struct Case {
        const char* name;
        std::vector<Entry> ceilings;
        std::optional<std::string> factor;
    };
    // The lowest ceiling decides, and its dominant source is the answer. At equal 600s `thermal`
    // ranks above `power_cap`; `zeta` and `alpha` do not outrank each other, so the earlier entry
    // stays. An entry without a ceiling loses to 700. If the winner has no dominant source the
    // result is empty, even though its source list names `thermal`.
    const std::vector<Case> cases = {
        {"priority breaks a tie", {{6, 600, "power_cap", {}}, {7, 600, "thermal", {}}}, "thermal"},
        {"absent ceiling is highest", {{6, std::nullopt, "sensor_safety", {}}, {7, 700, "quiet_mode", {}}}, "quiet_mode"},
        {"first of equals", {{6, 500, "zeta", {}}, {7, 500, "alpha", {}}}, "zeta"},
        {"no source", {{6, 400, std::nullopt, {"thermal"}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest::limiting_factor(c.ceilings), c.factor);
    }
    AutotunerStatus status = AutotunerStatus::runtime_unavailable();
    // The factor is reported inside `policy`, which is null until a policy exists.
    status.policy.emplace();
    const std::vector<Entry> ceilings{{6, 600, "power_cap", {"power_cap"}}};
    EXPECT_EQ(rest::autotuner_status_json(status, ceilings, 0, false)["policy"]["active_limiting_factor"], "power_cap");
    // A factor already set in the policy wins over the one worked out from the ceilings.
    status.policy->active_limiting_factor = "operator";
    EXPECT_EQ(rest::autotuner_status_json(status, ceilings, 0, false)["policy"]["active_limiting_factor"], "operator");
    // The second field is empty, and the whole-object comparison below shows that it is left out
    // of the JSON rather than written as null.
    status.resume_state = brovand_autotuner::telemetry::ResumeStatus{"matched", std::nullopt, true, 3, "ok"};
    const nlohmann::json body = rest::autotuner_status_json(status, ceilings, 0, false);
    EXPECT_EQ(body["resume_state"],
              (nlohmann::json{{"status", "matched"}, {"matched", true}, {"matched_chains", 3}, {"message", "ok"}}));
    EXPECT_EQ(body["dispatcher_limits"][0]["dominant_source"], "power_cap");
}

}  // namespace

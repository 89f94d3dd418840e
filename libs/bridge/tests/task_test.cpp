/*
 * Drives the bridge task against a scripted accessory in virtual time, from reading the default
 * route through probing and pairing to the paired loop of heartbeats and telemetry polls. The pure
 * helpers are tested first, then run_paired_loop alone through LoopRig, then the whole task
 * through TaskRig, which adds the route command. Settings and scripted replies must be in place
 * before a run starts; once the scripted replies are used up, the accessory answers by itself.
 * Outcomes are read from the recorded requests, the captured log, the sink and the clock.
 */
#include "bridge_fixture.hpp"

#include <brovand_bridge/task.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_bridge::records::BridgeTelemetry;
using brovand_bridge::task::BridgeIdentity;
using brovand_bridge::task::BridgeSeams;
using brovand_bridge::task::BridgeSettings;
using brovand_common::runtime::Task;
using brovand_common::sim::LOOPBACK_RESET;
using brovand_common::sim::LoopbackReply;
using brovand_common::sync::CancellationToken;
using bridge_test::FakeStatus;
using bridge_test::Fixture;
using bridge_test::RecordingSink;

// These texts are looked up in the captured log, so they must stay equal to what the task writes.
// Change both together: a reworded message breaks the counts, but a check that a message is absent
// would still pass.
constexpr const char* NO_KEY = "bridge client enabled but no unit secret provisioned; not pairing";
constexpr const char* PAIRED = "paired with brova-pack bridge";
constexpr const char* PAIR_FAILED = "bridge pairing failed; falling back to internal sensors";
constexpr const char* REPAIR = "bridge requested re-pair (paired:false); restarting pairing cycle";
constexpr const char* HEALTH_FAILED = "health probe failed; trying telemetry fallback";
constexpr const char* HB_ERROR = "heartbeat error; continuing";
constexpr const char* OTHER_MINER = "bridge paired to a different miner; stopping (operator action required)";
constexpr const char* POLL_ERROR = "telemetry poll error; external sensor unavailable";
constexpr const char* FED = "fed bridge external temp into room_temp_c10";

LoopbackReply json_reply(std::string body, std::uint16_t status = 200) { return {status, std::move(body), {}, {}}; }

// Doubled braces stand for literal ones in the format string, and single pairs take the four
// arguments. A whole number such as 20.0F is printed as 20, which the float field of the decoder
// accepts.
std::string telemetry_body(float celsius, std::uint64_t age_ms, const char* status = "ok", bool enabled = true) {
    return fmt::format(R"({{"ok":true,"temperature":{{"status":"{}","external_temperature_c":{},)"
                       R"("last_sample_age_ms":{}}},"accessories":{{"temperature_feedback":{{"enabled":{}}}}}}})",
                       status, celsius, age_ms, enabled ? "true" : "false");
}

// Cancels `token` after `after` of virtual time.
Task<void> cancel_after(brovand_common::clock::Clock* clock, brovand_common::clock::Duration after,
                        CancellationToken token) {
    // The clock is a plain pointer and must outlive this coroutine. The token comes by value and
    // lives in the coroutine's own frame; cancelling that copy is what stops the loop holding
    // another copy.
    co_await clock->sleep(after);
    token.cancel();
}

// Holds what run_paired_loop needs beyond the fixture: status source, sink, shutdown token and
// settings. A test changes settings and queues replies first, then calls run_loop. A cancelled
// token stays part of the rig, so table tests build a new rig for each case.
struct LoopRig : Fixture {
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>(clock.get());
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    CancellationToken shutdown;
    BridgeSettings settings;
    // Declared last so that it is destroyed first, before the token here and before the clock and
    // io of the base, which the spawned helpers use.
    brovand_common::runtime::TaskScope helpers{brovand_common::sim::detail::executor_of(io)};

    // The paired loop until it returns; `stop_after` cancels the shutdown
    // token at that virtual time.
    std::optional<bool> run_loop(brovand_bridge::client::BridgeClient& client,
                                 std::optional<brovand_common::clock::Duration> stop_after = std::nullopt) {
        // Spawned before the loop starts, so the stop is counted from the same virtual moment as
        // the first heartbeat and poll.
        if (stop_after) helpers.spawn(cancel_after(clock.get(), *stop_after, shutdown));
        auto r = brovand_common::sim::run_until(
            io, *clock,
            brovand_bridge::task::run_paired_loop(client, settings, "dev-1", bridge_test::test_key(), status, sink,
                                                  shutdown));
        // Two layers can fail: the run itself and the task inside it. Both give nullopt, which
        // stays distinct from the two real answers: true when the accessory wants a new pairing,
        // false when the loop ended by shutdown or by a 403.
        if (!r || !*r) return std::nullopt;
        return **r;
    }
};

// ---- pure parts ------------------------------------------------------------

TEST(BridgeGateway, FirstDefaultViaLineNamesTheGateway) {
    struct Case {
        const char* output;
        std::optional<std::string> gateway;
    };
    const Case cases[] = {
        {"default via 10.77.0.1 dev eth0 proto dhcp\n", "10.77.0.1"},
        {"default via 10.77.0.1 dev eth0\r\n", "10.77.0.1"},
        {"default via 127.0.0.1:8123 dev lo", "127.0.0.1:8123"},
        {"default dev ppp0 scope link\n", std::nullopt},
        {"default via\n", std::nullopt},
        {"", std::nullopt},
        {"  default   via\t192.168.7.1  dev eth0", "192.168.7.1"},
        {"default via 10.0.0.1 dev eth0\ndefault via 10.77.0.1 dev eth1\n", "10.0.0.1"},
        {"10.0.0.0/8 via 10.0.0.1\nDefault via 1.2.3.4\ndefault via 10.77.0.1 metric 5", "10.77.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(brovand_bridge::task::parse_default_gateway(c.output), c.gateway);
    }
}

TEST(BridgeGateway, FirmwareVersionsOfAnAccessory) {
    struct Case {
        const char* version;
        bool ok;
    };
    // The form is "0.", a number, a dot and a number, with an optional suffix after a hyphen. The
    // first part must be exactly "0", so "00.1.2" and "1.2.3" fail. A suffix does not replace the
    // last number: "0.4.2-rc1" passes and "0.4.-rc" does not.
    for (const auto& c : {Case{"0.12.3", true}, Case{"0.12.3-beta", true}, Case{"0.4.2-rc1", true},
                          Case{"0.12", false}, Case{"0..3", false}, Case{"00.1.2", false}, Case{"1.2.3", false},
                          Case{"0.x.1", false}, Case{"0.4.2.1", false}, Case{"0.4.", false}, Case{"", false},
                          Case{"0.4.-rc", false}}) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(brovand_bridge::task::is_bridge_firmware_version(c.version), c.ok);
    }
}

TEST(BridgeHeartbeat, BodyCarriesOnlyWhatTheSourceHas) {
    FakeStatus s;
    // With no readings set, only the three fixed fields appear. Absent readings are left out
    // rather than sent as null.
    EXPECT_EQ(brovand_bridge::task::heartbeat_body("d", s), R"({"device_id":"d","uptime_s":3600,"mode":"mining"})");

    // Zero shares are a reading and are sent, unlike absent ones. JSON has no NaN, so a
    // temperature that is not a number becomes null but keeps its field.
    s.shares = std::pair<std::uint64_t, std::uint64_t>{0, 0};
    s.frequency = 650.0F;
    s.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(brovand_bridge::task::heartbeat_body("d", s),
              R"({"device_id":"d","uptime_s":3600,"mode":"mining","miner_temperature_c":null,)"
              R"("shares_accepted":0,"shares_rejected":0,"asic_frequency_mhz":650.0})");

    // The frequency of 650 is still set from the step above and appears again below. Floats are
    // written in their short form, 71.3 rather than the longer digits of the widened value. The
    // order of fields is part of the expected text.
    s.temperature = 71.3F;
    s.power = 3250;
    s.hashrate = 95.25;
    s.shares = std::pair<std::uint64_t, std::uint64_t>{12, 3};
    s.best = "1.2G";
    s.height = 900000;
    s.fan = 4200;
    s.voltage = 13.2F;
    s.found = 899999;
    s.mode_text = "mining_heating";
    // The device id ends in a real newline here, and the raw string below expects it escaped as a
    // backslash and an n.
    EXPECT_EQ(brovand_bridge::task::heartbeat_body("d\n", s),
              R"({"device_id":"d\n","uptime_s":3600,"mode":"mining_heating","miner_temperature_c":71.3,)"
              R"("power_w":3250,"hashrate_ths":95.25,"shares_accepted":12,"shares_rejected":3,)"
              R"("best_difficulty":"1.2G","block_height":900000,"fan_speed_rpm":4200,"asic_frequency_mhz":650.0,)"
              R"("asic_voltage_v":13.2,"block_found_height":899999})");
}

TEST(BridgeThermalFeed, OnlyFreshMovingReadingsAreFed) {
    struct Case {
        const char* name;
        bool feed_thermal;
        const char* status;
        bool enabled;
        float celsius;
        std::uint64_t age;
        // The last three sample ages, newest at the end. Three equal ages mean a sensor that has
        // stopped moving, so nothing is fed. An empty slot never counts as equal, which is why two
        // readings of 100 still feed.
        std::array<std::optional<std::uint64_t>, 3> ages;
        std::optional<std::uint32_t> fed;
    };
    using A = std::array<std::optional<std::uint64_t>, 3>;
    const Case cases[] = {
        {"21.37", true, "ok", true, 21.37F, 10, A{std::nullopt, std::nullopt, 10}, 213U},
        {"-3.5 clamps", true, "ok", true, -3.5F, 10, A{std::nullopt, std::nullopt, 10}, 0U},
        {"80.0", true, "ok", true, 80.0F, 10, A{std::nullopt, std::nullopt, 10}, 800U},
        {"95.2 clamps", true, "ok", true, 95.2F, 10, A{std::nullopt, std::nullopt, 10}, 800U},
        {"age 5000", true, "ok", true, 20.0F, 5000, A{std::nullopt, std::nullopt, 5000}, 200U},
        {"age 5001", true, "ok", true, 20.0F, 5001, A{std::nullopt, std::nullopt, 5001}, std::nullopt},
        {"OK", true, "OK", true, 20.0F, 10, A{std::nullopt, std::nullopt, 10}, std::nullopt},
        {"feedback off", true, "ok", false, 20.0F, 10, A{std::nullopt, std::nullopt, 10}, std::nullopt},
        {"feed off", false, "ok", true, 20.0F, 10, A{std::nullopt, std::nullopt, 10}, std::nullopt},
        {"frozen", true, "ok", true, 20.0F, 100, A{100, 100, 100}, std::nullopt},
        {"two equal", true, "ok", true, 20.0F, 100, A{std::nullopt, 100, 100}, 200U},
        {"moving", true, "ok", true, 20.0F, 250, A{100, 100, 250}, 200U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeTelemetry t;
        t.temperature.status = c.status;
        t.temperature.external_temperature_c = c.celsius;
        t.temperature.last_sample_age_ms = c.age;
        t.accessories.temperature_feedback.enabled = c.enabled;
        EXPECT_EQ(brovand_bridge::task::thermal_feed_value(c.feed_thermal, t, c.ages), c.fed);
    }
}

// ---- the paired loop ----------------------------------------------------------

TEST(SimBridgeLoop, HeartbeatsAreSignedAndTheLoopEndsOnShutdown) {
    LoopRig rig;
    rig.status->shares = std::pair<std::uint64_t, std::uint64_t>{5, 1};
    auto client = rig.client();
    const auto ended = rig.run_loop(client, 130s);
    // The result is an optional, so this holds only if the loop really returned false; a failed
    // run gives nullopt and does not match.
    ASSERT_EQ(ended, false);
    // Heartbeats at 0, 60 and 120 s, each verified by the accessory.
    EXPECT_EQ(rig.accessory.verified_heartbeats(), 3U);
    EXPECT_EQ(rig.accessory.bad_signatures(), 0U);
    const auto sent = rig.accessory.requests_to("/api/v1/miner/heartbeat");
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1","uptime_s":3600,"mode":"mining","shares_accepted":5,)"
                            R"("shares_rejected":1})");
    EXPECT_EQ(sent[0].header("x-brova-heartbeat-ts"), "1767225600");
    // Sixty seconds after the first timestamp, so each heartbeat is stamped anew. The two
    // spellings of the header name show that the lookup ignores case.
    EXPECT_EQ(sent[1].header("X-Brova-Heartbeat-Ts"), "1767225660");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(rig.capture.contains(HB_ERROR));
}

TEST(SimBridgeLoop, HeartbeatRepliesDecideTheEnd) {
    struct Case {
        LoopbackReply reply;
        std::optional<bool> ended;  // none: still running at the stop (false)
        const char* log;
    };
    // A reply without "paired" decodes to paired false, so "{}" asks for a new pairing and ends
    // the loop with true, even when "ok" is true. A 403 ends it with false at the first heartbeat.
    // Other statuses and an unreadable body are logged, and the loop goes on until the stop at 90
    // s.
    const Case cases[] = {
        {json_reply("{}"), true, ""},
        {json_reply(R"({"ok":true})"), true, ""},
        {json_reply(R"({"ok":false,"paired":true})"), false, ""},
        {json_reply("", 403), false, OTHER_MINER},
        {json_reply("skew", 401), false, HB_ERROR},
        {json_reply("replay", 409), false, HB_ERROR},
        {json_reply("later", 503), false, HB_ERROR},
        {json_reply("not json"), false, HB_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
        LoopRig rig;
        rig.accessory.push_heartbeat(c.reply);
        auto client = rig.client();
        const auto ended = rig.run_loop(client, 90s);
        EXPECT_EQ(ended, c.ended);
        if (*c.log) {
            EXPECT_EQ(rig.count(c.log), 1U);
        }
        if (c.reply.status == 403) {
            EXPECT_EQ(rig.accessory.verified_heartbeats(), 1U) << "403 ends at once";
        } else if (!*c.ended) {
            // The stop at 90 s allows heartbeats at 0 and 60 s. The first counts as verified
            // although a scripted reply answered it, so the count tells what was sent, not how it
            // was received.
            EXPECT_EQ(rig.accessory.verified_heartbeats(), 2U) << "the next tick heartbeats again";
        }
    }
}

TEST(SimBridgeLoop, TelemetryPollErrorsDoNotEndTheLoop) {
    LoopRig rig;
    rig.settings.telemetry_poll_idle_s = 10;
    // Polls run at 0, 10, 20 and 30 s. The first three meet a 403, a body that is not JSON and a
    // reset connection. Unlike a heartbeat's 403, the one here does not end the loop. The fourth
    // poll gets 21.5 degrees, fed as 215.
    rig.accessory.push_telemetry(json_reply("", 403));
    rig.accessory.push_telemetry(json_reply("nope"));
    rig.accessory.push_telemetry({LOOPBACK_RESET, "", {}, {}});
    auto client = rig.client();
    const auto ended = rig.run_loop(client, 35s);
    EXPECT_EQ(ended, false);
    EXPECT_EQ(rig.count(POLL_ERROR), 3U);
    // Then the accessory's own reading, fed once.
    EXPECT_EQ(rig.sink->values(), (std::vector<std::uint32_t>{215}));
}

TEST(SimBridgeLoop, EqualSampleAgesStopTheFeed) {
    LoopRig rig;
    rig.settings.telemetry_poll_idle_s = 10;
    // Six polls at 0 to 50 s, the last before the stop at 55. The ages grow to 100, 100, then the
    // failed poll adds nothing, so the fourth poll makes three equal ages and 21.0 is not fed. Age
    // 250 breaks the run and 21.5 is fed as 215. The last reading is too old to feed.
    rig.accessory.push_telemetry(json_reply(telemetry_body(20.0F, 100)));
    rig.accessory.push_telemetry(json_reply(telemetry_body(20.5F, 100)));
    rig.accessory.push_telemetry(json_reply("", 500));  // not an age: the run of equal ages holds
    rig.accessory.push_telemetry(json_reply(telemetry_body(21.0F, 100)));
    rig.accessory.push_telemetry(json_reply(telemetry_body(21.5F, 250)));
    rig.accessory.push_telemetry(json_reply(telemetry_body(21.37F, 5001)));
    auto client = rig.client();
    (void)rig.run_loop(client, 55s);
    EXPECT_EQ(rig.sink->values(), (std::vector<std::uint32_t>{200, 205, 215}));
    EXPECT_EQ(rig.count(FED), 3U);
    // The age of 5001 is recorded although its reading was not fed, so every decoded reading moves
    // the window on, whatever becomes of its temperature.
    EXPECT_EQ(client.recent_sample_ages, (std::array<std::optional<std::uint64_t>, 3>{100, 250, 5001}));
}

TEST(SimBridgeLoop, FeedOffStillTracksTheAges) {
    LoopRig rig;
    rig.settings.feed_thermal = false;
    rig.settings.telemetry_poll_idle_s = 10;
    auto client = rig.client();
    (void)rig.run_loop(client, 25s);
    EXPECT_TRUE(rig.sink->values().empty());
    // Ages enter at the end of the array, so the middle slot is filled only after a second
    // reading. The run of 25 s gives three polls, at 0, 10 and 20 s.
    EXPECT_TRUE(client.recent_sample_ages[1].has_value());
}

TEST(SimBridgeLoop, PollPeriodFollowsTheModeAndZeroMeansOneSecond) {
    LoopRig rig;
    rig.settings.telemetry_poll_idle_s = 30;
    rig.settings.telemetry_poll_heating_s = 0;
    rig.settings.heartbeat_interval_s = 0;
    rig.status->heating = true;
    auto client = rig.client();
    const auto start = rig.clock->now();
    (void)rig.run_loop(client, 3500ms);
    std::vector<brovand_common::clock::Duration> at;
    // The loop reads the heating state once for each poll, so the times of those reads stand for
    // the poll times. They are taken relative to the start of the run.
    for (const auto t : rig.status->heating_reads()) at.push_back(t - start);
    EXPECT_EQ(at, (std::vector<brovand_common::clock::Duration>{0s, 1s, 2s, 3s}));
    // A heartbeat interval of 0 also becomes one second, which gives heartbeats at 0, 1, 2 and 3 s
    // before the stop at 3.5 s.
    EXPECT_EQ(rig.accessory.verified_heartbeats(), 4U);

    // Idle: the poll already due keeps its time, the next follows 30 s on.
    LoopRig idle;
    idle.settings.telemetry_poll_idle_s = 30;
    idle.settings.telemetry_poll_heating_s = 5;
    auto idle_client = idle.client();
    const auto idle_start = idle.clock->now();
    // Takes what it needs as parameters, which are copied into the coroutine's frame. Captures
    // would stay in the lambda object and be lost if that object ended before the task did.
    auto switcher = [](FakeStatus* s, brovand_common::clock::Clock* clock) -> Task<void> {
        co_await clock->sleep(45s);
        s->heating = true;
    };
    idle.helpers.spawn(switcher(idle.status.get(), idle.clock.get()));
    (void)idle.run_loop(idle_client, 71s);
    at.clear();
    for (const auto t : idle.status->heating_reads()) at.push_back(t - idle_start);
    // The mode changes at 45 s, between polls. The poll due at 60 s is not pulled forward; the 5 s
    // period applies from there, giving 65 and 70 s before the stop at 71.
    EXPECT_EQ(at, (std::vector<brovand_common::clock::Duration>{0s, 30s, 60s, 65s, 70s}));
}

TEST(SimBridgeLoop, ClockBeforeTheEpochStopsHeartbeatsNotPolls) {
    LoopRig rig;
    rig.settings.telemetry_poll_idle_s = 10;
    // One day before the epoch. Only the wall clock is set back, so the virtual timers still run
    // while no unsigned timestamp can be made for a heartbeat.
    rig.clock->set_wall(std::chrono::system_clock::time_point(-std::chrono::seconds(86400)));
    auto client = rig.client();
    (void)rig.run_loop(client, 65s);
    EXPECT_TRUE(rig.accessory.requests_to("/api/v1/miner/heartbeat").empty());
    const auto errors = rig.capture.with_message(HB_ERROR);
    // One error for each heartbeat tick, at 0 and 60 s. The polls go on every 10 s from 0 to 60,
    // which makes the seven requests below.
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0].field("error"), "system clock before unix epoch");
    EXPECT_EQ(rig.accessory.requests_to("/api/v1/telemetry").size(), 7U);
}

TEST(SimBridgeLoop, PairedTelemetryAddressIsUsed) {
    LoopRig rig;
    rig.accessory.set_pair_body(R"({"telemetry_url":"/api/v1/telemetry?v=2"})");
    auto client = rig.client();
    // The telemetry address from the pairing reply is kept in the client, so the loop below must
    // run with this same client. Pairing has to finish first, or the loop would poll the usual
    // address.
    auto paired = brovand_common::sim::run_until(
        rig.io, *rig.clock, client.pair(bridge_test::test_key(), "dev-1", "AA", "S9", "h", 80));
    // Three layers must hold: the run finished, the task inside it did not fail, and the pairing
    // itself succeeded.
    ASSERT_TRUE(paired && *paired && **paired);
    (void)rig.run_loop(client, 5s);
    EXPECT_EQ(rig.accessory.requests_to("/api/v1/telemetry?v=2").size(), 1U);
    EXPECT_EQ(rig.sink->values().size(), 1U);
}

// ---- the task --------------------------------------------------------------

struct TaskRig : LoopRig {
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner =
        std::make_shared<brovand_common::sim::FakeCommandRunner>();
    BridgeIdentity identity{"brovaos-s9-aabb", "AA:BB", "Antminer S9", "miner-1", 8080, bridge_test::test_key()};

    TaskRig() {
        settings.enabled = true;
        // The task probes only a gateway equal to the one it expects. The accessory here listens
        // on a loopback address, so without this override the task would turn it down.
        settings.gateway_override = accessory.gateway();
    }

    // Queues one answer for each search. Twenty are more than enough, as the tests that call this
    // make at most three searches.
    void route_via(const std::string& gateway, int times = 20) {
        for (int i = 0; i < times; ++i) runner->push_output("ip", 0, "default via " + gateway + " dev lo\n");
    }

    // The task until it ends, with the stop at `stop_after`.
    bool run_task(std::optional<brovand_common::clock::Duration> stop_after) {
        if (stop_after) helpers.spawn(cancel_after(clock.get(), *stop_after, shutdown));
        BridgeSeams seams{clock, runner, bridge_test::short_timeouts()};
        auto r = brovand_common::sim::run_until(
            io, *clock, brovand_bridge::task::run(settings, status, sink, shutdown, identity, seams));
        // True only if the run finished and the task returned without an error, so a test can
        // assert on it directly.
        return r && *r;
    }

    [[nodiscard]] std::size_t route_queries() const { return runner->calls().size(); }
};

TEST(SimBridgeTask, DisabledOrKeylessEndsWithoutARequest) {
    {
        TaskRig rig;
        rig.settings.enabled = false;
        ASSERT_TRUE(rig.run_task(std::nullopt));
        EXPECT_TRUE(rig.capture.events().empty());
        EXPECT_EQ(rig.route_queries(), 0U);
    }
    TaskRig rig;
    rig.identity.unit_key.reset();
    // A usable route is on offer, so the absence of any query below is due to the missing key
    // alone. The key is checked before the search for a gateway.
    rig.route_via(rig.accessory.gateway());
    ASSERT_TRUE(rig.run_task(std::nullopt));
    const auto events = rig.capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, NO_KEY);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(rig.route_queries(), 0U);
    EXPECT_TRUE(rig.accessory.requests().empty());
}

TEST(SimBridgeTask, PairsHeartbeatsAndFeedsTheRoomTemperature) {
    TaskRig rig;
    rig.accessory.set_temperature(21.37F);
    rig.route_via(rig.accessory.gateway());
    ASSERT_TRUE(rig.run_task(130s));
    const auto calls = rig.runner->calls();
    // One search in 130 s: while the paired loop runs, the route is not read again.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"ip", "-4", "route", "show", "default"}));
    const auto paired = rig.capture.with_message(PAIRED);
    ASSERT_EQ(paired.size(), 1U);
    EXPECT_EQ(paired[0].field("bridge_name"), "brova-pack-sim");
    EXPECT_EQ(paired[0].field("proxy_url"), "http://" + rig.accessory.gateway() + "/proxy");
    EXPECT_EQ(rig.accessory.verified_pairs(), 1U);
    EXPECT_EQ(rig.accessory.verified_heartbeats(), 3U);
    EXPECT_EQ(rig.accessory.bad_signatures(), 0U);
    ASSERT_FALSE(rig.sink->values().empty());
    // 21.37 degrees in tenths, with the rest cut off. Health and pairing must both have passed for
    // any value to arrive here.
    EXPECT_EQ(rig.sink->values().front(), 213U);
    // Health passed: no unpaired telemetry probe before the pairing.
    const auto sent = rig.accessory.requests();
    ASSERT_GE(sent.size(), 2U);
    EXPECT_EQ(sent[0].target, "/api/v1/health");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[1].target, "/pair");
}

TEST(SimBridgeTask, ProbesFallBackToTheTelemetryForm) {
    struct Case {
        const char* name;
        LoopbackReply health;
        LoopbackReply telemetry;
        bool pairs;
        bool debug;
    };
    // The health reply is tried first, and its product name must match exactly, so "brova-pack2"
    // and a leading space both fail. Then the firmware version in the telemetry decides. Only a
    // health probe that got no answer logs the failure: the reset, and the reply delayed by 450
    // ms, which outlasts the 300 ms limit. A 404 or another product falls back silently.
    const Case cases[] = {
        {"other product, accessory firmware", json_reply(R"({"product":"brova-pack2"})"),
         json_reply(R"({"firmware_version":"0.12.3"})"), true, false},
        {"404, beta firmware", json_reply("", 404), json_reply(R"({"firmware_version":"0.12.3-beta"})"), true,
         false},
        {"refused, accessory firmware", {LOOPBACK_RESET, "", {}, {}},
         json_reply(R"({"firmware_version":"0.4.2"})"), true, true},
        {"stalled, accessory firmware", {200, "{}", {}, 450ms}, json_reply(R"({"firmware_version":"0.4.2"})"), true,
         true},
        {"other product, 1.2.3", json_reply(R"({"product":"other"})"), json_reply(R"({"firmware_version":"1.2.3"})"),
         false, false},
        {"other product, 0.12", json_reply(R"({"product":" brova-pack"})"),
         json_reply(R"({"firmware_version":"0.12"})"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.accessory.push_health(c.health);
        rig.accessory.push_telemetry(c.telemetry);
        rig.route_via(rig.accessory.gateway());
        ASSERT_TRUE(rig.run_task(10s));
        EXPECT_EQ(rig.accessory.verified_pairs(), c.pairs ? 1U : 0U);
        EXPECT_EQ(rig.count(HEALTH_FAILED), c.debug ? 1U : 0U);
        // Both probes failed: the next search comes 30 s later.
        EXPECT_EQ(rig.route_queries(), 1U);
    }
}

TEST(SimBridgeTask, OnlyTheExpectedGatewayIsProbed) {
    struct Case {
        const char* name;
        std::optional<std::string> override_gateway;
        brovand_common::process::RunResult route;
    };
    brovand_common::process::Output other{{0, std::nullopt}, "default via 192.168.1.1 dev eth0\n", ""};
    brovand_common::process::Output near{{0, std::nullopt}, "default via 192.168.7.10 dev eth0\n", ""};
    brovand_common::process::Output no_via{{0, std::nullopt}, "default dev ppp0\n", ""};
    // The output names the default accessory address, but the exit code is 1, so the output must
    // not be used.
    brovand_common::process::Output failed{{1, std::nullopt}, "default via 10.77.0.1 dev eth0\n", ""};
    const Case cases[] = {
        {"192.168.1.1 without override", std::nullopt, other},
        {"192.168.7.10 for 192.168.7.1", "192.168.7.1", near},
        {"no via", std::nullopt, no_via},
        {"exit 1", std::nullopt, failed},
        {"spawn failure", std::nullopt,
         std::unexpected(brovand_common::process::CommandError{
             brovand_common::process::CommandErrorKind::SpawnFailed, 2, "No such file or directory (os error 2)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        // Replaces the override set by the TaskRig constructor. An override changes which gateway
        // is expected; it does not replace the route query, which still has to return that
        // address.
        rig.settings.gateway_override = c.override_gateway;
        // Five answers for four searches, so the fake runner does not run out if the timing shifts
        // by one.
        for (int i = 0; i < 5; ++i) rig.runner->push_run("ip", c.route);
        const auto start = rig.clock->now();
        ASSERT_TRUE(rig.run_task(95s));
        // Searches at 0, 30, 60 and 90 s; shutdown inside the wait ends it at once.
        EXPECT_EQ(rig.route_queries(), 4U);
        // Virtual time makes this exact. The next search would be due at 120 s, so ending at 95 s
        // shows that the wait was cut short.
        EXPECT_EQ(rig.clock->now() - start, 95s);
        EXPECT_TRUE(rig.accessory.requests().empty());
        EXPECT_TRUE(rig.capture.events().empty());
    }
}

TEST(SimBridgeTask, DefaultGatewayIsTheAccessoryLinkAddress) {
    TaskRig rig;
    // Clears the override set by the constructor, so the task expects its own default address, the
    // one in the route below.
    rig.settings.gateway_override.reset();
    rig.runner->push_output("ip", 0, "default via 10.77.0.1 dev eth0\n");
    // The probe goes to 10.77.0.1, which this machine cannot reach: the
    // 300 ms limit ends it. Shutdown comes first.
    ASSERT_TRUE(rig.run_task(100ms));
    EXPECT_EQ(rig.route_queries(), 1U);
    EXPECT_TRUE(rig.accessory.requests().empty());
}

TEST(SimBridgeTask, PairingErrorWaitsAMinuteBeforeTheNextSearch) {
    TaskRig rig;
    // Two refusals for the two searches before the stop at 90 s. A 403 is not retried within a
    // pairing, so each search uses up one reply and logs one failure.
    rig.accessory.push_pair(json_reply("", 403));
    rig.accessory.push_pair(json_reply("", 403));
    rig.route_via(rig.accessory.gateway());
    ASSERT_TRUE(rig.run_task(90s));
    const auto failed = rig.capture.with_message(PAIR_FAILED);
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_EQ(failed[0].field("error"), "enrollment locked (HTTP 403); operator must press setup button");
    EXPECT_EQ(rig.route_queries(), 2U);  // at 0 and 60 s
}

TEST(SimBridgeTask, RepairAndOtherMinerRestartAtOnce) {
    TaskRig rig;
    rig.accessory.push_heartbeat(json_reply("{}"));      // asks for a new pairing
    rig.accessory.push_heartbeat(json_reply("", 403));  // paired to another miner
    rig.route_via(rig.accessory.gateway());
    ASSERT_TRUE(rig.run_task(5s));
    EXPECT_EQ(rig.count(REPAIR), 1U);
    EXPECT_EQ(rig.count(OTHER_MINER), 1U);
    // The first pairing ends with the request for a new one, the second with the 403, and the
    // third lasts until the stop. Neither ending brings the 30 s or 60 s wait, or three searches
    // would not fit into 5 s.
    EXPECT_EQ(rig.count(PAIRED), 3U);
    EXPECT_EQ(rig.route_queries(), 3U);
    // A new pairing within the same second reuses its timestamp: the
    // accessory answers 409 replay and the retry a second later pairs.
    EXPECT_EQ(rig.accessory.replays(), 2U);
    EXPECT_EQ(rig.count(PAIR_FAILED), 0U);
}

TEST(SimBridgeTask, ShutdownEndsEveryWait) {
    // Inside the pairing's back-off, inside the 60 s wait after a refusal,
    // and inside the paired loop.
    struct Case {
        const char* name;
        LoopbackReply pair;
    };
    // The 400 leads to the wait of 60 s. An empty object counts as a successful pairing, since all
    // fields of the reply have defaults.
    for (const auto& c : {Case{"back-off", json_reply("x", 502)}, Case{"refused", json_reply("x", 400)},
                          Case{"paired", json_reply("{}")}}) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        rig.accessory.push_pair(c.pair);
        rig.route_via(rig.accessory.gateway());
        const auto start = rig.clock->now();
        ASSERT_TRUE(rig.run_task(3s));
        // Exactly the stop time: a wait that ran to its end before looking at the token would
        // finish later than 3 s.
        EXPECT_EQ(rig.clock->now() - start, 3s);
        EXPECT_EQ(rig.route_queries(), 1U);
    }
}

}  // namespace

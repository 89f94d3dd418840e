// The notification start-up and its configuration watch against a real
// mosquitto broker: enabling [mqtt] in the file, restarts on a changed
// [mqtt], a bad file, a publisher that keeps ending, and the old publisher
// of a change that waited on a full queue.

#include <brovand/runtime/notifications.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/mosquitto_broker.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brovand::runtime::notifications {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::MosquittoBroker;
using brovand_common::sim::MqttRecorder;
using Messages = std::vector<brovand_common::sim::ReceivedMessage>;
namespace bsync = brovand_common::sync;

constexpr std::string_view CONFIG = "/data/brovand.toml";
constexpr std::string_view RELOADED = "Reloaded MQTT config from brovand.toml";
constexpr std::string_view CONNECTED =
    "MQTT connected — (re)subscribed command topics and (re)published HA discovery/availability/state";

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::optional<brovand_common::runtime::TaskScope> scope;
    brovand_common::sim::TempRoot tmp;
    MosquittoBroker broker;
    CaptureSubscriber capture{brovand_common::log::Level::Debug};
    bsync::broadcast::Sender<std::string> stats = bsync::broadcast::channel<std::string>(64).first;
    bsync::broadcast::Sender<std::string> mining = bsync::broadcast::channel<std::string>(256).first;
    bsync::CancellationToken shutdown;

    Rig() {
        scope.emplace(brovand_common::runtime::Executor(io.get_executor()));
        tmp.mkdir("/data");
    }
    ~Rig() {
        shutdown.cancel();
        (void)pump_until([this] { return scope->active() == 0; }, 5s);
        scope.reset();
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            io.run_for(5ms);
        }
        return true;
    }
    std::size_t count(std::string_view message) const { return capture.with_message(message).size(); }
    // One watch period: the reload runs off the context, so wait for its log.
    void tick() {
        rig_settle();
        clock.advance(CONFIG_WATCH_PERIOD);
        rig_settle();
    }
    void rig_settle() { (void)pump_until([] { return false; }, 150ms); }

    std::string mqtt_section(std::string_view extra = "") const {
        return "[mqtt]\nenabled = true\nbroker = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
               "\"\ntopic_prefix = \"rig\"\npublish_interval_s = 1\n" + std::string(extra);
    }
    void start(std::optional<std::string> path, NotificationSettings settings = {}) {
        NotificationSeams seams;
        seams.root = tmp.root();
        seams.clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
        seams.scope = &*scope;
        start_notifications(std::move(settings), std::move(path), "aa:bb:cc:dd:ee:ff", "rig-7", stats, mining,
                            shutdown, nullptr, seams);
    }
};

TEST(SimNotifications, ReloadsRestartsAndKeepsOnBadFiles) {
    Rig rig;
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(rig.broker.start());
    MqttRecorder rec(rig.broker.port(), "rig/availability");
    rig.tmp.write(CONFIG, "[general]\nhostname = \"rig-7\"\n");
    rig.start(std::string(CONFIG));
    EXPECT_TRUE(rig.capture.contains("MQTT disabled at startup — daemon will poll for config changes"));
    EXPECT_TRUE(rig.capture.contains(
        "Webhook event dispatcher idle at startup (default-OFF) — daemon will poll for config changes"));
    rig.rig_settle();
    EXPECT_EQ(rig.count(RELOADED), 0U);

    // Enabling [mqtt] in the file starts the publisher within one tick.
    rig.tmp.write(CONFIG, rig.mqtt_section());
    rig.tick();
    ASSERT_TRUE(rig.pump_until([&] { return rig.count(RELOADED) == 1; }));
    const auto reloaded = rig.capture.with_message(RELOADED)[0];
    EXPECT_EQ(reloaded.field("old_enabled"), "false");
    EXPECT_EQ(reloaded.field("new_enabled"), "true");
    // The publisher runs on the rig's context, which goes on only while it
    // is pumped: on a slow host its connection is not made by now.
    ASSERT_TRUE(rig.pump_until([&] {
        const Messages ms = rec.messages();
        return !ms.empty() && ms.back().payload == "online";
    }));

    // The same values again: nothing restarts.
    rig.tmp.write(CONFIG, rig.mqtt_section());
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.count(RELOADED), 1U);

    // A password-only change restarts it.
    rig.tmp.write(CONFIG, rig.mqtt_section("username = \"ha\"\npassword = \"pw-1\"\n"));
    rig.tick();
    ASSERT_TRUE(rig.pump_until([&] { return rig.count(RELOADED) == 2; }));
    rig.tmp.write(CONFIG, rig.mqtt_section("username = \"ha\"\npassword = \"pw-2\"\n"));
    rig.tick();
    ASSERT_TRUE(rig.pump_until([&] { return rig.count(RELOADED) == 3; }));

    // A bad line holding the password: one WARN without it, not one a tick.
    rig.capture.clear();
    rig.tmp.write(CONFIG, rig.mqtt_section("username = \"ha\"\npassword = \"hunter2-secret\" oops\n"));
    rig.tick();
    rig.tick();
    rig.tick();
    ASSERT_TRUE(rig.pump_until(
        [&] { return rig.count("Failed to reload MQTT config — keeping previous runtime settings") >= 1; }));
    EXPECT_EQ(rig.count("Failed to reload MQTT config — keeping previous runtime settings"), 1U);
    for (const auto& e : rig.capture.events()) {
        EXPECT_EQ(e.body.find("hunter2-secret"), std::string::npos) << e.body;
    }
    const auto warn = rig.capture.with_message("Failed to reload MQTT config — keeping previous runtime settings")[0];
    EXPECT_NE(warn.field("error").value_or("").find("TOML parse error at line"), std::string::npos);
    EXPECT_EQ(warn.field("path"), std::string(CONFIG));
    EXPECT_EQ(rig.count(RELOADED), 0U);
    EXPECT_EQ(rig.count("MQTT publisher shutting down"), 0U);

    // A TLS broker: the publisher refuses at every start, restarted each tick.
    rig.capture.clear();
    rig.tmp.write(CONFIG, "[mqtt]\nenabled = true\nbroker = \"mqtts://broker.lan:8883\"\n");
    rig.tick();
    ASSERT_TRUE(rig.pump_until([&] { return rig.count("MQTT publisher stopped") == 1; }));
    rig.tick();
    ASSERT_TRUE(rig.pump_until(
        [&] { return rig.count("MQTT publisher exited unexpectedly — restarting with current config") == 1; }));
    ASSERT_TRUE(rig.pump_until([&] { return rig.count("MQTT publisher stopped") == 2; }));

    // Shutdown ends every task.
    rig.shutdown.cancel();
    ASSERT_TRUE(rig.pump_until([&] { return rig.scope->active() == 0; }));
}

TEST(SimNotifications, WithoutAPathNothingReloads) {
    Rig rig;
    rig.tmp.write(CONFIG, "[mqtt]\nenabled = true\n");
    NotificationSettings settings;
    settings.mqtt.enabled = true;
    settings.mqtt.broker = "tls://broker.lan";
    rig.start(std::nullopt, settings);
    EXPECT_TRUE(rig.capture.contains(
        "MQTT publisher started — your miner will appear in Home Assistant automatically"));
    for (int i = 0; i < 3; ++i) rig.tick();
    EXPECT_EQ(rig.count("MQTT publisher stopped"), 1U);
    EXPECT_EQ(rig.count("MQTT publisher exited unexpectedly — restarting with current config"), 0U);
    EXPECT_EQ(rig.count(RELOADED), 0U);
}

// The broker is down and the publisher's queue is full when the password
// changes: the old publisher and its command task end after one pause, and
// only the new client connects once the broker is back.
TEST(SimNotifications, OldPublisherEndsBehindAFullQueue) {
    Rig rig;
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(rig.broker.start());
    rig.broker.stop();
    rig.tmp.write(CONFIG, rig.mqtt_section("username = \"ha\"\npassword = \"old\"\n"));
    NotificationSettings settings;
    settings.mqtt.enabled = true;
    settings.mqtt.broker = "mqtt://127.0.0.1:" + std::to_string(rig.broker.port());
    settings.mqtt.topic_prefix = "rig";
    settings.mqtt.publish_interval_s = 1;
    settings.mqtt.username = "ha";
    settings.mqtt.password = brovand_common::SecretString("old");
    rig.start(std::string(CONFIG), settings);
    (void)rig.stats.send(R"({"type":"stats"})");
    // 70 virtual seconds at 1 s: 140 publishes, more than the queue holds.
    for (int i = 0; i < 70; ++i) {
        rig.clock.advance(1s);
        (void)rig.pump_until([] { return false; }, 10ms);
    }
    const std::size_t before = rig.scope->active();
    EXPECT_EQ(before, 5U);  // delivery, listener, watch, publisher, command task
    rig.tmp.write(CONFIG, rig.mqtt_section("username = \"ha\"\npassword = \"new\"\n"));
    rig.tick();
    ASSERT_TRUE(rig.pump_until([&] { return rig.count(RELOADED) == 1; }));
    rig.clock.advance(5s);
    ASSERT_TRUE(rig.pump_until([&] { return rig.scope->active() == 5; }));

    rig.capture.clear();
    ASSERT_TRUE(rig.broker.start());
    MqttRecorder rec(rig.broker.port(), "rig/availability");
    rig.clock.advance(5s);
    ASSERT_TRUE(rig.pump_until([&] { return rig.count(CONNECTED) == 1; }));
    rig.rig_settle();
    EXPECT_EQ(rig.count(CONNECTED), 1U);
}

}  // namespace
}  // namespace brovand::runtime::notifications

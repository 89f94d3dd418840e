// The MQTT publisher, its command task and the connection test against a
// real mosquitto broker on a loopback port. Periods run on the test clock;
// what the broker delivers is waited for, bounded, in real time.

#include <brovand_api/mqtt/commands.hpp>
#include <brovand_api/mqtt/publisher.hpp>
#include <brovand_api/mqtt/settings.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/mosquitto_broker.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/broadcast.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brovand_api::mqtt {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::MosquittoBroker;
using brovand_common::sim::MqttRecorder;
using brovand_common::sim::ReceivedMessage;
namespace bsync = brovand_common::sync;
using Messages = std::vector<ReceivedMessage>;

// Records what the sink is asked and answers as the API state's clamps do.
class RecordingSink final : public MqttCommandSink {
public:
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    OfferedControls offered{ControlRange{20, 30}, ControlRange{100, 6000}, ControlRange{40, 60}};
    // The duty the "thermal loop" runs now.
    std::optional<std::uint32_t> fan_duty;

    OfferedControls offered_controls() const override {
        std::lock_guard lock(mutex);
        return offered;
    }
    std::optional<std::uint32_t> applied_fan_pwm() const override {
        std::lock_guard lock(mutex);
        return fan_duty;
    }
    void run_fans_at(std::optional<std::uint32_t> duty) {
        std::lock_guard lock(mutex);
        fan_duty = duty;
    }
    void offer(OfferedControls controls) {
        std::lock_guard lock(mutex);
        offered = controls;
    }

    Task<std::expected<std::uint32_t, std::string>> set_fan_pwm(std::uint32_t requested) override {
        record("fan " + std::to_string(requested));
        const std::uint32_t capped = std::min<std::uint32_t>(requested, 255);
        if (capped < 20) {
            co_return std::unexpected("Custom PWM " + std::to_string(capped) +
                                      " is below safety minimum 20 for standard mode. Switch to Hacker mode to "
                                      "override.");
        }
        co_return std::min<std::uint32_t>(capped, 30);
    }
    Task<std::expected<std::uint32_t, std::string>> set_target_watts(std::uint32_t requested) override {
        record("watts " + std::to_string(requested));
        co_return std::clamp<std::uint32_t>(requested, 100, 6000);
    }
    Task<std::expected<std::uint8_t, std::string>> set_target_temp(double requested) override {
        record("temp " + nlohmann::json(requested).dump());
        co_return static_cast<std::uint8_t>(std::clamp(std::round(requested), 40.0, 60.0));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

std::size_t count_topic(const Messages& ms, std::string_view topic) {
    return static_cast<std::size_t>(std::ranges::count_if(ms, [&](const ReceivedMessage& m) { return m.topic == topic; }));
}

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<brovand_common::clock::Clock> clock_ptr{std::shared_ptr<void>(), &clock};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::optional<brovand_common::runtime::TaskScope> scope;
    MosquittoBroker broker;
    CaptureSubscriber capture{brovand_common::log::Level::Debug};
    std::pair<bsync::broadcast::Sender<std::string>, bsync::broadcast::Receiver<std::string>> stats =
        bsync::broadcast::channel<std::string>(64);

    Rig() { scope.emplace(brovand_common::runtime::Executor(io.get_executor())); }
    ~Rig() {
        scope->cancel();
        (void)pump_until([this] { return scope->active() == 0; }, 3s);
        scope.reset();
    }

    // Runs the context until `done` holds, at most `limit` of real time.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            io.run_for(5ms);
        }
        return true;
    }
    bool wait_for(MqttRecorder& rec, const std::function<bool(const Messages&)>& pred,
                  std::chrono::milliseconds limit = 10s) {
        return pump_until([&] { return pred(rec.messages()); }, limit);
    }
    bool logged(std::string_view message, std::chrono::milliseconds limit = 10s) {
        return pump_until([&] { return capture.contains(message); }, limit);
    }

    PublisherOptions options(std::string prefix = "rig") const {
        PublisherOptions o;
        o.broker = "mqtt://127.0.0.1:" + std::to_string(broker.port());
        o.topic_prefix = std::move(prefix);
        o.publish_interval_s = 1;
        o.discovery = true;
        o.mac_text = "aa:bb:cc:dd:ee:ff";
        return o;
    }

    brovand_common::runtime::JoinHandle<std::expected<void, std::string>> start(
        PublisherOptions o, bsync::CancellationToken token, std::shared_ptr<MqttCommandSink> sink) {
        return scope->spawn(publisher_task(std::move(o), stats.first.subscribe(), std::move(token), std::move(sink),
                                           clock_ptr, &*scope));
    }
};

#define REQUIRE_BROKER(rig)                                                     \
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed"; \
    ASSERT_TRUE((rig).broker.start())

TEST(SimMqttPublisher, DiscoveryOnlineStateAndOffline) {
    Rig rig;
    REQUIRE_BROKER(rig);
    MqttRecorder rec(rig.broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());
    bsync::CancellationToken token;
    auto sink = std::make_shared<RecordingSink>();
    auto run = rig.start(rig.options(), token, sink);

    // The on-connect plan: 16 retained documents, then "online".
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& ms) { return count_topic(ms, "rig/availability") >= 1; }));
    Messages ms = rec.messages();
    ASSERT_GE(ms.size(), 17U);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(ms[i].topic.starts_with("homeassistant/")) << ms[i].topic;
        EXPECT_EQ(ms[i].qos, 1);
    }
    EXPECT_EQ(ms[0].topic, "homeassistant/sensor/brovand_ddeeff/hashrate/config");
    EXPECT_EQ(ms[16].topic, "rig/availability");
    EXPECT_EQ(ms[16].payload, "online");
    EXPECT_TRUE(rig.capture.contains("MQTT publisher connecting"));
    EXPECT_EQ(rig.capture.with_message("MQTT publisher connecting")[0].field("client_id"), "brovand_ddeeff");

    // No document yet: a tick publishes nothing, not even "online".
    rig.clock.advance(1s);
    (void)rig.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(count_topic(rec.messages(), "rig/state"), 0U);

    // Ten documents between two ticks: only the last goes out, then online.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.stats.first.send(R"({"type":"stats","n":)" + std::to_string(i) + "}"));
    rig.clock.advance(1s);
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& m) { return count_topic(m, "rig/availability") >= 2; }));
    ms = rec.messages();
    EXPECT_EQ(count_topic(ms, "rig/state"), 1U);
    auto state = std::ranges::find_if(ms, [](const auto& m) { return m.topic == "rig/state"; });
    EXPECT_EQ(state->payload, R"({"type":"stats","n":9})");
    EXPECT_EQ(state->qos, 0);

    // The same document again on the next tick.
    rig.clock.advance(1s);
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& m) { return count_topic(m, "rig/state") >= 2; }));

    // Cancellation: "offline", which a late subscriber finds retained.
    token.cancel();
    ASSERT_TRUE(rig.pump_until([&] { return run.is_finished(); }));
    EXPECT_TRUE(rig.capture.contains("MQTT publisher shutting down"));
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& m) {
        return !m.empty() && m.back().topic == "rig/availability" && m.back().payload == "offline";
    }));
    MqttRecorder late(rig.broker.port(), "rig/availability");
    ASSERT_TRUE(late.wait_for([](const Messages& m) { return !m.empty(); }));
    EXPECT_EQ(late.messages()[0].payload, "offline");
    EXPECT_TRUE(late.messages()[0].retain);
}

TEST(SimMqttPublisher, ThirteenDocumentsWithoutSinkAndLagAndClosedChannel) {
    Rig rig;
    REQUIRE_BROKER(rig);
    MqttRecorder rec(rig.broker.port(), "#");
    bsync::CancellationToken token;
    auto run = rig.start(rig.options(), token, nullptr);
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& ms) { return count_topic(ms, "rig/availability") >= 1; }));
    const Messages ms = rec.messages();
    // Thirteen sensors; the three controls are withdrawn (empty, retained).
    EXPECT_EQ(std::ranges::count_if(
                  ms, [](const auto& m) { return m.topic.starts_with("homeassistant/") && !m.payload.empty(); }),
              13);
    EXPECT_EQ(std::ranges::count_if(
                  ms, [](const auto& m) { return m.topic.starts_with("homeassistant/") && m.payload.empty(); }),
              3);
    EXPECT_FALSE(rig.capture.contains(
        "MQTT command subscriber active — Home Assistant can set fan PWM / target watts / target temp; every setpoint "
        "is clamped to the safety envelope (home fan PWM ≤ 30)"));

    for (int i = 0; i < 70; ++i) ASSERT_TRUE(rig.stats.first.send("{}"));
    ASSERT_TRUE(rig.logged("MQTT stats receiver lagged — using latest"));

    // Every sender gone: the run ends without "offline".
    rig.stats.first = bsync::broadcast::channel<std::string>(1).first;
    ASSERT_TRUE(rig.pump_until([&] { return run.is_finished(); }));
    EXPECT_TRUE(rig.capture.contains("MQTT stats channel closed — publisher stopping"));
    ASSERT_TRUE(run.try_join()->has_value());
    EXPECT_EQ(std::ranges::count_if(rec.messages(), [](const auto& m) { return m.payload == "offline"; }), 0);
    token.cancel();
}

TEST(SimMqttPublisher, RefusesTlsAndBadBrokers) {
    Rig rig;
    struct Case {
        std::string broker;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"mqtts://user:secret@broker.lan:8883",
         "MQTT broker 'mqtts://broker.lan:8883' requests TLS (mqtts://) but this build has no MQTT TLS transport — "
         "refusing to send credentials over plaintext. Use mqtt:// on a trusted LAN, or build with MQTT TLS support."},
        {" ssl://broker.lan",
         "MQTT broker 'ssl://broker.lan' requests TLS (mqtts://) but this build has no MQTT TLS transport — refusing "
         "to send credentials over plaintext. Use mqtt:// on a trusted LAN, or build with MQTT TLS support."},
        {"mqtt://", "broker hostname is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broker);
        PublisherOptions o = rig.options();
        o.broker = c.broker;
        auto run = rig.start(o, bsync::CancellationToken(), nullptr);
        ASSERT_TRUE(rig.pump_until([&] { return run.is_finished(); }));
        auto result = *run.try_join();
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), c.error);
    }
    EXPECT_FALSE(rig.capture.contains("MQTT publisher connecting"));
}

TEST(SimMqttPublisher, CredentialsOnlyWhenBothAreSet) {
    Rig rig;
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    rig.broker.set_users({{"ha", "pw"}});
    ASSERT_TRUE(rig.broker.start());
    MqttRecorder rec(rig.broker.port(), "#", brovand_common::sim::BrokerUser{"ha", "pw"});
    ASSERT_TRUE(rec.subscribed());

    // A user name alone connects anonymously, which this broker refuses.
    PublisherOptions alone = rig.options("alone");
    alone.username = "ha";
    bsync::CancellationToken t1;
    (void)rig.start(alone, t1, nullptr);
    ASSERT_TRUE(rig.logged("MQTT eventloop error — reconnecting in 5s"));
    EXPECT_EQ(rig.capture.with_message("MQTT eventloop error — reconnecting in 5s")[0].field("error"),
              "Connection Refused: not authorised.");
    t1.cancel();

    PublisherOptions both = rig.options("both");
    both.username = "ha";
    both.password = brovand_common::SecretString("pw");
    // The file may hold an interval of 0: it runs at 1 s.
    both.publish_interval_s = 0;
    bsync::CancellationToken t2;
    (void)rig.start(both, t2, nullptr);
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& ms) { return count_topic(ms, "both/availability") >= 1; }));
    EXPECT_EQ(count_topic(rec.messages(), "alone/availability"), 0U);
    EXPECT_EQ(rig.capture.with_message("MQTT publisher connecting").back().field("interval_s"), "1");
    t2.cancel();
}

TEST(SimMqttPublisher, LastWillOnAKilledConnection) {
    Rig rig;
    REQUIRE_BROKER(rig);
    MqttRecorder rec(rig.broker.port(), "rig/availability");
    {
        auto [client, loop] = brovand_common::mqtt::create(brovand_common::mqtt::Options{
            .client_id = "brovand_ddeeff",
            .host = "127.0.0.1",
            .port = rig.broker.port(),
            .keep_alive = 30s,
            .clean_session = true,
            .credentials = std::nullopt,
            .last_will = brovand_common::mqtt::LastWill{"rig/availability", "offline",
                                                        brovand_common::mqtt::QoS::AtLeastOnce, true},
            .queue_capacity = 8});
        bool acked = false;
        auto body = [](brovand_common::mqtt::EventLoop* l, bool* done) -> Task<void> {
            while (!*done) *done = (co_await l->poll()).kind == brovand_common::mqtt::Event::Kind::ConnAck;
        };
        (void)rig.scope->spawn(body(&loop, &acked));
        ASSERT_TRUE(rig.pump_until([&] { return acked; }));
        ASSERT_TRUE(rig.pump_until([&] { return rig.scope->active() == 0; }));
    }  // dropped without DISCONNECT
    ASSERT_TRUE(rec.wait_for([](const Messages& ms) { return !ms.empty(); }));
    EXPECT_EQ(rec.messages()[0].payload, "offline");
}

// ---- commands ----------------------------------------------------------------

TEST(SimMqttCommands, PayloadTableRetainedAndRestart) {
    Rig rig;
    REQUIRE_BROKER(rig);
    // Waiting on the broker before the subscription: never applied.
    ASSERT_TRUE(rig.broker.publish({{"rig/fan_pwm/set", "25"}}, true));
    MqttRecorder rec(rig.broker.port(), "rig/#");
    auto sink = std::make_shared<RecordingSink>();
    bsync::CancellationToken token;
    (void)rig.start(rig.options(), token, sink);
    ASSERT_TRUE(rig.logged("ignoring retained MQTT command message"));
    EXPECT_EQ(rig.capture.with_message("ignoring retained MQTT command message")[0].field("topic"), "rig/fan_pwm/set");
    EXPECT_TRUE(sink->seen().empty());
    // Clear the retained command so the restart below replays nothing else.
    ASSERT_TRUE(rig.broker.publish({{"rig/fan_pwm/set", ""}}, true));

    struct Case {
        std::string topic;
        std::string payload;
        std::optional<std::string> call;   // what the sink is asked
        std::optional<std::string> echo;   // retained on the state topic
    };
    const std::vector<Case> cases = {
        {"rig/fan_pwm/set", " 25 ", "fan 25", "25"},
        {"rig/fan_pwm/set", "29.5", "fan 30", "30"},
        {"rig/fan_pwm/set", "45", "fan 45", "30"},
        {"rig/fan_pwm/set", "-3", "fan 0", std::nullopt},
        {"rig/target_watts/set", "1e9", "watts 1000000000", "6000"},
        {"rig/target_watts/set", "50", "watts 50", "100"},
        {"rig/target_temp/set", "22.4", "temp 22.4", "40"},
        {"rig/target_temp/set", "61", "temp 61.0", "60"},
        {"rig/target_temp/set", "NaN", std::nullopt, std::nullopt},
        {"rig/fan_pwm/set", "inf", std::nullopt, std::nullopt},
        {"rig/target_watts/set", "abc", std::nullopt, std::nullopt},
        {"rig/fan_pwm/set", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        const std::size_t before = sink->seen().size();
        const std::size_t echoes = rec.messages().size();
        ASSERT_TRUE(rig.broker.publish({{c.topic, c.payload}}, false));
        if (c.call) {
            ASSERT_TRUE(rig.pump_until([&] { return sink->seen().size() > before; }));
            EXPECT_EQ(sink->seen().back(), *c.call);
        }
        const std::string state_topic = c.topic.substr(0, c.topic.size() - 4) + "/state";
        if (c.echo) {
            ASSERT_TRUE(rig.wait_for(rec, [&](const Messages& ms) {
                return ms.size() > echoes && ms.back().topic == state_topic;
            }));
            EXPECT_EQ(rec.messages().back().payload, *c.echo);
        } else {
            // A marker published after the command shows it had its turn.
            ASSERT_TRUE(rig.broker.publish({{"rig/marker", c.payload}}, false));
            ASSERT_TRUE(rig.wait_for(rec, [](const Messages& ms) { return ms.back().topic == "rig/marker"; }));
            const Messages all = rec.messages();
            EXPECT_EQ(count_topic(Messages(all.begin() + static_cast<long>(echoes), all.end()), state_topic), 0U);
            if (!c.call) {
                EXPECT_EQ(sink->seen().size(), before);
            }
        }
    }
    EXPECT_TRUE(rig.capture.contains("MQTT/HA fan PWM command rejected"));
    EXPECT_TRUE(rig.capture.contains("MQTT/HA target-power command applied (clamped)"));

    // Broker restart: the whole plan runs again, and a command retained
    // meanwhile reaches the new subscription retained and is not applied.
    rig.capture.clear();
    rig.broker.stop();
    ASSERT_TRUE(rig.logged("MQTT eventloop error — reconnecting in 5s"));
    ASSERT_TRUE(rig.broker.start());
    MqttRecorder after(rig.broker.port(), "#");
    ASSERT_TRUE(rig.broker.publish({{"rig/target_watts/set", "900"}}, true));
    rig.clock.advance(5s);
    ASSERT_TRUE(rig.logged(
        "MQTT connected — (re)subscribed command topics and (re)published HA discovery/availability/state"));
    EXPECT_EQ(rig.capture.with_message(
                  "MQTT connected — (re)subscribed command topics and (re)published HA discovery/availability/state")[0]
                  .field("ops"),
              "20");
    ASSERT_TRUE(rig.logged("ignoring retained MQTT command message"));
    const auto calls = sink->seen();
    EXPECT_EQ(std::ranges::find(calls, "watts 900"), calls.end());
    token.cancel();
}

// The retained fan state is what the fans run, also when the daemon moved
// them without a command; controls the unit does not grant are neither
// advertised nor subscribed.
TEST(SimMqttCommands, FanStateFollowsTheAppliedDutyAndRefusedControlsStayAway) {
    Rig rig;
    REQUIRE_BROKER(rig);
    MqttRecorder rec(rig.broker.port(), "#");
    ASSERT_TRUE(rec.subscribed());
    auto sink = std::make_shared<RecordingSink>();
    sink->offer({ControlRange{20, 30}, std::nullopt, std::nullopt});
    sink->run_fans_at(30);
    bsync::CancellationToken token;
    (void)rig.start(rig.options(), token, sink);
    auto last_fan_state = [](const Messages& ms) -> std::optional<std::string> {
        for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
            if (it->topic == "rig/fan_pwm/state") return it->payload;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(rig.wait_for(rec, [&](const Messages& ms) { return last_fan_state(ms) == "30"; }));
    Messages ms = rec.messages();
    auto config_of = [&](std::string_view topic) {
        auto it = std::ranges::find_if(ms, [&](const auto& m) { return m.topic == topic; });
        return it == ms.end() ? std::optional<std::string>() : std::optional<std::string>(it->payload);
    };
    const auto fan_doc = config_of("homeassistant/number/brovand_ddeeff/fan_pwm_set/config");
    ASSERT_TRUE(fan_doc && !fan_doc->empty());
    const auto fan_json = nlohmann::json::parse(*fan_doc);
    EXPECT_EQ(fan_json["min"], 20);
    EXPECT_EQ(fan_json["max"], 30);
    EXPECT_EQ(config_of("homeassistant/number/brovand_ddeeff/target_watts_set/config"), "");
    EXPECT_EQ(config_of("homeassistant/climate/brovand_ddeeff/heater/config"), "");

    // The thermal loop brings the fans down: the state follows on the next
    // status document, retained, with no command in between.
    sink->run_fans_at(10);
    ASSERT_TRUE(rig.stats.first.send(R"({"type":"stats"})"));
    ASSERT_TRUE(rig.wait_for(rec, [&](const Messages& m) { return last_fan_state(m) == "10"; }));
    // An unchanged duty is not published again.
    const std::size_t published = count_topic(rec.messages(), "rig/fan_pwm/state");
    for (int i = 0; i < 3; ++i) {
        rig.clock.advance(1s);
        ASSERT_TRUE(rig.wait_for(rec, [&](const Messages& m) { return count_topic(m, "rig/state") >= std::size_t(i + 1); }));
    }
    EXPECT_EQ(count_topic(rec.messages(), "rig/fan_pwm/state"), published);
    MqttRecorder late(rig.broker.port(), "rig/fan_pwm/state");
    ASSERT_TRUE(late.wait_for([](const Messages& m) { return !m.empty(); }));
    EXPECT_EQ(late.messages()[0].payload, "10");
    EXPECT_TRUE(late.messages()[0].retain);

    // Not subscribed: a target-power command never reaches the sink.
    ASSERT_TRUE(rig.broker.publish({{"rig/target_watts/set", "900"}, {"rig/marker", "x"}}, false));
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& m) { return m.back().topic == "rig/marker"; }));
    (void)rig.pump_until([] { return false; }, 100ms);
    EXPECT_TRUE(sink->seen().empty());
    token.cancel();
}

// The broker is down for a long while with the queue full; once it is back
// the plan is not stuck behind the backlog and commands are served.
TEST(SimMqttCommands, PlanGoesPastAFullQueue) {
    Rig rig;
    REQUIRE_BROKER(rig);
    rig.broker.stop();
    auto sink = std::make_shared<RecordingSink>();
    bsync::CancellationToken token;
    (void)rig.start(rig.options(), token, sink);
    ASSERT_TRUE(rig.stats.first.send(R"({"type":"stats"})"));
    for (int i = 0; i < 40; ++i) {
        rig.clock.advance(1s);
        (void)rig.pump_until([] { return false; }, 20ms);
    }
    ASSERT_TRUE(rig.broker.start());
    MqttRecorder rec(rig.broker.port(), "rig/#");
    rig.clock.advance(5s);
    ASSERT_TRUE(rig.logged(
        "MQTT connected — (re)subscribed command topics and (re)published HA discovery/availability/state"));
    ASSERT_TRUE(rig.broker.publish({{"rig/fan_pwm/set", "25"}}, false));
    ASSERT_TRUE(rig.wait_for(rec, [](const Messages& ms) {
        return std::ranges::any_of(ms, [](const auto& m) { return m.topic == "rig/fan_pwm/state" && m.payload == "25"; });
    }));
    token.cancel();
}

// ---- the connection test -------------------------------------------------------

struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(fd, 4);
        socklen_t len = sizeof addr;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST(SimMqttConnectionTest, Outcomes) {
    Rig rig;
    if (!MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto is not installed";
    rig.broker.set_users({{"ha", "pw"}});
    ASSERT_TRUE(rig.broker.start());
    brovand_common::sim::TempRoot tmp;
    tmp.mkdir("/data");
    SilentListener silent;
    const std::string broker = "mqtt://127.0.0.1:" + std::to_string(rig.broker.port());
    tmp.write("/data/brovand.toml",
              "[mqtt]\nbroker = \"" + broker + "\"\nusername = \"ha\"\npassword = \"pw\"\n");

    auto run = [&](MqttConfigPayload body, std::function<void()> meanwhile = {}) {
        std::optional<ConnectionTestAnswer> out;
        auto task = [](Rig* r, brovand_common::fs::Root root, MqttConfigPayload b,
                       std::optional<ConnectionTestAnswer>* o) -> Task<void> {
            *o = co_await test_mqtt_connection(root, r->clock_ptr, std::move(b));
        };
        (void)rig.scope->spawn(task(&rig, tmp.root(), std::move(body), &out));
        if (meanwhile) meanwhile();
        EXPECT_TRUE(rig.pump_until([&] { return out.has_value(); }));
        return out ? nlohmann::json::array({nlohmann::json::parse(out->body), out->status}) : nlohmann::json();
    };
    auto payload = [&](std::string b, std::string user, std::string pw, std::string prefix = "brovand") {
        MqttConfigPayload p;
        p.broker = std::move(b);
        p.username = std::move(user);
        p.password = std::move(pw);
        p.topic_prefix = std::move(prefix);
        return p;
    };

    nlohmann::json ok = run(payload("  " + broker + " ", "ha", "<redacted>", "/miners/rig-7/"));
    ASSERT_TRUE(ok.is_array());
    EXPECT_EQ(ok[1], 200);
    EXPECT_EQ(ok[0]["client_id"], "brovand_test_1767225600000");
    EXPECT_EQ(ok[0]["broker"], broker);
    EXPECT_EQ(ok[0]["state_topic"], "miners/rig-7/state");
    EXPECT_EQ(ok[0]["availability_topic"], "miners/rig-7/availability");
    EXPECT_EQ(ok[0]["ok"], true);

    // The stored password is not handed to another broker, not even one on
    // the same host: the caller types it for a broker it is not saved for.
    for (const std::string& other : {std::string("mqtt://192.0.2.9:1883"),
                                     "mqtt://127.0.0.1:" + std::to_string(silent.port)}) {
        SCOPED_TRACE(other);
        nlohmann::json elsewhere = run(payload(other, "ha", "<redacted>"));
        EXPECT_EQ(elsewhere[1], 400);
        EXPECT_EQ(elsewhere[0]["message"], "The saved MQTT password is sent only to the saved broker — enter the "
                                           "password to test another broker");
    }

    nlohmann::json wrong = run(payload(broker, "ha", "nope"));
    EXPECT_EQ(wrong[1], 502);
    EXPECT_EQ(wrong[0]["message"], "MQTT connection test failed: Connection Refused: not authorised.");

    nlohmann::json tls = run(payload("mqtts://u:p@broker.lan:8883", "", ""));
    EXPECT_EQ(tls[1], 502);
    EXPECT_EQ(tls[0]["message"],
              "MQTT connection test failed: MQTT broker 'mqtts://broker.lan:8883' requests TLS (mqtts://) but this "
              "build has no MQTT TLS transport — refusing a plaintext connection test with credentials.");

    nlohmann::json refused = run(payload("mqtt://127.0.0.1:1", "", ""));
    EXPECT_EQ(refused[1], 502);
    EXPECT_EQ(refused[0]["message"], "MQTT connection test failed: Connection refused");

    nlohmann::json timed = run(payload("mqtt://127.0.0.1:" + std::to_string(silent.port), "", ""), [&] {
        (void)rig.pump_until([] { return false; }, 100ms);
        rig.clock.advance(5s);
    });
    EXPECT_EQ(timed[1], 502);
    EXPECT_EQ(timed[0]["message"],
              "MQTT connection test failed: timed out waiting for MQTT broker connection acknowledgement");

    nlohmann::json blank = run(payload("   ", "", ""));
    EXPECT_EQ(blank[1], 400);
    EXPECT_EQ(blank[0]["message"], "MQTT broker is required to run a connection test");
    nlohmann::json invalid = run(payload(broker, "ha", ""));
    EXPECT_EQ(invalid[1], 400);
    EXPECT_EQ(invalid[0]["message"], "MQTT username and password must either both be set or both be empty");
}

}  // namespace
}  // namespace brovand_api::mqtt

#include <brovand/modes/default/tasks/webhook_delivery.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;
namespace bsync = brovand_common::sync;

constexpr std::string_view CONFIG_PATH = "/data/brovand.toml";
// 2026-01-01T00:00:00Z, where the test clock's wall time starts.
constexpr std::uint64_t EPOCH_START = 1767225600;

std::string generic(const AlertEvent& alert) {
    config::WebhookConfig s;
    s.url = config::WebhookUrl("http://sink/hook");
    return build_alert_request(s, masked_alert(alert), "rig-7", 42, "").body.dump();
}

TEST(WebhookPayload, GenericBodyOfEveryKind) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        AlertEvent alert;
        std::string alert_json;
    };
    const std::vector<Case> cases = {
        {alert::EmergencyShutdown{85.3F, 2}, R"({"data":{"chain_id":2,"temp_c":85.30000305175781},"event":"emergency_shutdown"})"},
        {alert::EmergencyShutdown{nan, 0}, R"({"data":{"chain_id":0,"temp_c":null},"event":"emergency_shutdown"})"},
        {alert::FanFailure{0}, R"({"data":{"rpm":0},"event":"fan_failure"})"},
        {alert::PoolDisconnected{"stratum+tcp://worker:pw@pool.example.com:3333/path?x=1"},
         R"({"data":{"url":"pool.example.com:3333"},"event":"pool_disconnected"})"},
        {alert::MiningStopped{"no work"}, R"({"data":{"reason":"no work"},"event":"mining_stopped"})"},
        {alert::MiningStopped{"worker bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq dropped"},
         R"({"data":{"reason":"worker bc1qar…5mdq dropped"},"event":"mining_stopped"})"},
        {alert::HashboardOffline{1}, R"({"data":{"chain_id":1},"event":"hash_board_offline"})"},
        {alert::ThermalRestart{}, R"({"event":"thermal_restart"})"},
        {alert::HashrateDegraded{50.5, 100.0}, R"({"data":{"floor_ghs":100.0,"observed_ghs":50.5},"event":"hashrate_degraded"})"},
        {alert::HashrateRecoveryExhausted{3, 50.0, std::numeric_limits<double>::infinity()},
         R"({"data":{"attempts":3,"floor_ghs":null,"observed_ghs":50.0},"event":"hashrate_recovery_exhausted"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert_json);
        EXPECT_EQ(generic(c.alert), R"({"alert":)" + c.alert_json + R"(,"miner":"rig-7","timestamp":42})");
    }
}

// ---- the task over a loopback sink ------------------------------------------

struct Rig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::TempRoot tmp;
    CaptureSubscriber capture;
    // Straight onto the queue: the gate in front of it is tested on its own.
    std::pair<bsync::mpsc::Sender<AlertNotice>, AlertReceiver> alerts =
        bsync::mpsc::channel<AlertNotice>(ALERT_QUEUE_CAPACITY);
    std::optional<config::WebhookConfig> initial;
    WebhookSenderSeams seams;

    Rig() {
        tmp.mkdir("/data");
        seams.root = tmp.root();
        seams.clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
        seams.timeout = 150ms;
    }

    void config(std::string_view webhook_section) const { tmp.write(CONFIG_PATH, webhook_section); }

    void send(AlertEvent alert) { ASSERT_TRUE(alerts.first.try_send(AlertNotice{std::move(alert)})); }

    // Runs the sender while `script` runs, from after its first reload;
    // stops it when the script ends.
    void run(std::function<Task<void>(Rig&)> script) {
        auto body = [](Rig* r, std::function<Task<void>(Rig&)> s) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            auto handle = scope.spawn(webhook_sender_task(r->initial, stop, std::move(r->alerts.second), "rig-7",
                                                          std::string(CONFIG_PATH), r->seams));
            co_await settle(*r);
            co_await s(*r);
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(script)));
        ASSERT_TRUE(done && *done);
        EXPECT_TRUE(capture.contains("Webhook alert task stopping"));
    }

    // Lets the sender take what is queued (deliveries run off the context).
    static Task<void> settle(Rig& r) { co_await r.clock.sleep(1s); }

    // Queues `alert` and lets the sender take it.
    static std::function<Task<void>(Rig&)> deliver(AlertEvent alert) {
        return [alert](Rig& r) -> Task<void> {
            r.send(alert);
            co_await settle(r);
        };
    }

    // No log line quotes any of `secrets`.
    void expect_logs_free_of(const std::vector<std::string>& secrets) const {
        for (const auto& e : capture.events()) {
            for (const auto& s : secrets) EXPECT_EQ(e.body.find(s), std::string::npos) << e.body;
        }
    }
};

TEST(SimWebhookSender, EachFormatIsPostedToItsTarget) {
    struct Case {
        const char* name;
        bool tls;
        std::string section;  // "{base}" is the sink
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"generic", false, "enabled = true\nurl = \"{base}/hook\"\n", "/hook",
         R"({"alert":{"data":{"chain_id":2,"temp_c":85.30000305175781},"event":"emergency_shutdown"},"miner":"rig-7","timestamp":)" +
             std::to_string(EPOCH_START + 1) + "}"},  // one second into the run
        {"discord", true, "enabled = true\nformat = \"discord\"\nurl = \"{base}/api/webhooks/1/tok\"\n",
         "/api/webhooks/1/tok", R"({"content":"[rig-7] Thermal safety event — chain 2 at 85.3C"})"},
        {"slack", false, "enabled = true\nformat = \"slack\"\nurl = \"{base}/services/T/B/x\"\n", "/services/T/B/x",
         R"({"text":"[rig-7] Thermal safety event — chain 2 at 85.3C"})"},
        {"telegram", true,
         "enabled = true\nformat = \"telegram\"\ntelegram_bot_token = \" 123:ABC \"\ntelegram_chat_id = \"-100\"\n",
         "/bot123:ABC/sendMessage", R"({"chat_id":"-100","text":"[rig-7] Thermal safety event — chain 2 at 85.3C"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer sink(c.tls);
        sink.route(c.target, LoopbackReply{200, "", {}, {}});
        Rig rig;
        // Nothing here waits out the client's timeout, and a TLS handshake
        // on a slow (or emulated) CPU takes longer than the failure cases'.
        rig.seams.timeout = 5s;
        if (c.tls) rig.seams.trust_pem = sink.certificate_pem();
        rig.seams.telegram_api_base = sink.base_url();
        const std::string section = fmt::format(fmt::runtime(c.section), fmt::arg("base", sink.base_url()));
        rig.config("[webhook]\n" + section);
        rig.run(Rig::deliver(alert::EmergencyShutdown{85.3F, 2}));
        const auto reqs = sink.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, c.target);
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_TRUE(rig.capture.contains("Webhook sent"));
    }
}

// A Telegram destination has no URL: the start still tells it is enabled.
TEST(SimWebhookSender, StartTellsATelegramDestinationIsEnabled) {
    Rig rig;
    config::BrovandConfig config;
    config.webhook = config::WebhookConfig{.enabled = true,
                                           .format = config::WebhookFormat::Telegram,
                                           .telegram_bot_token = brovand_common::SecretString("123:ABC"),
                                           .telegram_chat_id = "-100"};
    auto body = [](Rig* r, config::BrovandConfig c) -> Task<void> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        bsync::CancellationToken stop;
        (void)start_alert_webhook(scope, c, stop, std::string(CONFIG_PATH), r->seams);
        stop.cancel();
        co_await scope.join_all();
    };
    auto done = brovand_common::sim::run_until(rig.io, rig.clock, body(&rig, config));
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE(rig.capture.contains("Webhook alert system enabled — critical events will POST to configured URL"));
    rig.expect_logs_free_of({"123:ABC"});
}

TEST(SimWebhookSender, FailuresAreLoggedOnceWithoutTheTokenAndNeverRetried) {
    LoopbackHttpServer sink;
    const std::string secret_path = "/api/webhooks/42/s3cr3tT0ken";
    Rig rig;
    auto use = [&](std::uint16_t status, std::chrono::milliseconds delay) {
        sink.route(secret_path, LoopbackReply{status, "", {}, delay});
    };
    rig.config(fmt::format("[webhook]\nenabled = true\nformat = \"discord\"\nurl = \"{}{}?wait=true\"\n",
                           sink.base_url(), secret_path));
    rig.run([&](Rig& r) -> Task<void> {
        use(500, 0ms);
        r.send(alert::FanFailure{100});
        co_await Rig::settle(r);
        use(brovand_common::sim::LOOPBACK_RESET, 0ms);
        r.send(alert::FanFailure{200});
        co_await Rig::settle(r);
        use(200, 400ms);  // past the client's timeout
        r.send(alert::FanFailure{300});
        co_await Rig::settle(r);
        co_await r.clock.sleep(10s);
    });
    EXPECT_EQ(sink.requests().size(), 3u);
    const auto status = rig.capture.with_message("Webhook send failed with non-success HTTP status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].field("status"), "500 Internal Server Error");
    EXPECT_EQ(status[0].field("event"), "fan_failure");
    EXPECT_EQ(rig.capture.with_message("Webhook send failed — alert was not delivered").size(), 2u);
    EXPECT_FALSE(rig.capture.contains("Webhook sent"));
    rig.expect_logs_free_of({"s3cr3tT0ken", "/api/webhooks", "wait=true"});
}

TEST(SimWebhookSender, DisabledBlankAndFilteredAlertsAreDropped) {
    LoopbackHttpServer sink;
    sink.route("/hook", LoopbackReply{200, "", {}, {}});
    struct Case {
        std::string section;
        AlertEvent alert;
        const char* dropped_as;  // nullptr: delivered
    };
    const std::vector<Case> cases = {
        {"enabled = false\nurl = \"{}/hook\"\n", alert::ThermalRestart{}, "Webhook disabled — alert dropped"},
        {"enabled = true\nurl = \"   \"\n", alert::ThermalRestart{}, "Webhook disabled — alert dropped"},
        {"enabled = true\nformat = \"telegram\"\ntelegram_chat_id = \"1\"\n", alert::ThermalRestart{},
         "Webhook disabled — alert dropped"},
        {"enabled = true\nurl = \"{}/hook\"\nevents = [\"fan_failure\"]\n", alert::HashboardOffline{1},
         "Webhook: event filtered out by config"},
        {"enabled = true\nurl = \"{}/hook\"\nevents = [\"hash_board_offline\"]\n", alert::HashboardOffline{1},
         "Webhook: event filtered out by config"},
        {"enabled = true\nurl = \"{}/hook\"\nevents = [\"hashboard_offline\"]\n", alert::HashboardOffline{1}, nullptr},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        Rig rig;
        rig.config("[webhook]\n" + fmt::format(fmt::runtime(c.section), sink.base_url()));
        rig.run(Rig::deliver(c.alert));
        if (c.dropped_as != nullptr) {
            const auto lines = rig.capture.with_message(c.dropped_as);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field("event"), alert_kind_name(c.alert));
        } else {
            ++delivered;
        }
        EXPECT_EQ(sink.requests().size(), delivered);
    }
}

TEST(SimWebhookSender, ReloadsEveryFiveSecondsAndKeepsSettingsOverABadFile) {
    LoopbackHttpServer sink;
    sink.route("/bot123:SECRET/sendMessage", LoopbackReply{200, "", {}, {}});
    Rig rig;
    rig.seams.telegram_api_base = sink.base_url();
    const auto section = [](std::string_view chat) {
        return fmt::format(
            "[webhook]\nenabled = true\nformat = \"telegram\"\ntelegram_bot_token = \"123:SECRET\"\n"
            "telegram_chat_id = \"{}\"\n",
            chat);
    };
    rig.config(section("1"));
    std::vector<std::size_t> reloads;
    rig.run([&](Rig& r) -> Task<void> {
        reloads.push_back(r.capture.with_message("Reloaded webhook config from brovand.toml").size());
        r.send(alert::ThermalRestart{});
        co_await Rig::settle(r);
        r.config(section("2"));
        co_await r.clock.sleep(5s);
        reloads.push_back(r.capture.with_message("Reloaded webhook config from brovand.toml").size());
        r.config(section("2"));  // the same values rewritten
        co_await r.clock.sleep(5s);
        reloads.push_back(r.capture.with_message("Reloaded webhook config from brovand.toml").size());
        // The faulty line holds the bot token.
        r.config("[webhook]\nenabled = true\ntelegram_bot_token = \"123:SECRET\" oops\n");
        co_await r.clock.sleep(10s);
        r.send(alert::ThermalRestart{});
        co_await Rig::settle(r);
        // A closed queue leaves the reloads going.
        r.alerts.first = bsync::mpsc::channel<AlertNotice>(1).first;
        r.config(section("3"));
        co_await r.clock.sleep(5s);
        reloads.push_back(r.capture.with_message("Reloaded webhook config from brovand.toml").size());
        // Emptied (rewritten in place, or lost): not the disabled default.
        r.config("\n");
        co_await r.clock.sleep(5s);
        reloads.push_back(r.capture.with_message("Reloaded webhook config from brovand.toml").size());
    });
    // The first tick found the disabled default replaced.
    EXPECT_EQ(reloads, (std::vector<std::size_t>{1, 2, 2, 3, 3}));
    const auto reqs = sink.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["chat_id"], "1");
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["chat_id"], "2");

    const auto warnings = rig.capture.with_message("Failed to reload webhook config — keeping previous runtime settings");
    // Told once, not at every tick the file stays refused; a reload that
    // took lets the next fault be told at once.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].field("error"),
              "failed to read config file: " + std::string(CONFIG_PATH) + ": the file is empty");
    const std::string error = warnings[0].field("error").value_or("");
    EXPECT_NE(error.find("TOML parse error at line 3, column"), std::string::npos) << error;
    EXPECT_EQ(warnings[0].field("path"), CONFIG_PATH);
    rig.expect_logs_free_of({"SECRET", "/bot"});
}

TEST(SimWebhookSender, SixtyFourQueuedAlertsAreDeliveredInOrder) {
    LoopbackHttpServer sink;
    sink.route("/hook", LoopbackReply{204, "", {}, {}});
    Rig rig;
    rig.config(fmt::format("[webhook]\nenabled = true\nurl = \"{}/hook\"\n", sink.base_url()));
    rig.run([](Rig& r) -> Task<void> {
        // Queued in one go: the sender takes none before the last.
        for (std::uint32_t i = 0; i < ALERT_QUEUE_CAPACITY; ++i) r.send(alert::FanFailure{i});
        // The producer of a 65th finds the queue full and drops it.
        EXPECT_FALSE(r.alerts.first.try_send(AlertNotice{alert::FanFailure{999}}));
        co_await Rig::settle(r);
    });
    const auto reqs = sink.requests();
    ASSERT_EQ(reqs.size(), ALERT_QUEUE_CAPACITY);
    for (std::uint32_t i = 0; i < ALERT_QUEUE_CAPACITY; ++i) {
        EXPECT_EQ(nlohmann::json::parse(reqs[i].body)["alert"]["data"]["rpm"], i);
    }
}

}  // namespace
}  // namespace brovand::daemon

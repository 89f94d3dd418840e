// The webhook delivery task over a loopback sink, and the mining-sync
// listener over an injected bus.

#include <brovand_api/webhook/delivery.hpp>
#include <brovand_api/webhook/listener.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/watch.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brovand_api::webhook {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;
namespace bsync = brovand_common::sync;

LoopbackReply reply(std::uint16_t status, std::string body = "",
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    LoopbackReply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

struct DeliveryRig {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    CaptureSubscriber capture{brovand_common::log::Level::Debug};
    LoopbackHttpServer sink;
    std::pair<bsync::watch::Sender<WebhookSettings>, bsync::watch::Receiver<WebhookSettings>> settings =
        bsync::watch::channel(WebhookSettings{});
    std::pair<WebhookQueueSender, WebhookQueueReceiver> queue = bsync::mpsc::channel<WebhookEvent>(64);
    WebhookRetryPolicy policy{.request_timeout = 300ms, .retry_delay = 500ms, .max_retries = 2};
    DeliverySeams seams;

    explicit DeliveryRig(bool tls = false) : sink(tls) {
        seams.clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
        seams.telegram_api_base = sink.base_url();
        if (tls) seams.trust_pem = sink.certificate_pem();
        configure(sink.base_url() + "/hook");
    }
    void configure(std::string url, WebhookFormat format = WebhookFormat::Generic) {
        WebhookSettings s;
        s.url = std::move(url);
        s.host = "rig-7";
        s.enabled = true;
        s.format = format;
        s.telegram_bot_token = "TOKEN";
        s.telegram_chat_id = "42";
        (void)settings.first.send(std::move(s));
    }
    void edit(const std::function<void(WebhookSettings&)>& change) {
        WebhookSettings s = *settings.first.borrow();
        change(s);
        (void)settings.first.send(std::move(s));
    }
    void send(WebhookEvent e) { ASSERT_TRUE(queue.first.try_send(std::move(e))); }

    // Runs the task while `script` runs; the clock jumps whenever nothing else
    // can move (requests run off the context and are waited for).
    void run(std::function<Task<void>(DeliveryRig&)> script) {
        auto body = [](DeliveryRig* r, std::function<Task<void>(DeliveryRig&)> s) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop;
            auto handle = scope.spawn(delivery_task(r->policy, std::move(r->settings.second),
                                                    std::move(r->queue.second), stop, r->seams));
            co_await s(*r);
            stop.cancel();
            co_await scope.join_all();
        };
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(script)));
        ASSERT_TRUE(done && *done);
    }
    static Task<void> settle(DeliveryRig& r, std::chrono::seconds d = 20s) { co_await r.clock.sleep(d); }

    std::vector<std::string> warn_attempts(std::string_view message) const {
        std::vector<std::string> out;
        for (const auto& e : capture.with_message(message)) out.push_back(e.field("attempt").value_or("?"));
        return out;
    }
};

TEST(SimWebhookDelivery, OutcomesOfOneEvent) {
    struct Case {
        const char* name;
        std::vector<LoopbackReply> script;
        LoopbackReply standing;
        std::size_t requests;
        std::vector<std::string> non_success;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"204 at once", {}, reply(204), 1, {}, true},
        {"500 three times", {}, reply(500, "no"), 3, {"0", "1", "2"}, false},
        {"fails twice, then 200", {reply(500), reply(502)}, reply(200, "ok"), 3, {"0", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryRig rig;
        rig.sink.route("/hook", c.standing);
        rig.sink.script("/hook", c.script);
        rig.send(WebhookEvent{ShareMilestone{100}});
        rig.run([](DeliveryRig& r) { return DeliveryRig::settle(r); });
        const auto requests = rig.sink.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        const auto body = nlohmann::json::parse(requests[0].body);
        EXPECT_EQ(body.at("alert").at("event"), "share_milestone");
        EXPECT_EQ(body.at("alert").at("data").at("accepted"), 100);
        EXPECT_EQ(body.at("miner"), "rig-7");
        EXPECT_EQ(rig.warn_attempts("webhook non-success HTTP status"), c.non_success);
        EXPECT_EQ(rig.capture.contains("webhook delivered"), c.delivered);
        EXPECT_EQ(rig.capture.contains("webhook NOT delivered after all retries — alert lost (best-effort)"),
                  !c.delivered);
        if (c.delivered) {
            EXPECT_EQ(rig.capture.with_message("webhook delivered")[0].field("attempt"),
                      std::to_string(c.requests - 1));
        } else {
            EXPECT_EQ(rig.capture.with_message("webhook NOT delivered after all retries — alert lost (best-effort)")[0]
                          .field("attempts"),
                      "3");
        }
    }
}

TEST(SimWebhookDelivery, TransportFailuresCarryTheirKind) {
    {
        DeliveryRig rig;
        rig.sink.route("/hook", reply(200, "", 1000ms));
        rig.send(WebhookEvent{LuckyShare{}});
        rig.run([](DeliveryRig& r) { return DeliveryRig::settle(r); });
        const auto fails = rig.capture.with_message("webhook send failed (endpoint down/slow/unreachable)");
        ASSERT_EQ(fails.size(), 3U);
        EXPECT_EQ(fails[0].field("error_timeout"), "true");
        EXPECT_EQ(fails[0].field("error_connect"), "false");
    }
    {
        DeliveryRig rig;
        rig.configure("http://127.0.0.1:1/hook");
        rig.send(WebhookEvent{LuckyShare{}});
        rig.run([](DeliveryRig& r) { return DeliveryRig::settle(r); });
        const auto fails = rig.capture.with_message("webhook send failed (endpoint down/slow/unreachable)");
        ASSERT_EQ(fails.size(), 3U);
        EXPECT_EQ(fails[2].field("error_connect"), "true");
        EXPECT_EQ(fails[2].field("attempt"), "2");
    }
}

TEST(SimWebhookDelivery, HttpsAndTelegram) {
    DeliveryRig rig(true);
    // Nothing here waits out a timeout, and a TLS handshake on a slow (or
    // emulated) CPU can take longer than the failure cases' 300 ms: a retry
    // would post the first event twice.
    rig.policy.request_timeout = 5s;
    rig.sink.route("/hook", reply(200, ""));
    rig.sink.route("/botTOKEN/sendMessage", reply(200, "{}"));
    rig.send(WebhookEvent{ShareMilestone{200}});
    rig.run([](DeliveryRig& r) -> Task<void> {
        co_await DeliveryRig::settle(r, 2s);
        r.configure("", WebhookFormat::Telegram);
        r.send(WebhookEvent{LuckyShare{1234567.89}});
        co_await DeliveryRig::settle(r, 2s);
    });
    const auto requests = rig.sink.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/hook");
    EXPECT_EQ(requests[1].target, "/botTOKEN/sendMessage");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body).value("chat_id", ""), "42");
}

TEST(SimWebhookDelivery, DisabledFilteredAndChangedSettings) {
    DeliveryRig rig;
    rig.sink.route("/hook", reply(204, ""));
    rig.run([](DeliveryRig& r) -> Task<void> {
        r.edit([](WebhookSettings& s) { s.enabled = false; });
        r.send(WebhookEvent{ShareMilestone{100}});
        co_await DeliveryRig::settle(r, 1s);
        r.edit([](WebhookSettings& s) {
            s.enabled = true;
            s.url = "   ";
        });
        r.send(WebhookEvent{ShareMilestone{100}});
        co_await DeliveryRig::settle(r, 1s);
        r.configure(r.sink.base_url() + "/hook", WebhookFormat::Telegram);
        r.edit([](WebhookSettings& s) { s.telegram_bot_token = "  "; });
        r.send(WebhookEvent{ShareMilestone{100}});
        co_await DeliveryRig::settle(r, 1s);
        r.configure(r.sink.base_url() + "/hook");
        r.edit([](WebhookSettings& s) { s.events = {"Share_Milestone", "hash_board_offline"}; });
        r.send(WebhookEvent{ShareMilestone{100}});
        r.send(WebhookEvent{HashBoardOffline{1}});
        co_await DeliveryRig::settle(r, 1s);
        r.edit([](WebhookSettings& s) { s.events = {"hashboard_offline"}; });
        r.send(WebhookEvent{HashBoardOffline{1}});
        co_await DeliveryRig::settle(r, 1s);
    });
    EXPECT_EQ(rig.capture.with_message("webhook disabled — event dropped").size(), 3U);
    EXPECT_EQ(rig.capture.with_message("webhook: event filtered out by allow-list").size(), 2U);
    const auto requests = rig.sink.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("alert").at("event"), "hash_board_offline");
}

TEST(SimWebhookDelivery, ShutdownDuringAPause) {
    DeliveryRig rig;
    rig.sink.route("/hook", reply(500, ""));
    rig.send(WebhookEvent{ShareMilestone{100}});
    rig.run([](DeliveryRig& r) -> Task<void> {
        // The first attempt fails; the pause after it is under way.
        while (r.sink.requests().empty()) co_await r.clock.sleep(10ms);
        co_return;
    });
    EXPECT_EQ(rig.sink.requests().size(), 1U);
    EXPECT_TRUE(rig.capture.contains("webhook dispatcher stopping (shutdown)"));
    EXPECT_FALSE(rig.capture.contains("webhook NOT delivered after all retries — alert lost (best-effort)"));
}

// ---- the mining-sync listener ----------------------------------------------------

std::string accepted() { return R"({"type":"mining_sync","timestamp_ms":1,"event":"share_accepted","count":5})"; }

TEST(WebhookListener, ReadsMessagesStrictly) {
    struct Case {
        std::string text;
        std::optional<ListenedKind> kind;  // empty: unreadable
        std::optional<double> difficulty = std::nullopt;
    };
    const std::vector<Case> cases = {
        {accepted(), ListenedKind::ShareAccepted},
        {R"({"type":"t","timestamp_ms":1,"event":"lucky_share"})", ListenedKind::LuckyShare},
        {R"({"type":"t","timestamp_ms":1,"event":"lucky_share","difficulty":null})", ListenedKind::LuckyShare},
        {R"({"type":"t","timestamp_ms":1,"event":"lucky_share","difficulty":1234567.89})", ListenedKind::LuckyShare,
         1234567.89},
        {R"({"type":"t","timestamp_ms":1,"event":"share_rejected"})", ListenedKind::Other},
        {R"({"type":"t","timestamp_ms":1,"event":"share_accepted","extra":[1,2]})", ListenedKind::ShareAccepted},
        {R"(["t",1,"share_accepted"])", ListenedKind::ShareAccepted},
        {R"({"type":"t","timestamp_ms":1,"event":"mode_change"})", std::nullopt},
        {R"({"type":"t","event":"share_accepted"})", std::nullopt},
        {R"({"type":"t","timestamp_ms":1,"event":"lucky_share","difficulty":"high"})", std::nullopt},
        {R"({"type":"t","timestamp_ms":1,"event":"share_accepted","event":"share_accepted"})", std::nullopt},
        {R"({"type":"t","timestamp_ms":1,"event":"share_accept\u0065d"})", ListenedKind::ShareAccepted},
        {R"("share_accepted")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto strict = decode_mining_sync(c.text);
        ASSERT_EQ(strict.has_value(), c.kind.has_value());
        if (strict) {
            EXPECT_EQ(strict->kind, *c.kind);
            EXPECT_EQ(strict->difficulty, c.difficulty);
        }
        // The listener's shortcut gives the same outcome: an event or none.
        const auto read = read_mining_sync(c.text);
        const bool acts = strict && strict->kind != ListenedKind::Other;
        EXPECT_EQ(read && read->kind != ListenedKind::Other, acts);
        if (acts) {
            EXPECT_EQ(read->difficulty, strict->difficulty);
        }
    }
    // Without either name the text is passed over, whatever it holds.
    const auto nonce = read_mining_sync(R"({"type":"t","timestamp_ms":1,"event":"nonce_burst","count":3})");
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->kind, ListenedKind::Other);
}

struct ListenerRig {
    boost::asio::io_context io;
    CaptureSubscriber capture{brovand_common::log::Level::Debug};
    std::pair<bsync::broadcast::Sender<std::string>, bsync::broadcast::Receiver<std::string>> bus;
    std::pair<WebhookQueueSender, WebhookQueueReceiver> queue = bsync::mpsc::channel<WebhookEvent>(64);

    explicit ListenerRig(std::size_t bus_capacity = 256) : bus(bsync::broadcast::channel<std::string>(bus_capacity)) {}

    // Publishes the texts before the listener reads any, then closes the bus:
    // the listener reads what it still holds and ends.
    void run(const std::function<void(ListenerRig&)>& feed) {
        auto body = [](ListenerRig* r, std::function<void(ListenerRig&)> f) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            auto handle = scope.spawn(
                event_listener_task(r->bus.first.subscribe(), 100, bsync::CancellationToken(), r->queue.first));
            f(*r);
            r->bus.first = bsync::broadcast::channel<std::string>(1).first;
            (void)co_await handle.join();
        };
        auto done = brovand_common::sim::run_until(io, body(this, feed));
        ASSERT_TRUE(done && *done);
        EXPECT_TRUE(capture.contains("mining-sync bus closed — webhook bridge exiting"));
    }
    void publish(const std::string& text, std::size_t times = 1) {
        for (std::size_t i = 0; i < times; ++i) (void)bus.first.send(text);
    }
    std::vector<WebhookEvent> events() {
        std::vector<WebhookEvent> out;
        while (auto e = queue.second.try_recv()) out.push_back(std::move(*e));
        return out;
    }
};

TEST(WebhookListener, MilestonesLuckySharesAndDrops) {
    ListenerRig rig;
    rig.run([](ListenerRig& r) {
        r.publish(accepted(), 99);
        // A lucky share is an accepted one too: it is the 100th.
        r.publish(R"({"type":"t","timestamp_ms":1,"event":"lucky_share","difficulty":5.5})");
        // Unreadable and other kinds count nothing.
        r.publish(R"({"type":"t","timestamp_ms":1,"event":"share_accepted","difficulty":"high"})");
        r.publish(R"({"type":"t","timestamp_ms":1,"event":"job_received"})");
        r.publish(accepted(), 99);
        r.publish(R"({"type":"t","timestamp_ms":1,"event":"lucky_share"})");
    });
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0], WebhookEvent{LuckyShare{5.5}});
    EXPECT_EQ(events[1], WebhookEvent{ShareMilestone{100}});
    EXPECT_EQ(events[2], WebhookEvent{LuckyShare{std::nullopt}});
    EXPECT_EQ(events[3], WebhookEvent{ShareMilestone{200}});
}

TEST(WebhookListener, LagAndFullQueue) {
    ListenerRig rig;
    // 306 messages on a bus of 256 before the listener reads: the oldest 50 are lost to it.
    rig.run([](ListenerRig& r) { r.publish(accepted(), 306); });
    const auto lagged = rig.capture.with_message("webhook bridge lagged mining-sync bus");
    ASSERT_EQ(lagged.size(), 1U);
    EXPECT_EQ(lagged[0].field("skipped"), "50");
    auto events = rig.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1], WebhookEvent{ShareMilestone{200}});

    // The queue full when the 300th share is counted: dropped, next at 400.
    ListenerRig full(512);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(full.queue.first.try_send(WebhookEvent{ThermalRestart{}}));
    full.run([](ListenerRig& r) {
        for (int i = 0; i < 4; ++i) r.publish(accepted(), 100);
    });
    const auto drops = full.capture.with_message("webhook queue full — event dropped (endpoint slow/down)");
    EXPECT_EQ(drops.size(), 4U);
    EXPECT_EQ(drops[0].field("event"), "share_milestone");
}

}  // namespace
}  // namespace brovand_api::webhook

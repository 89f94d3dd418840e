// The notification rule every alert producer goes through, on given times,
// and the texts a reminder or a clear is posted with.

#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/tasks/webhook_delivery.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::clock::Duration;
using brovand_common::clock::Instant;

const Instant T0{std::chrono::hours(1)};

// What the gate let through, with the second it came at.
struct Seen {
    std::int64_t at_s;
    AlertPhase phase;
    std::int64_t lasted_s;
    friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{" << s.at_s << "s phase " << static_cast<int>(s.phase) << " lasted " << s.lasted_s << "s}";
}

struct Script {
    AlertGate gate;
    std::vector<Seen> seen;

    void note(const std::optional<AlertNotice>& n, Duration at) {
        if (!n) return;
        seen.push_back({std::chrono::duration_cast<std::chrono::seconds>(at).count(), n->phase, n->lasted.count()});
    }
    // The condition raised every `every` from `from` to before `to`.
    void hold(const AlertEvent& e, Duration from, Duration to, Duration every = 5s) {
        for (Duration t = from; t < to; t += every) note(gate.raise(e, T0 + t), t);
    }
    void clear(const AlertEvent& e, Duration at) { note(gate.clear(alert_key(e), T0 + at), at); }
};

TEST(AlertGate, APersistentConditionStartsRemindsEveryFifteenMinutesAndClearsOnce) {
    Script s;
    s.hold(alert::FanFailure{0}, 0s, 40min);
    s.clear(alert::FanFailure{0}, 40min);
    s.clear(alert::FanFailure{0}, 40min + 5s);  // not active any more: nothing
    EXPECT_EQ(s.seen, (std::vector<Seen>{{0, AlertPhase::Started, 0},
                                         {900, AlertPhase::Reminder, 900},
                                         {1800, AlertPhase::Reminder, 1800},
                                         {2400, AlertPhase::Cleared, 2400}}));
}

TEST(AlertGate, AFlappingConditionIsHeldBackUntilThePeriodHasPassed) {
    Script s;
    const AlertEvent stall = alert::FanFailure{0};
    s.hold(stall, 0s, 10s);
    s.clear(stall, 10s);
    // Starts again within 15 minutes of the start told: quiet, and so is
    // its end.
    s.hold(stall, 20s, 40s);
    s.clear(stall, 40s);
    s.hold(stall, 60s, 16min);
    s.clear(stall, 16min);
    EXPECT_EQ(s.seen, (std::vector<Seen>{{0, AlertPhase::Started, 0},
                                         {10, AlertPhase::Cleared, 10},
                                         // Told once the period is over, with how long this run held.
                                         {900, AlertPhase::Started, 840},
                                         {960, AlertPhase::Cleared, 900}}));
}

TEST(AlertGate, EachKindAndChainIsItsOwnCondition) {
    AlertGate gate;
    struct Case {
        AlertEvent event;
        bool passes;
    };
    const std::vector<Case> cases = {
        {alert::HashboardOffline{1}, true},
        {alert::HashboardOffline{2}, true},  // another chain
        {alert::HashboardOffline{1}, false},
        {alert::FanFailure{0}, true},        // another kind
        {alert::FanFailure{1200}, false},    // the same condition, other data
        {alert::EmergencyShutdown{80.0F, 0}, true},
        {alert::EmergencyShutdown{81.0F, 7}, false},  // the unit's one emergency, whichever chain reads hottest
        // One-time events are never held back.
        {alert::ThermalRestart{}, true},
        {alert::ThermalRestart{}, true},
        {alert::HashrateRecoveryExhausted{3, 1.0, 2.0}, true},
        {alert::HashrateRecoveryExhausted{3, 1.0, 2.0}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<AlertNotice> n = gate.raise(cases[i].event, T0 + std::chrono::seconds(i));
        ASSERT_EQ(n.has_value(), cases[i].passes);
        if (n) {
            EXPECT_EQ(n->event, cases[i].event);
            EXPECT_EQ(n->phase, AlertPhase::Started);
        }
    }
    // A clear carries the event the condition started with.
    const std::optional<AlertNotice> cleared = gate.clear(alert_key_of<alert::FanFailure>(), T0 + 60s);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->event, AlertEvent(alert::FanFailure{0}));
    EXPECT_FALSE(gate.clear(alert_key_of<alert::HashboardOffline>(3), T0 + 60s).has_value());
    // The emergency's clear reaches it whichever chain it named.
    const std::optional<AlertNotice> cool = gate.clear(alert_key_of<alert::EmergencyShutdown>(), T0 + 60s);
    ASSERT_TRUE(cool.has_value());
    EXPECT_EQ(cool->event, AlertEvent(alert::EmergencyShutdown{80.0F, 0}));
    EXPECT_FALSE(gate.clear(alert_key_of<alert::ThermalRestart>(), T0 + 60s).has_value());
}

// Copies of one sender share its gate: two producers of a condition do not
// each start it.
TEST(AlertGate, SenderCopiesShareOneGate) {
    auto clock = std::make_shared<brovand_common::clock::RealClock>();
    auto [tx, rx] = alert_channel(4, clock);
    const AlertSender other = tx;
    ASSERT_TRUE(tx.try_send(alert::FanFailure{0}));
    ASSERT_TRUE(other.try_send(alert::FanFailure{0}));  // held back: still success
    other.clear(alert_key_of<alert::FanFailure>());
    auto first = rx.try_recv();
    auto second = rx.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->phase, AlertPhase::Started);
    EXPECT_EQ(second->phase, AlertPhase::Cleared);
    EXPECT_FALSE(rx.try_recv());
    // A full queue is reported to the producer.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(alert::ThermalRestart{}));
    const auto dropped = tx.try_send(alert::ThermalRestart{});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "no available capacity");
}

TEST(AlertNoticePayload, RemindersAndClearsSayHowLongTheConditionHeld) {
    struct Case {
        config::WebhookFormat format;
        AlertPhase phase;
        std::chrono::seconds lasted;
        std::string body;
    };
    const std::vector<Case> cases = {
        {config::WebhookFormat::Generic, AlertPhase::Started, 0s,
         R"({"alert":{"data":{"rpm":0},"event":"fan_failure"},"miner":"rig","timestamp":7})"},
        {config::WebhookFormat::Generic, AlertPhase::Reminder, 900s,
         R"({"alert":{"data":{"rpm":0},"duration_s":900,"event":"fan_failure","phase":"reminder"},"miner":"rig","timestamp":7})"},
        {config::WebhookFormat::Generic, AlertPhase::Cleared, 1805s,
         R"({"alert":{"data":{"rpm":0},"duration_s":1805,"event":"fan_failure","phase":"cleared"},"miner":"rig","timestamp":7})"},
        {config::WebhookFormat::Discord, AlertPhase::Reminder, 900s,
         R"x({"content":"[rig] Fan failure — last RPM 0 (still active after 15m)"})x"},
        {config::WebhookFormat::Slack, AlertPhase::Cleared, 7500s,
         R"x({"text":"[rig] Resolved: Fan failure — last RPM 0 (cleared after 2h 5m)"})x"},
        {config::WebhookFormat::Telegram, AlertPhase::Cleared, 45s,
         R"x({"chat_id":"-1","text":"[rig] Resolved: Fan failure — last RPM 0 (cleared after 45s)"})x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        config::WebhookConfig settings;
        settings.format = c.format;
        settings.url = config::WebhookUrl("http://sink/hook");
        settings.telegram_chat_id = "-1";
        const auto request =
            build_notice_request(settings, AlertNotice{alert::FanFailure{0}, c.phase, c.lasted}, "rig", 7, "http://tg");
        EXPECT_EQ(request.body.dump(), c.body);
    }
    EXPECT_EQ(held_for_text(3600s), "1h");
    EXPECT_EQ(held_for_text(59s), "59s");
}

}  // namespace
}  // namespace brovand::daemon

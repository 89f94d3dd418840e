/*
 * Pins the webhook text an event turns into: its JSON form and one-line message, the URL and body
 * built for the Generic, Discord, Slack and Telegram formats, the masking of pool addresses and
 * wallets, and the host name read from configuration. settings() supplies one fixed configuration;
 * build_webhook_payload combines it with an event and a timestamp, and the tests compare what
 * comes back without sending it. Most bodies are compared as serialized strings, so key order and
 * number formatting are part of what is pinned, not only the values.
 */
#include <brovand_api/webhook.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace brovand_api::webhook;
using brovand_common::json::to_string;

// The redaction tests search their output for this whole string, so they require that the full
// address is gone but leave the exact shape of the mask open.
constexpr std::string_view WALLET = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";

// The blanks around the token and before the chat id are deliberate. The Telegram case depends on
// them to tell trimming from verbatim use, so tidying them here would empty that check.
PayloadSettings settings(WebhookFormat format) {
    PayloadSettings s;
    s.format = format;
    s.host = "rig-7";
    s.url = "https://hooks.example/T/secret";
    s.telegram_bot_token = "  123:ABC \t";
    s.telegram_chat_id = " -100200";
    s.telegram_api_base = "http://127.0.0.1:9";
    return s;
}

TEST(WebhookEvent, JsonFormAndTextLinePerVariant) {
    // JSON has no NaN, so the same value must appear as null in the JSON form and as the word NaN
    // in the text line.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        WebhookEvent event;
        std::string json;
        std::string line;
    };
    // The two forms round differently. 85.3F widened to double is 85.30000305175781 in JSON, while
    // the line shows one decimal, 85.3C; 1234567.89 and 95.6 stay whole in JSON but read 1234568
    // and 96 in the line. A LuckyShare without a difficulty keeps its key as null and loses the
    // tail of its line, and ThermalRestart has no "data" key at all.
    const std::vector<Case> cases = {
        {{MiningStarted{"pool.example:3333"}},
         R"({"data":{"pool":"pool.example:3333"},"event":"mining_started"})",
         "[h] Mining started — pool pool.example:3333"},
        {{PoolFailover{"a:1", "b:2"}}, R"({"data":{"from":"a:1","to":"b:2"},"event":"pool_failover"})",
         "[h] Pool failover — a:1 -> b:2"},
        {{ThermalSafety{2, 85.3F}}, R"({"data":{"chain_id":2,"temp_c":85.30000305175781},"event":"thermal_safety"})",
         "[h] Thermal safety event — chain 2 at 85.3C"},
        {{ThermalSafety{1, std::numeric_limits<float>::quiet_NaN()}},
         R"({"data":{"chain_id":1,"temp_c":null},"event":"thermal_safety"})",
         "[h] Thermal safety event — chain 1 at NaNC"},
        {{ShareMilestone{300}}, R"({"data":{"accepted":300},"event":"share_milestone"})",
         "[h] Share milestone — 300 accepted shares"},
        {{LuckyShare{}}, R"({"data":{"difficulty":null},"event":"lucky_share"})", "[h] Lucky share found"},
        {{LuckyShare{1234567.89}}, R"({"data":{"difficulty":1234567.89},"event":"lucky_share"})",
         "[h] Lucky share found — difficulty 1234568"},
        {{FanFailure{0}}, R"({"data":{"rpm":0},"event":"fan_failure"})", "[h] Fan failure — last RPM 0"},
        {{HashBoardOffline{3}}, R"({"data":{"chain_id":3},"event":"hash_board_offline"})",
         "[h] Hash board offline — chain 3 not hashing"},
        {{ThermalRestart{}}, R"({"event":"thermal_restart"})", "[h] Thermal supervisor restarted mining"},
        {{HashrateDegraded{95.6, 100.0}},
         R"({"data":{"floor_ghs":100.0,"observed_ghs":95.6},"event":"hashrate_degraded"})",
         "[h] Hashrate degraded — 96 GH/s below floor 100 GH/s"},
        {{HashrateRecoveryExhausted{3, nan, 100.0}},
         R"({"data":{"attempts":3,"floor_ghs":100.0,"observed_ghs":null},"event":"hashrate_recovery_exhausted"})",
         "[h] Hashrate auto-recovery exhausted after 3 attempts — NaN GH/s below floor 100 GH/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(to_string(c.event.to_json()), c.json);
        EXPECT_EQ(webhook_message_text("h", c.event), c.line);
    }
    // The kind name is spelled "hashboard_offline" while the JSON event above says
    // "hash_board_offline", so one can't be substituted for the other.
    EXPECT_EQ(WebhookEvent{HashBoardOffline{1}}.kind_name(), "hashboard_offline");
    EXPECT_EQ(WebhookEvent{FanFailure{1}}.kind_name(), "fan_failure");
}

TEST(WebhookPayload, BodiesPerFormat) {
    const WebhookEvent event{ThermalRestart{}};
    // The time is passed in, which lets the whole body be compared. Generic nests the event's JSON
    // under "alert"; the chat formats below carry only the text line, with the host in brackets
    // and no timestamp.
    const auto generic = build_webhook_payload(settings(WebhookFormat::Generic), event, 1700000000);
    EXPECT_EQ(generic.url, "https://hooks.example/T/secret");
    EXPECT_EQ(to_string(generic.body),
              R"({"alert":{"event":"thermal_restart"},"miner":"rig-7","timestamp":1700000000})");

    const auto discord = build_webhook_payload(settings(WebhookFormat::Discord), event, 1);
    EXPECT_EQ(discord.url, "https://hooks.example/T/secret");
    EXPECT_EQ(to_string(discord.body), R"({"content":"[rig-7] Thermal supervisor restarted mining"})");

    const auto slack = build_webhook_payload(settings(WebhookFormat::Slack), event, 1);
    EXPECT_EQ(to_string(slack.body), R"({"text":"[rig-7] Thermal supervisor restarted mining"})");

    // The token loses its blanks; the chat id is sent exactly as configured.
    const auto telegram = build_webhook_payload(settings(WebhookFormat::Telegram), event, 1);
    EXPECT_EQ(telegram.url, "http://127.0.0.1:9/bot123:ABC/sendMessage");
    EXPECT_EQ(to_string(telegram.body),
              R"({"chat_id":" -100200","text":"[rig-7] Thermal supervisor restarted mining"})");

    // An empty token or chat id is not an error for the builder: the URL simply has nothing after
    // "/bot", and "chat_id" stays in the body as an empty string.
    auto empty = settings(WebhookFormat::Telegram);
    empty.telegram_bot_token.clear();
    empty.telegram_chat_id.clear();
    empty.telegram_api_base = std::string(TELEGRAM_API_BASE);
    const auto bare = build_webhook_payload(empty, event, 1);
    EXPECT_EQ(bare.url, "https://api.telegram.org/bot/sendMessage");
    EXPECT_EQ(bare.body["chat_id"], "");
}

TEST(WebhookPayload, TestDeliveryIsMiningStoppedDashboardTest) {
    const auto request = build_test_payload(settings(WebhookFormat::Discord));
    EXPECT_EQ(to_string(request.body), R"({"content":"[rig-7] Mining stopped — dashboard_test"})");
    const auto generic = build_test_payload(settings(WebhookFormat::Generic));
    // Parsed values are compared here, so the order of keys does not matter, unlike in the string
    // comparisons.
    EXPECT_EQ(generic.body["alert"], nlohmann::json::parse(R"({"data":{"reason":"dashboard_test"},"event":"mining_stopped"})"));
    // The builder reads the time itself, so only a lower bound can be checked. 1'600'000'000
    // seconds falls in September 2020, which rules out zero or an uptime; a machine with an unset
    // clock fails here.
    EXPECT_GT(generic.body["timestamp"].get<std::uint64_t>(), 1'600'000'000U);
}

TEST(WebhookRedact, UrlKeepsHostAndPortOnly) {
    const std::string user = std::string(WALLET) + ".worker1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {"pool.example:3333", "pool.example:3333"},
        {"stratum+tcp://" + user + ":hunter2@pool.example:3333/path?x=1", "pool.example:3333"},
        {"a@b@pool.example:4444", "pool.example:4444"},
        {"http://pool.example?token=1", "pool.example"},
        {"  stratum+ssl://pool.example:443  ", "pool.example:443"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;

    // A bare wallet with a worker suffix is masked, the suffix kept.
    const auto masked = redact_url(user);
    EXPECT_EQ(masked.find(WALLET), std::string::npos);
    EXPECT_TRUE(masked.ends_with(".worker1")) << masked;
}

TEST(WebhookRedact, EventsMaskPoolsAndFreeText) {
    // redact() changes the event in place, and both pools of a failover must be covered; the
    // second has a query but no scheme or user.
    WebhookEvent failover{PoolFailover{"stratum+tcp://u:p@a.example:1/x", "b.example:2?k"}};
    failover.redact();
    EXPECT_EQ(failover, (WebhookEvent{PoolFailover{"a.example:1", "b.example:2"}}));

    WebhookEvent started{MiningStarted{"stratum+tcp://w@pool.example:3333"}};
    started.redact();
    EXPECT_EQ(started, WebhookEvent{MiningStarted{"pool.example:3333"}});

    // Free text that holds no wallet must come through unchanged.
    WebhookEvent stopped{MiningStopped{"user requested stop"}};
    stopped.redact();
    EXPECT_EQ(stopped, WebhookEvent{MiningStopped{"user requested stop"}});

    WebhookEvent ota{Ota{std::string("flashing for ") + std::string(WALLET)}};
    ota.redact();
    // std::get throws if the variant holds another type, so this also shows that redaction kept
    // the event an Ota.
    EXPECT_EQ(std::get<Ota>(ota.value).phase.find(WALLET), std::string::npos);
    EXPECT_TRUE(std::get<Ota>(ota.value).phase.starts_with("flashing for "));
}

TEST(WebhookHostname, FromGeneralTableOrDefault) {
    // A missing table, a "general" that is no table, a value that is no string and a blank string
    // all fall back to the default. Blanks only decide whether the name counts as empty: "  rig "
    // is returned with its blanks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "brovaos"},
        {"general = 1", "brovaos"},
        {"[general]\n", "brovaos"},
        {"[general]\nhostname = \"\"", "brovaos"},
        {"[general]\nhostname = \"   \"", "brovaos"},
        {"[general]\nhostname = 5", "brovaos"},
        {"[general]\nhostname = \"  rig \"", "  rig "},
    };
    for (const auto& [doc, out] : cases) {
        auto parsed = brovand_common::toml::parse(doc);
        // ASSERT rather than EXPECT, because the next line dereferences the parse result.
        ASSERT_TRUE(parsed.has_value()) << doc;
        EXPECT_EQ(configured_hostname(*parsed), out) << doc;
    }
}

}  // namespace

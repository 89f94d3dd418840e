#include <brovand/config/accessories.hpp>
#include <brovand/config/api.hpp>
#include <brovand/config/notify.hpp>

#include "config_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace brovand::config {
namespace {

using brovand_common::SecretString;

using test_support::expect_each_reads_as;
using test_support::expect_first_errors;
using test_support::first_error;
using test_support::read_ok;
using test_support::SectionError;

template <class T>
std::string printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// ---- [api] -------------------------------------------------------------------

constexpr std::string_view API_KEYS =
    "one of `cgminer_port`, `http_port`, `http_bind`, `websocket`, `websocket_tickets`, `auth_enabled`, "
    "`auth_password`, `cgminer_bind_lan`, `cgminer_lan_writes`, `grpc`, `metrics_require_auth`, "
    "`cgminer_scrape_url`, `expose_boot_timeline`";

TEST(ConfigApi, DefaultsAreTheDocumentedValues) {
    const ApiConfig expected{
        .cgminer_port = 4028,
        .http_port = 8080,
        .http_bind = "0.0.0.0",
        .websocket = true,
        .websocket_tickets = false,
        .auth_enabled = std::nullopt,
        .auth_password = std::nullopt,
        .cgminer_bind_lan = false,
        .cgminer_lan_writes = false,
        .grpc = {.enabled = false, .port = 50051, .bind = "127.0.0.1", .reflection = true},
        .metrics_require_auth = true,
        .cgminer_scrape_url = "http://127.0.0.1:4028",
        .expose_boot_timeline = false,
    };
    EXPECT_EQ(ApiConfig{}, expected);
    EXPECT_EQ(default_cgminer_scrape_url(), "http://127.0.0.1:4028");
    expect_each_reads_as<ApiConfig>({"[api]\n", "api = []\n", "[api.grpc]\n", "api = {grpc = []}\n"},
                                    "api", expected);
}

TEST(ConfigApi, EveryKeyIsRead) {
    const char* doc = R"(
[api]
cgminer_port = 0
http_port = 65535
http_bind = "::"
websocket = false
websocket_tickets = true
auth_enabled = false
auth_password = ""
cgminer_bind_lan = true
cgminer_lan_writes = true
metrics_require_auth = false
cgminer_scrape_url = "http://10.0.0.2:4028"
expose_boot_timeline = true

[api.grpc]
enabled = true
port = 50052
bind = "0.0.0.0"
reflection = false
)";
    const ApiConfig expected{
        .cgminer_port = 0,
        .http_port = 65535,
        .http_bind = "::",
        .websocket = false,
        .websocket_tickets = true,
        .auth_enabled = false,
        .auth_password = SecretString(""),
        .cgminer_bind_lan = true,
        .cgminer_lan_writes = true,
        .grpc = {.enabled = true, .port = 50052, .bind = "0.0.0.0", .reflection = false},
        .metrics_require_auth = false,
        .cgminer_scrape_url = "http://10.0.0.2:4028",
        .expose_boot_timeline = true,
    };
    EXPECT_EQ(read_ok<ApiConfig>(doc, "api"), expected);
}

TEST(ConfigApi, FormsAndOptionalStates) {
    // auth_enabled: absent, false and true are three results.
    EXPECT_EQ(read_ok<ApiConfig>("[api]\n", "api").auth_enabled, std::nullopt);
    EXPECT_EQ(read_ok<ApiConfig>("[api]\nauth_enabled = false\n", "api").auth_enabled, std::optional<bool>(false));
    EXPECT_EQ(read_ok<ApiConfig>("[api]\nauth_enabled = true\n", "api").auth_enabled, std::optional<bool>(true));

    ApiConfig a = read_ok<ApiConfig>("api = [9000]\n", "api");
    EXPECT_EQ(a, (ApiConfig{.cgminer_port = 9000}));
    a = read_ok<ApiConfig>("api = [4028, 8080, '127.0.0.1']\n", "api");
    EXPECT_EQ(a, (ApiConfig{.http_bind = "127.0.0.1"}));

    // The gRPC table inline, as a header table or as an array reads the same.
    const GrpcApiConfig grpc{.enabled = true, .port = 50052};
    EXPECT_EQ(read_ok<ApiConfig>("[api]\ngrpc = { enabled = true, port = 50052 }\n", "api").grpc, grpc);
    EXPECT_EQ(read_ok<ApiConfig>("[api.grpc]\nenabled = true\nport = 50052\n", "api").grpc, grpc);
    EXPECT_EQ(read_ok<ApiConfig>("[api]\ngrpc = [true, 50052]\n", "api").grpc, grpc);
    EXPECT_EQ(read_ok<ApiConfig>("api = [1, 2, 'h', true, false, true, 'pw', false, false, [true, 50052]]\n", "api")
                  .grpc,
              grpc);
}

TEST(ConfigApi, Errors) {
    const std::string unknown_api = "api: unknown field `grpc_port`, expected " + std::string(API_KEYS);
    const SectionError cases[] = {
        {"[api]\ngrpc_port = 1\n", unknown_api.c_str()},
        {"[api.grpc]\naddress = '::'\n",
         "api.grpc: unknown field `address`, expected one of `enabled`, `port`, `bind`, `reflection`"},
        {"[api]\nhttp_port = 65536\n", "api.http_port: invalid value: integer `65536`, expected u16"},
        {"[api]\nhttp_port = -1\n", "api.http_port: invalid value: integer `-1`, expected u16"},
        {"[api]\ncgminer_port = \"8080\"\n", "api.cgminer_port: invalid type: string \"8080\", expected u16"},
        {"[api]\ncgminer_port = 80.0\n", "api.cgminer_port: invalid type: floating point `80.0`, expected u16"},
        {"[api]\nwebsocket = 1\n", "api.websocket: invalid type: integer `1`, expected a boolean"},
        {"[api]\nauth_enabled = 'yes'\n", "api.auth_enabled: invalid type: string \"yes\", expected a boolean"},
        {"[api]\nauth_password = 1234\n", "api.auth_password: invalid type: integer `1234`, expected a string"},
        {"[api]\ngrpc = 'on'\n", "api.grpc: invalid type: string \"on\", expected struct GrpcApiConfig"},
        {"[api.grpc]\nport = 70000\n", "api.grpc.port: invalid value: integer `70000`, expected u16"},
        {"api = 8080\n", "api: invalid type: integer `8080`, expected struct ApiConfig"},
    };
    expect_first_errors<ApiConfig>(cases, "api");
}

TEST(ConfigApi, PrintedRecordMasksThePassword) {
    const ApiConfig a = read_ok<ApiConfig>("[api]\nauth_password = \"hunter2\"\n", "api");
    ASSERT_EQ(a.auth_password, std::optional<SecretString>(SecretString("hunter2")));
    const std::string text = printed(a);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("auth_password: Some(\"***\")"), std::string::npos) << text;
    EXPECT_NE(printed(ApiConfig{}).find("auth_password: None"), std::string::npos);
}

// ---- [mqtt] ------------------------------------------------------------------

TEST(ConfigMqtt, DefaultsEveryKeyAndForms) {
    const MqttConfig defaults{.enabled = false,
                              .broker = "mqtt://localhost:1883",
                              .topic_prefix = "brovand",
                              .discovery = true,
                              .username = std::nullopt,
                              .password = std::nullopt,
                              .publish_interval_s = 5};
    EXPECT_EQ(MqttConfig{}, defaults);
    EXPECT_EQ(read_ok<MqttConfig>("[mqtt]\n", "mqtt"), defaults);
    EXPECT_EQ(read_ok<MqttConfig>("mqtt = []\n", "mqtt"), defaults);

    const char* doc = R"(
[mqtt]
enabled = true
broker = "not a url"    # validation's business, not the reader's
topic_prefix = "miners/garage"
discovery = false
username = ""
password = "s3cret"
publish_interval_s = 65535
)";
    EXPECT_EQ(read_ok<MqttConfig>(doc, "mqtt"), (MqttConfig{.enabled = true,
                                                             .broker = "not a url",
                                                             .topic_prefix = "miners/garage",
                                                             .discovery = false,
                                                             .username = "",
                                                             .password = SecretString("s3cret"),
                                                             .publish_interval_s = 65535}));
    EXPECT_EQ(read_ok<MqttConfig>("[mqtt]\nenabled = true\nbroker = 'mqtt://b:1883'\n", "mqtt"),
              (MqttConfig{.enabled = true, .broker = "mqtt://b:1883"}));
    EXPECT_EQ(read_ok<MqttConfig>("mqtt = [true, 'mqtt://b', 'p', false, 'u', 'pw', 9]\n", "mqtt"),
              (MqttConfig{true, "mqtt://b", "p", false, "u", SecretString("pw"), 9}));
}

TEST(ConfigMqtt, ErrorsAndMasking) {
    const SectionError cases[] = {
        {"[mqtt]\nport = 1883\n",
         "mqtt: unknown field `port`, expected one of `enabled`, `broker`, `topic_prefix`, `discovery`, "
         "`username`, `password`, `publish_interval_s`"},
        {"[mqtt]\npublish_interval_s = 70000\n",
         "mqtt.publish_interval_s: invalid value: integer `70000`, expected u16"},
        {"[mqtt]\npublish_interval_s = -5\n", "mqtt.publish_interval_s: invalid value: integer `-5`, expected u16"},
        {"[mqtt]\npublish_interval_s = 2.5\n",
         "mqtt.publish_interval_s: invalid type: floating point `2.5`, expected u16"},
        {"[mqtt]\npassword = true\n", "mqtt.password: invalid type: boolean `true`, expected a string"},
        {"mqtt = 'mqtt://b'\n", "mqtt: invalid type: string \"mqtt://b\", expected struct MqttConfig"},
    };
    expect_first_errors<MqttConfig>(cases, "mqtt");

    const std::string text = printed(MqttConfig{.username = "bob", .password = SecretString("s3cret")});
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("username: Some(\"bob\"), password: Some(\"***\")"), std::string::npos) << text;
}

// ---- [webhook] ---------------------------------------------------------------

TEST(ConfigWebhook, DefaultsEveryKeyAndForms) {
    const WebhookConfig defaults{.enabled = false,
                                 .url = WebhookUrl(""),
                                 .events = {},
                                 .format = WebhookFormat::Generic,
                                 .telegram_bot_token = std::nullopt,
                                 .telegram_chat_id = std::nullopt};
    EXPECT_EQ(WebhookConfig{}, defaults);
    EXPECT_EQ(read_ok<WebhookConfig>("[webhook]\n", "webhook"), defaults);
    EXPECT_EQ(read_ok<WebhookConfig>("webhook = []\n", "webhook"), defaults);
    EXPECT_EQ(read_ok<WebhookConfig>("[webhook]\nevents = []\n", "webhook"), defaults);

    const char* doc = R"(
[webhook]
enabled = true
url = "https://discord.example.com/api/webhooks/123/tok"
events = ["ota", "fan_failure", "ota"]    # repeats kept, names not checked
format = "telegram"
telegram_bot_token = "123:ABC"
telegram_chat_id = ""
)";
    const WebhookConfig w = read_ok<WebhookConfig>(doc, "webhook");
    EXPECT_EQ(w, (WebhookConfig{.enabled = true,
                                .url = WebhookUrl("https://discord.example.com/api/webhooks/123/tok"),
                                .events = {"ota", "fan_failure", "ota"},
                                .format = WebhookFormat::Telegram,
                                .telegram_bot_token = SecretString("123:ABC"),
                                .telegram_chat_id = ""}));
    EXPECT_EQ(w.url, "https://discord.example.com/api/webhooks/123/tok");

    EXPECT_EQ(read_ok<WebhookConfig>("webhook = [true, 'https://h/x']\n", "webhook"),
              (WebhookConfig{.enabled = true, .url = WebhookUrl("https://h/x")}));
}

TEST(ConfigWebhook, FormatForms) {
    struct Case {
        const char* value;
        WebhookFormat expected;
    };
    const Case ok[] = {
        {"'generic'", WebhookFormat::Generic},       {"'discord'", WebhookFormat::Discord},
        {"'slack'", WebhookFormat::Slack},           {"'telegram'", WebhookFormat::Telegram},
        {"{ telegram = {} }", WebhookFormat::Telegram}, {"{ slack = [] }", WebhookFormat::Slack},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_ok<WebhookConfig>(fmt::format("[webhook]\nformat = {}\n", c.value), "webhook").format,
                  c.expected);
    }
    EXPECT_EQ(read_ok<WebhookConfig>("[webhook.format]\ndiscord = {}\n", "webhook").format, WebhookFormat::Discord);

    constexpr const char* NAMES = "expected one of `generic`, `discord`, `slack`, `telegram`";
    struct Bad {
        const char* value;
        std::string expected;
    };
    const Bad bad[] = {
        {"'Slack'", fmt::format("unknown variant `Slack`, {}", NAMES)},
        {"'SLACK'", fmt::format("unknown variant `SLACK`, {}", NAMES)},
        {"{ teams = {} }", fmt::format("unknown variant `teams`, {}", NAMES)},
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {"{ slack = {}, discord = {} }", "wanted exactly 1 element, more than 1 element"},
        {"{ telegram = { chat = 1 } }", "expected empty table"},
        {"{ telegram = [1] }", "expected empty table"},
        {"{ telegram = true }", "expected table, found boolean"},
        {"1", "wanted string or table"},
        {"['slack']", "wanted string or table"},
        {"1979-05-27", "wanted string or table"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(first_error<WebhookConfig>(fmt::format("[webhook]\nformat = {}\n", c.value), "webhook"),
                  "webhook.format: " + c.expected);
    }
    EXPECT_EQ(first_error<WebhookConfig>("[[webhook.format]]\nslack = {}\n", "webhook"),
              "webhook.format: wanted string or table");
}

TEST(ConfigWebhook, Errors) {
    const SectionError cases[] = {
        {"[webhook]\nchat_id = '1'\n",
         "webhook: unknown field `chat_id`, expected one of `enabled`, `url`, `events`, `format`, "
         "`telegram_bot_token`, `telegram_chat_id`"},
        {"[webhook]\nevents = 'ota'\n", "webhook.events: invalid type: string \"ota\", expected a sequence"},
        {"[webhook]\nevents = ['ota', 1]\n", "webhook.events: invalid type: integer `1`, expected a string"},
        {"[webhook]\nurl = 5\n", "webhook.url: invalid type: integer `5`, expected a string"},
        {"[webhook]\ntelegram_bot_token = 5\n",
         "webhook.telegram_bot_token: invalid type: integer `5`, expected a string"},
        {"webhook = true\n", "webhook: invalid type: boolean `true`, expected struct WebhookConfig"},
    };
    expect_first_errors<WebhookConfig>(cases, "webhook");
}

TEST(ConfigWebhook, UrlPrintsSchemeAndHostOnly) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://discord.com/api/webhooks/123/SECRET", "https://discord.com/<redacted>"},
        {"https://hooks.slack.com", "https://hooks.slack.com"},
        {"https://user:pw@hooks.example.com:8443/x?token=SECRET", "https://hooks.example.com:8443/<redacted>"},
        {"https://hooks.example.com?token=SECRET", "https://hooks.example.com/<redacted>"},
        {"https://hooks.example.com#SECRET", "https://hooks.example.com/<redacted>"},
        {"https://h.example/p@SECRET", "https://h.example/<redacted>"},
        {"hooks.example.com/SECRET", "<redacted-webhook-url>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const WebhookUrl url(c.url);
        EXPECT_EQ(url.expose(), c.url);
        EXPECT_EQ(printed(url), c.shown);
        EXPECT_EQ(fmt::format("{}", url), c.shown);
    }

    const WebhookConfig w{.url = WebhookUrl("https://discord.com/api/webhooks/1/SECRET"),
                          .format = WebhookFormat::Discord,
                          .telegram_bot_token = SecretString("SECRET")};
    const std::string text = printed(w);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text,
              "WebhookConfig { enabled: false, url: \"https://discord.com/<redacted>\", events: [], format: Discord, "
              "telegram_bot_token: Some(\"***\"), telegram_chat_id: None }");
}

// ---- [bridge], [led], [watchdog] ------------------------------------------------

TEST(ConfigAccessories, DefaultsAreTheDocumentedValues) {
    const BridgeConfig bridge{.enabled = false,
                              .gateway_override = std::nullopt,
                              .heartbeat_interval_s = 60,
                              .telemetry_poll_heating_s = 10,
                              .telemetry_poll_idle_s = 60,
                              .feed_thermal = true};
    const LedConfig led{.enabled = true,
                        .heartbeat_on_ms = 100,
                        .heartbeat_off_ms = 900,
                        .locate_pattern = "imperial_march",
                        .locate_duration_s = 30,
                        .flash_on_accepted_share = true,
                        .flash_on_rejected_share = true,
                        .night_mode_disable = false,
                        .celebration_on_lucky_share = true,
                        .chain_status_blink_codes = true};
    const WatchdogConfig watchdog{.enabled = true, .timeout_s = 30, .kick_interval_s = 5};
    EXPECT_EQ(BridgeConfig{}, bridge);
    EXPECT_EQ(LedConfig{}, led);
    EXPECT_EQ(WatchdogConfig{}, watchdog);
    for (const char* form : {"[{}]\n", "{} = []\n"}) {
        EXPECT_EQ(read_ok<BridgeConfig>(fmt::format(fmt::runtime(form), "bridge"), "bridge"), bridge);
        EXPECT_EQ(read_ok<LedConfig>(fmt::format(fmt::runtime(form), "led"), "led"), led);
        EXPECT_EQ(read_ok<WatchdogConfig>(fmt::format(fmt::runtime(form), "watchdog"), "watchdog"), watchdog);
    }
}

TEST(ConfigAccessories, EveryKeyAndPartialTables) {
    EXPECT_EQ(read_ok<BridgeConfig>("[bridge]\nenabled = true\ngateway_override = ''\nheartbeat_interval_s = "
                                    "9223372036854775807\ntelemetry_poll_heating_s = 0\ntelemetry_poll_idle_s = "
                                    "120\nfeed_thermal = false\n",
                                    "bridge"),
              (BridgeConfig{true, "", 9223372036854775807U, 0, 120, false}));
    EXPECT_EQ(read_ok<LedConfig>("[led]\nenabled = false\nheartbeat_on_ms = 0\nheartbeat_off_ms = 65535\n"
                                 "locate_pattern = 'no_such_pattern'\nlocate_duration_s = 255\n"
                                 "flash_on_accepted_share = false\nflash_on_rejected_share = false\n"
                                 "night_mode_disable = true\ncelebration_on_lucky_share = false\n"
                                 "chain_status_blink_codes = false\n",
                                 "led"),
              (LedConfig{false, 0, 65535, "no_such_pattern", 255, false, false, true, false, false}));
    EXPECT_EQ(read_ok<WatchdogConfig>("[watchdog]\nenabled = false\ntimeout_s = 4294967295\nkick_interval_s = 0\n",
                                      "watchdog"),
              (WatchdogConfig{false, 4294967295U, 0}));

    // Switches that default on stay on when a table sets something else.
    EXPECT_EQ(read_ok<LedConfig>("[led]\nheartbeat_on_ms = 50\n", "led"), (LedConfig{.heartbeat_on_ms = 50}));
    EXPECT_EQ(read_ok<WatchdogConfig>("[watchdog]\ntimeout_s = 60\n", "watchdog"), (WatchdogConfig{.timeout_s = 60}));
    EXPECT_EQ(read_ok<WatchdogConfig>("[watchdog]\nenabled = false\n", "watchdog"),
              (WatchdogConfig{.enabled = false}));
    EXPECT_EQ(read_ok<WatchdogConfig>("watchdog = [true, 60]\n", "watchdog"), (WatchdogConfig{.timeout_s = 60}));
    EXPECT_EQ(read_ok<BridgeConfig>("bridge = [true, 'gw.local']\n", "bridge"),
              (BridgeConfig{.enabled = true, .gateway_override = "gw.local"}));
}

TEST(ConfigAccessories, Errors) {
    const SectionError bridge[] = {
        {"[bridge]\ngateway = 'x'\n",
         "bridge: unknown field `gateway`, expected one of `enabled`, `gateway_override`, `heartbeat_interval_s`, "
         "`telemetry_poll_heating_s`, `telemetry_poll_idle_s`, `feed_thermal`"},
        {"[bridge]\nheartbeat_interval_s = -1\n",
         "bridge.heartbeat_interval_s: invalid value: integer `-1`, expected u64"},
        {"[bridge]\nfeed_thermal = 'yes'\n", "bridge.feed_thermal: invalid type: string \"yes\", expected a boolean"},
        {"bridge = 1\n", "bridge: invalid type: integer `1`, expected struct BridgeConfig"},
    };
    expect_first_errors<BridgeConfig>(bridge, "bridge");
    const SectionError led[] = {
        {"[led]\nheartbeat_ms = 1\n",
         "led: unknown field `heartbeat_ms`, expected one of `enabled`, `heartbeat_on_ms`, `heartbeat_off_ms`, "
         "`locate_pattern`, `locate_duration_s`, `flash_on_accepted_share`, `flash_on_rejected_share`, "
         "`night_mode_disable`, `celebration_on_lucky_share`, `chain_status_blink_codes`"},
        {"[led]\nlocate_duration_s = 256\n", "led.locate_duration_s: invalid value: integer `256`, expected u8"},
        {"[led]\nheartbeat_on_ms = 70000\n", "led.heartbeat_on_ms: invalid value: integer `70000`, expected u16"},
        {"[led]\nlocate_pattern = 3\n", "led.locate_pattern: invalid type: integer `3`, expected a string"},
        {"led = 'on'\n", "led: invalid type: string \"on\", expected struct LedConfig"},
    };
    expect_first_errors<LedConfig>(led, "led");
    const SectionError watchdog[] = {
        {"[watchdog]\ninterval = 5\n",
         "watchdog: unknown field `interval`, expected one of `enabled`, `timeout_s`, `kick_interval_s`"},
        {"[watchdog]\ntimeout_s = 5000000000\n",
         "watchdog.timeout_s: invalid value: integer `5000000000`, expected u32"},
        {"[watchdog]\nkick_interval_s = -1\n", "watchdog.kick_interval_s: invalid value: integer `-1`, expected u32"},
        {"[watchdog]\nkick_interval_s = 2.5\n",
         "watchdog.kick_interval_s: invalid type: floating point `2.5`, expected u32"},
        {"watchdog = false\n", "watchdog: invalid type: boolean `false`, expected struct WatchdogConfig"},
    };
    expect_first_errors<WatchdogConfig>(watchdog, "watchdog");
}

}  // namespace
}  // namespace brovand::config

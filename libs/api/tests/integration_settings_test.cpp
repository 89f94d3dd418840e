// The webhook and MQTT settings routes and the MCP endpoint through the
// whole router, with loopback peers for the webhook test.
#include "route_call_fixture.hpp"

#include <brovand_api/routes/integrations/integration_settings.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using brovand_api::http::Response;
namespace audit = brovand_api_types::audit_log;

nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class IntegrationSettings : public brovand_api::test::RouteCallFixture {
protected:
    IntegrationSettings() { grant_capabilities(); }
};

// ---- webhook ------------------------------------------------------------------

TEST_F(IntegrationSettings, WebhookSecretsAreMaskedAndKeptWhenSentBack) {
    tmp.write("/data/brovand.toml",
              "[webhook]\nenabled = true\nurl = \"https://hooks.example/abc\"\nformat = \"telegram\"\n"
              "telegram_bot_token = \"123:SECRET\"\ntelegram_chat_id = \"42\"\nevents = [\"ota\", 5]\n");
    nlohmann::json view = body_of(get("/api/config/webhook"));
    EXPECT_EQ(view["url"], "<redacted>");
    EXPECT_EQ(view["telegram_bot_token"], "<redacted>");
    EXPECT_EQ(view["telegram_chat_id"], "42");
    EXPECT_EQ(view["events"], nlohmann::json::array({"ota"}));
    EXPECT_EQ(view["format"], "telegram");

    Response r = post("/api/config/webhook",
                      R"({"enabled":true,"url":" <redacted> ","format":"telegram","telegram_bot_token":"<redacted>",)"
                      R"("telegram_chat_id":"42","events":[]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    const std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_NE(saved.find("123:SECRET"), std::string::npos);
    EXPECT_NE(saved.find("https://hooks.example/abc"), std::string::npos);
    view = body_of(r)["config"];
    EXPECT_EQ(view["events"].size(), 14U);
    EXPECT_EQ(view["restart_required"], false);
    EXPECT_EQ(body_of(r)["message"],
              "Webhook configuration saved. Runtime delivery uses the new values after daemon restart.");
    EXPECT_EQ(std::get<audit::Free>(audit_records().back().event),
              (audit::Free{"webhook_config", "Webhook config saved: enabled=true, event_count=0"}));
}

TEST_F(IntegrationSettings, WebhookSaveRefusals) {
    struct Case {
        const char* body;
        int status;
        const char* message;
    };
    const std::vector<Case> cases{
        {R"({"enabled":true,"url":"<redacted>"})", 400, "Webhook URL is required when webhook notifications are enabled"},
        {R"({"enabled":false,"events":["fan_failure","bogus","x","FAN_FAILURE"]})", 400,
         "Unsupported webhook events: bogus, x, FAN_FAILURE"},
        {R"({"enabled":true,"format":"telegram","telegram_chat_id":"1"})", 400,
         "Telegram bot token and chat id are required when the Telegram webhook format is enabled"},
        {R"({"enabled":false,"format":"telegram"})", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post("/api/config/webhook", c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(body_of(r)["error"], c.message);
        }
    }
    // The JSON reader refuses a body without enabled or with a format it
    // does not know, before any check.
    EXPECT_EQ(post("/api/config/webhook", R"({"url":"x"})").status, 422);
    EXPECT_EQ(post("/api/config/webhook", R"({"enabled":false,"format":"Slack"})").status, 422);
}

TEST_F(IntegrationSettings, WebhookTestPostsTheFormatAndReportsTheOutcome) {
    brovand_common::sim::LoopbackHttpServer server;
    brovand_common::sim::LoopbackReply no_content;
    no_content.status = 204;
    server.route("/hook", no_content);
    brovand_common::sim::LoopbackReply sent;
    sent.body = "{}";
    server.route("/bot123:TOKEN/sendMessage", sent);
    state->telegram_api_base = server.base_url();
    tmp.write("/data/brovand.toml", "[general]\nhostname = \"rig-7\"\n");

    Response r = post("/api/config/webhook/test", R"({"enabled":false,"url":")" + server.base_url() +
                                                      R"(/hook","format":"slack"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), (nlohmann::json{{"http_status", 204},
                                          {"message", "Test webhook delivered successfully (204 No Content)"},
                                          {"status", "ok"}}));
    r = post("/api/config/webhook/test",
             R"({"enabled":true,"format":"telegram","telegram_bot_token":" 123:TOKEN ","telegram_chat_id":"9"})");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"text", "[rig-7] Mining stopped — dashboard_test"}}));
    EXPECT_EQ(requests[1].target, "/bot123:TOKEN/sendMessage");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["chat_id"], "9");

    r = post("/api/config/webhook/test", R"({"enabled":true,"url":")" + server.base_url() + R"(/missing"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body_of(r), (nlohmann::json{{"code", "legacy_error"}, {"error", "Webhook endpoint returned 404 Not Found"}}));
    EXPECT_EQ(body_of(post("/api/config/webhook/test", R"({"enabled":true,"format":"telegram"})"))["error"],
              "Telegram bot token and chat id are required to send a test notification");
    EXPECT_EQ(body_of(post("/api/config/webhook/test", R"({"enabled":false})"))["error"],
              "Webhook URL is required to send a test notification");
    EXPECT_TRUE(audit_records().empty());
}

// The stored URL's path (where services put their tokens) never reaches an
// answer, whatever the client's error text quotes.
TEST_F(IntegrationSettings, WebhookTestFailureHidesTheTargetPath) {
    tmp.write("/data/brovand.toml", "[webhook]\nurl = \"http://127.0.0.1:1/hooks/T0KEN-in-path?k=SECRETQ\"\n");
    const Response r = post("/api/config/webhook/test", R"({"enabled":true,"url":"<redacted>"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Webhook test failed: "));
    EXPECT_EQ(r.body.find("T0KEN"), std::string::npos);
    EXPECT_EQ(r.body.find("SECRETQ"), std::string::npos);

    using brovand_api::rest::scrub_target;
    EXPECT_EQ(scrub_target("bad URL https://api.example/bot99:TOK/sendMessage (99:TOK)",
                           "https://api.example/bot99:TOK/sendMessage", "99:TOK"),
              "bad URL https://api.example (<redacted>)");
    EXPECT_EQ(scrub_target("Could not resolve host: h", "http://h/", ""), "Could not resolve host: h");
}

// ---- MQTT ---------------------------------------------------------------------

TEST_F(IntegrationSettings, MqttSettingsSaveNormalisedAndStatusShowsPosture) {
    nlohmann::json status = body_of(get("/api/mqtt/status"));
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["integration_up"], nullptr);
    EXPECT_EQ(status["live_connection_tracked"], false);

    tmp.write("/data/brovand.toml", "[mqtt]\nenabled = true\nbroker = \" \"\ntopicPrefix = \"camel\"\n"
                                    "publishIntervalS = 9\nusername = \"u\"\npassword = \"pw-secret\"\n");
    status = body_of(get("/api/mqtt/status"));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["integration_up"], false);
    EXPECT_EQ(status["topic_prefix"], "camel");
    const Response view = get("/api/config/mqtt");
    EXPECT_EQ(view.body.find("pw-secret"), std::string::npos);
    EXPECT_EQ(body_of(view)["password"], "<redacted>");
    EXPECT_EQ(body_of(view)["publishIntervalS"], 9);

    // Saved for this broker (any letter case of its host), the password stays
    // when the placeholder comes back.
    tmp.write("/data/brovand.toml", "[mqtt]\nenabled = true\nbroker = \"mqtt://B:1884\"\ntopicPrefix = \"camel\"\n"
                                    "publishIntervalS = 9\nusername = \"u\"\npassword = \"pw-secret\"\n");
    Response r = post("/api/config/mqtt", R"({"enabled":true,"broker":" mqtt://b:1884 ","topicPrefix":" /a/b/ ",)"
                                          R"("username":"u","password":"<redacted>","publishIntervalS":3600})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.substr(0, 20), R"({"config":{"enabled")");
    EXPECT_EQ(body_of(r)["config"]["topicPrefix"], "a/b");
    EXPECT_EQ(body_of(r)["config"]["password"], "<redacted>");
    const std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_NE(saved.find("pw-secret"), std::string::npos);
    EXPECT_NE(saved.find("topic_prefix = \"a/b\""), std::string::npos);
    EXPECT_EQ(body_of(get("/api/config/mqtt"))["topicPrefix"], "a/b");
    EXPECT_EQ(std::get<audit::Free>(audit_records().back().event),
              (audit::Free{"mqtt_config", "MQTT config saved: enabled=true, discovery=true"}));

    struct Case {
        const char* body;
        const char* message;
    };
    const std::vector<Case> refused{
        {R"({"publishIntervalS":0})", "MQTT publish interval must be at least 1 second"},
        {R"({"publishIntervalS":3601})", "MQTT publish interval must be 3600 seconds or less"},
        {R"({"enabled":true,"broker":" "})", "MQTT broker is required when MQTT publishing is enabled"},
        {R"({"broker":"mqtt://:1883"})", "Invalid MQTT broker: broker hostname is required"},
        {R"({"username":"u","password":""})", "MQTT username and password must either both be set or both be empty"},
        // The stored password is kept only for the broker it was saved for:
        // another one would get it at the publisher's next connect.
        {R"({"broker":"mqtt://attacker:1884","topicPrefix":"a","username":"u","password":"<redacted>"})",
         "The saved MQTT password is kept only for the saved broker — enter the password to save another broker"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const Response bad = post("/api/config/mqtt", c.body);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(body_of(bad)["error"], c.message);
    }
    EXPECT_EQ(tmp.read("/data/brovand.toml"), saved);
}

// ---- MCP ----------------------------------------------------------------------

TEST_F(IntegrationSettings, McpAnswersJsonRpcAndStaysReadOnly) {
    auto rpc = [this](const std::string& body) {
        const Response r = post("/mcp", body);
        EXPECT_EQ(r.status, 200) << body;
        return body_of(r);
    };
    nlohmann::json a = rpc(R"({"jsonrpc":"2.0","id":[1,"x"],"method":"initialize"})");
    EXPECT_EQ(a["id"], nlohmann::json::parse(R"([1,"x"])"));
    EXPECT_EQ(a["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(a["result"]["serverInfo"]["name"], "brovaos-brovand");
    EXPECT_EQ(a["result"]["readOnly"], true);

    a = rpc(R"({"id":null,"method":"tools/list"})");
    EXPECT_EQ(a["id"], nullptr);
    ASSERT_EQ(a["result"]["tools"].size(), 3U);
    EXPECT_EQ(a["result"]["tools"][2]["name"], "get_swarm_status");

    struct Case {
        const char* body;
        std::int64_t code;
        const char* message;
    };
    const std::vector<Case> errors{
        {R"({"id":1,"method":"tools/call","params":{"name":"set_pool","arguments":{"url":"x"}}})", -32601,
         "MCP tool is not available on this read-only mount"},
        {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})", -32601, "Unknown MCP tool"},
        {R"({"id":1,"method":"tools/call","params":{"name":7}})", -32602, "Missing MCP tool name"},
        {R"({"id":1,"method":"tools/call"})", -32602, "Missing MCP tool name"},
        {R"({"id":1,"method":"identify_device"})", -32601, "Unknown MCP method"},
        {R"({"id":1,"method":"Initialize"})", -32601, "Unknown MCP method"},
        {R"({"method":"notifications/initialized"})", -32601, "Unknown MCP method"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.body);
        a = rpc(c.body);
        EXPECT_EQ(a["error"], (nlohmann::json{{"code", c.code}, {"message", c.message}}));
    }

    // Wrapped and bare results are the same object.
    const nlohmann::json bare = rpc(R"({"id":2,"method":"get_status"})")["result"];
    const nlohmann::json wrapped = rpc(R"({"id":3,"method":"tools/call","params":{"name":"get_status"}})")["result"];
    EXPECT_EQ(nlohmann::json::parse(wrapped["content"][0]["text"].get<std::string>()), bare);
    EXPECT_EQ(bare["status"], "ok");
    // No identity yet for the device info: the placeholder still answers ok.
    state->hardware_info->info.reset();
    const nlohmann::json info = rpc(R"({"id":4,"method":"get_device_info"})")["result"];
    EXPECT_EQ(info["status"], "ok");
    EXPECT_EQ(info["board_target"], "antminer-zynq-am1");

    // A body without a method never reaches the handler's envelopes.
    EXPECT_EQ(post("/mcp", R"({"id":1})").status, 422);
    EXPECT_TRUE(audit_records().empty());
}

}  // namespace

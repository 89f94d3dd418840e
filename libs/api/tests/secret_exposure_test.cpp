// Secrets and payout identities that reached a client before: the log tail
// and the support bundle (one scrubber for both), and the shared view of the
// configuration.
#include <brovand_api/routes/debug/debug.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/wallet_mask.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brovand_api::secret_exposure_test {
namespace {

using brovand_api_types::OperatingMode;

class SecretExposure : public test::RouteCallFixture {
protected:
    SecretExposure() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
        state->operating_mode = std::make_shared<OperatingModeCell>(OperatingMode::Hacker);
    }
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

struct Leak {
    std::string line;
    std::string secret;
};

// Each line carries its secret somewhere past the start of the line, where
// a scrubber that looks at the first "=" or ":" alone never looks.
const std::vector<Leak>& leaks() {
    static const std::vector<Leak> cases = {
        {"2026-01-01T00:00:00Z INFO connecting to stratum+tcp://alice:s3cretPw@pool.example:3333 now", "s3cretPw"},
        {"INFO proxy http://bob:hunter22@10.0.0.1:8080/path ok", "hunter22"},
        {"DEBUG request headers Authorization: Bearer abcdef0123456789tok", "abcdef0123456789tok"},
        {"DEBUG curl -H 'authorization: Basic dXNlcjpwYXNzd29yZA==' sent", "dXNlcjpwYXNzd29yZA=="},
        {"DEBUG posting to https://api.telegram.org/bot123456:AAHsecretTelegram/sendMessage", "AAHsecretTelegram"},
        {"WARN webhook https://discord.com/api/webhooks/1111/discordSecretTok failed", "discordSecretTok"},
        {"WARN webhook https://hooks.slack.com/services/T000/B000/slackSecretTok failed", "slackSecretTok"},
        {"INFO ha http://ha.local:8123/api/webhook/haWebhookId77 sent", "haWebhookId77"},
        {R"(INFO saved body={"mqtt":{"broker":"m","password":"nestedPw1"},"ok":true})", "nestedPw1"},
        {R"(INFO cfg {"webhook": {"telegram_bot_token": "tgTok99", "enabled": true}})", "tgTok99"},
        {R"(INFO list {"api_tokens": ["arrTok1", "arrTok2"]})", "arrTok1"},
        {"INFO saved level=info api_key=keyAbc123 user=bob", "keyAbc123"},
    };
    return cases;
}

TEST(SecretScrubber, ScrubsSecretsAnywhereInALine) {
    for (const Leak& l : leaks()) {
        SCOPED_TRACE(l.line);
        const std::string scrubbed = routes::stock_parity::scrub_secret_line(l.line);
        EXPECT_EQ(scrubbed.find(l.secret), std::string::npos) << scrubbed;
        EXPECT_NE(scrubbed.find("<redacted>"), std::string::npos) << scrubbed;
    }
    // Exact forms where the text around the secret must stay readable.
    struct Case {
        const char* in;
        const char* out;
    };
    const Case exact[] = {
        {"posting to https://api.telegram.org/bot123:ABC/sendMessage now",
         "posting to https://api.telegram.org/bot<redacted>/sendMessage now"},
        {R"(x {"a":{"password":"p","b":2}})", R"(x {"a":{"password":"<redacted>","b":2}})"},
        {"Authorization: Bearer tok rest", "Authorization: Bearer <redacted> rest"},
        {"plain basic setup done; see https://example.com/bottle", "plain basic setup done; see https://example.com/bottle"},
    };
    for (const Case& c : exact) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(routes::stock_parity::scrub_secret_line(c.in), c.out);
    }
}

TEST_F(SecretExposure, LogTailAndSupportBundleLeakNoSecret) {
    std::string log;
    for (const Leak& l : leaks()) log += l.line + "\n";
    log += "INFO an ordinary line survives\n";
    tmp.write("/tmp/brovand.log", log);
    runner->push_output("dmesg", 1);
    const auto tail = get("/api/debug/log?lines=1000");
    ASSERT_EQ(tail.status, 200);
    const auto bundle = get("/api/log/backup");
    ASSERT_EQ(bundle.status, 200);
    for (const Leak& l : leaks()) {
        SCOPED_TRACE(l.line);
        EXPECT_EQ(tail.body.find(l.secret), std::string::npos);
        EXPECT_EQ(bundle.body.find(l.secret), std::string::npos);
    }
    EXPECT_NE(tail.body.find("INFO an ordinary line survives"), std::string::npos);
    EXPECT_NE(bundle.body.find("INFO an ordinary line survives"), std::string::npos);
}

// The payout worker is shown as the pool routes show it; the masked form
// sent back unchanged keeps the stored worker.
TEST_F(SecretExposure, SharedConfigMasksTheWorkerAndKeepsItOnEcho) {
    const std::string worker = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq.rig1";
    tmp.write("/data/brovand.toml",
              "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"" + worker + "\"\n");
    const auto shared = get("/api/config/shared");
    ASSERT_EQ(shared.status, 200);
    EXPECT_EQ(shared.body.find(worker), std::string::npos) << shared.body;
    const std::string masked = brovand_common::wallet_mask::mask_middle(worker);
    ASSERT_NE(shared.body.find(masked), std::string::npos) << shared.body;

    grant_capabilities();
    const auto echoed = post("/api/config/shared", nlohmann::json{{"primaryPool", {{"worker", masked}}}}.dump());
    EXPECT_EQ(echoed.status, 200) << echoed.body;
    const std::string stored = *brovand_common::fs::read_to_string(tmp.root(), "/data/brovand.toml");
    EXPECT_NE(stored.find(worker), std::string::npos) << stored;
    const auto changed = post("/api/config/shared", nlohmann::json{{"primaryPool", {{"worker", "new-worker"}}}}.dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_NE(brovand_common::fs::read_to_string(tmp.root(), "/data/brovand.toml")->find("new-worker"),
              std::string::npos);
}

}  // namespace
}  // namespace brovand_api::secret_exposure_test

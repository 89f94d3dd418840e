#include <brovand/modes/default/tasks/webhook_delivery.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

config::WebhookConfig settings(config::WebhookFormat format, std::string url, std::string token = "",
                               std::string chat = "") {
    config::WebhookConfig s;
    s.enabled = true;
    s.format = format;
    s.url = config::WebhookUrl(std::move(url));
    if (!token.empty()) s.telegram_bot_token = brovand_common::SecretString(token);
    if (!chat.empty()) s.telegram_chat_id = chat;
    return s;
}

TEST(WebhookDelivery, DestinationPerFormat) {
    using F = config::WebhookFormat;
    EXPECT_TRUE(webhook_destination_configured(settings(F::Telegram, "", "123:ABC", "-100")));
    EXPECT_FALSE(webhook_destination_configured(settings(F::Telegram, "https://x", "  ", "-100")));
    EXPECT_FALSE(webhook_destination_configured(settings(F::Telegram, "https://x", "123:ABC")));
    EXPECT_FALSE(webhook_destination_configured(settings(F::Generic, "   ")));
    EXPECT_TRUE(webhook_destination_configured(settings(F::Discord, "https://discord.example/api/webhooks/1/t")));
}

TEST(WebhookDelivery, EventFilter) {
    auto s = settings(config::WebhookFormat::Generic, "https://x");
    EXPECT_TRUE(webhook_event_allowed(s, "thermal_restart"));
    s.events = {"fan_failure", "hashboard_offline"};
    EXPECT_TRUE(webhook_event_allowed(s, "fan_failure"));
    EXPECT_TRUE(webhook_event_allowed(s, "hashboard_offline"));
    EXPECT_FALSE(webhook_event_allowed(s, "hash_board_offline"));
    EXPECT_FALSE(webhook_event_allowed(s, "pool_disconnected"));
    EXPECT_FALSE(webhook_event_allowed(s, "emergency_shutdown"));
    // The emergency goes out as the event "thermal_safety": either name
    // selects it, and that name selects nothing else.
    for (const char* name : {"emergency_shutdown", "thermal_safety"}) {
        s.events = {name};
        EXPECT_TRUE(webhook_event_allowed(s, "emergency_shutdown")) << name;
        EXPECT_FALSE(webhook_event_allowed(s, "thermal_restart")) << name;
    }
}

TEST(WebhookDelivery, ErrorTextsNeverQuoteThePathQueryOrToken) {
    const std::string discord = "https://discord.example:8443/api/webhooks/42/s3cr3tT0ken?wait=true";
    const std::string error = "error sending request for url (" + discord + "): connection refused";
    const std::string scrubbed = scrub_delivery_error(error, discord, "");
    EXPECT_EQ(scrubbed.find("s3cr3tT0ken"), std::string::npos) << scrubbed;
    EXPECT_EQ(scrubbed.find("wait=true"), std::string::npos) << scrubbed;
    EXPECT_NE(scrubbed.find("discord.example:8443"), std::string::npos) << scrubbed;
    EXPECT_NE(scrubbed.find("connection refused"), std::string::npos);

    // A client that quotes only the path, or the token on its own.
    const std::string telegram = "https://api.telegram.org/bot123:ABC/sendMessage";
    const std::vector<std::string> texts = {"bad path /bot123:ABC/sendMessage", "token 123:ABC refused"};
    for (const auto& text : texts) {
        const std::string out = scrub_delivery_error(text, telegram, " 123:ABC ");
        EXPECT_EQ(out.find("123:ABC"), std::string::npos) << out;
    }
    EXPECT_EQ(scrub_delivery_error("timed out", "http://127.0.0.1:9/", ""), "timed out");
}

}  // namespace
}  // namespace brovand::daemon

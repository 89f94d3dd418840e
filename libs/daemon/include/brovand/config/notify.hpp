#pragma once
// [mqtt] and [webhook]: the MQTT publisher and webhook notifications.
// MqttConfig{} is what an absent or empty [mqtt] yields; the root holds the
// webhook record as optional (absent section: no record at all).

#include <brovand_common/secret.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brovand::config {

struct MqttConfig {
    bool enabled = false;
    // Taken as written; whether it is a usable URL is for validation and the
    // publisher to decide.
    std::string broker = "mqtt://localhost:1883";
    std::string topic_prefix = "brovand";
    bool discovery = true;
    std::optional<std::string> username{};
    std::optional<brovand_common::SecretString> password{};
    std::uint16_t publish_interval_s = 5;

    friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

enum class WebhookFormat : std::uint8_t { Generic, Discord, Slack, Telegram };

// A webhook endpoint. Discord and Slack URLs carry their token in the path,
// so printed forms show only the scheme and host ("https://hooks.example.com"),
// with "/<redacted>" when a path or query was hidden; a text without "://"
// prints as "<redacted-webhook-url>" and an empty one as nothing. It reads
// and compares as the full text.
class WebhookUrl {
public:
    WebhookUrl() = default;
    explicit WebhookUrl(std::string value) : m_value(std::move(value)) {}
    explicit WebhookUrl(std::string_view value) : m_value(value) {}
    explicit WebhookUrl(const char* value) : m_value(value) {}

    // The whole URL, for the one place that posts to it.
    [[nodiscard]] const std::string& expose() const { return m_value; }
    [[nodiscard]] bool empty() const { return m_value.empty(); }
    // What every printed form shows.
    [[nodiscard]] std::string redacted() const;

    friend bool operator==(const WebhookUrl&, const WebhookUrl&) = default;
    friend bool operator==(const WebhookUrl& a, std::string_view b) { return a.m_value == b; }

private:
    std::string m_value;
};

std::ostream& operator<<(std::ostream& os, const WebhookUrl& url);

struct WebhookConfig {
    bool enabled = false;
    WebhookUrl url{};
    // Event names as written, repeats kept; empty means every event.
    std::vector<std::string> events{};
    WebhookFormat format = WebhookFormat::Generic;
    std::optional<brovand_common::SecretString> telegram_bot_token{};
    std::optional<std::string> telegram_chat_id{};

    friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
};

// Debug forms; the password, the bot token and the URL's path show masked.
std::ostream& operator<<(std::ostream& os, WebhookFormat f);
std::ostream& operator<<(std::ostream& os, const MqttConfig& c);
std::ostream& operator<<(std::ostream& os, const WebhookConfig& c);

[[nodiscard]] brovand_common::decode::ReadResult<WebhookUrl> decode_value(std::type_identity<WebhookUrl>,
                                                                         const brovand_common::decode::Context& ctx,
                                                                         const brovand_common::decode::Node& node);
const brovand_common::decode::PlainEnumSpec<WebhookFormat>& decode_spec(std::type_identity<WebhookFormat>);
const brovand_common::decode::RecordSpec<MqttConfig>& decode_spec(std::type_identity<MqttConfig>);
const brovand_common::decode::RecordSpec<WebhookConfig>& decode_spec(std::type_identity<WebhookConfig>);

}  // namespace brovand::config

template <>
struct fmt::formatter<brovand::config::WebhookUrl> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brovand::config::WebhookUrl& url, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(url.redacted(), ctx);
    }
};

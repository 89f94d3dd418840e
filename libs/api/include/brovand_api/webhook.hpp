#pragma once
// Webhook events and the request bodies they are posted as: the generic JSON
// body and the Discord, Slack and Telegram chat forms. Everything here is
// pure; the callers post the result and own the settings it is built from.

#include <brovand_api/webhook_events.hpp>
#include <brovand_common/decode_tree.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brovand_api::webhook {

enum class WebhookFormat : std::uint8_t { Generic, Discord, Slack, Telegram };


struct WebhookEvent {
    using Variant = std::variant<MiningStarted, MiningStopped, PoolFailover, PoolDisconnected, ThermalSafety,
                                 ShareMilestone, LuckyShare, Ota, FanFailure, HashBoardOffline, ThermalRestart,
                                 HashrateDegraded, HashrateRecoveryExhausted>;
    Variant value;

    // The "event" member of the JSON form ("hash_board_offline" for the
    // hash-board variant).
    [[nodiscard]] std::string_view wire_name() const;
    // The name the settings' event allow-list uses ("hashboard_offline" for
    // the hash-board variant, else the wire name).
    [[nodiscard]] std::string_view kind_name() const;
    // {"data": {...}, "event": name}, keys sorted; thermal_restart has no
    // "data". Non-finite floats serialize as null.
    [[nodiscard]] nlohmann::json to_json() const;
    // Pool URLs shown as host[:port] only; wallet addresses in free text
    // masked. Applied before anything leaves the miner.
    void redact();

    friend bool operator==(const WebhookEvent&, const WebhookEvent&) = default;
};

struct WebhookRequest {
    std::string url;
    nlohmann::json body;
};

// The settings a body is built from, as configured (empty when unset).
struct PayloadSettings {
    WebhookFormat format = WebhookFormat::Generic;
    std::string host;
    std::string url;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    // Where the Telegram sendMessage call goes; only tests change it.
    std::string telegram_api_base = std::string(TELEGRAM_API_BASE);
};

// Builds the body for the configured format. The generic "timestamp" is
// `now_unix_s`, the wall clock read at building time.
[[nodiscard]] WebhookRequest build_webhook_payload(const PayloadSettings& settings, const WebhookEvent& event,
                                                   std::uint64_t now_unix_s);
// As above, reading the wall clock (0 before 1970).
[[nodiscard]] WebhookRequest build_webhook_payload(const PayloadSettings& settings, const WebhookEvent& event);

// The one-line text of the chat formats.
[[nodiscard]] std::string webhook_message_text(std::string_view host, const WebhookEvent& event);

// Display form of a pool URL: host[:port] only, scheme, credentials, path
// and query dropped, wallet-like words masked.
[[nodiscard]] std::string redact_url(std::string_view url);

// [general] hostname of a configuration document when it holds a non-blank
// string (returned as stored), else "brovaos".
[[nodiscard]] std::string configured_hostname(const brovand_common::decode::Node& document);

// The dashboard's test delivery: mining_stopped with reason "dashboard_test".
[[nodiscard]] WebhookRequest build_test_payload(const PayloadSettings& settings);

}  // namespace brovand_api::webhook

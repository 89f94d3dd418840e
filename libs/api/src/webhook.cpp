#include <brovand_api/webhook.hpp>

#include <brovand_api/nullable_json.hpp>

#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <chrono>
#include <cmath>
#include <fmt/format.h>

namespace brovand_api::webhook {

namespace {

// Non-finite numbers become null in the written text; keeping them as NaN
// here would let a consumer of the value (not the text) see a number.
using brovand_api::nullable_json::finite_or_null;

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

using nlohmann::json;

std::string masked(std::string_view text) {
    return std::move(brovand_common::wallet_mask::mask_pool_username(text)).into_string();
}

std::string whole(double v) { return brovand_common::text::fixed_f64(v, 0); }

}  // namespace

std::string_view WebhookEvent::wire_name() const {
    return std::visit(Overloaded{
                          [](const MiningStarted&) { return std::string_view("mining_started"); },
                          [](const MiningStopped&) { return std::string_view("mining_stopped"); },
                          [](const PoolFailover&) { return std::string_view("pool_failover"); },
                          [](const PoolDisconnected&) { return std::string_view("pool_disconnected"); },
                          [](const ThermalSafety&) { return std::string_view("thermal_safety"); },
                          [](const ShareMilestone&) { return std::string_view("share_milestone"); },
                          [](const LuckyShare&) { return std::string_view("lucky_share"); },
                          [](const Ota&) { return std::string_view("ota"); },
                          [](const FanFailure&) { return std::string_view("fan_failure"); },
                          [](const HashBoardOffline&) { return std::string_view("hash_board_offline"); },
                          [](const ThermalRestart&) { return std::string_view("thermal_restart"); },
                          [](const HashrateDegraded&) { return std::string_view("hashrate_degraded"); },
                          [](const HashrateRecoveryExhausted&) {
                              return std::string_view("hashrate_recovery_exhausted");
                          },
                      },
                      value);
}

std::string_view WebhookEvent::kind_name() const {
    if (std::holds_alternative<HashBoardOffline>(value)) return "hashboard_offline";
    return wire_name();
}

json WebhookEvent::to_json() const {
    json out = json::object();
    out["event"] = std::string(wire_name());
    std::optional<json> data = std::visit(
        Overloaded{
            [](const MiningStarted& e) -> std::optional<json> { return json{{"pool", e.pool}}; },
            [](const MiningStopped& e) -> std::optional<json> { return json{{"reason", e.reason}}; },
            [](const PoolFailover& e) -> std::optional<json> { return json{{"from", e.from}, {"to", e.to}}; },
            [](const PoolDisconnected& e) -> std::optional<json> { return json{{"pool", e.pool}}; },
            [](const ThermalSafety& e) -> std::optional<json> {
                // Widened as stored: 85.3f is written 85.30000305175781.
                return json{{"chain_id", e.chain_id}, {"temp_c", finite_or_null(static_cast<double>(e.temp_c))}};
            },
            [](const ShareMilestone& e) -> std::optional<json> { return json{{"accepted", e.accepted}}; },
            [](const LuckyShare& e) -> std::optional<json> {
                return json{{"difficulty", e.difficulty ? finite_or_null(*e.difficulty) : json(nullptr)}};
            },
            [](const Ota& e) -> std::optional<json> { return json{{"phase", e.phase}}; },
            [](const FanFailure& e) -> std::optional<json> { return json{{"rpm", e.rpm}}; },
            [](const HashBoardOffline& e) -> std::optional<json> { return json{{"chain_id", e.chain_id}}; },
            [](const ThermalRestart&) -> std::optional<json> { return std::nullopt; },
            [](const HashrateDegraded& e) -> std::optional<json> {
                return json{{"floor_ghs", finite_or_null(e.floor_ghs)}, {"observed_ghs", finite_or_null(e.observed_ghs)}};
            },
            [](const HashrateRecoveryExhausted& e) -> std::optional<json> {
                return json{{"attempts", e.attempts},
                            {"floor_ghs", finite_or_null(e.floor_ghs)},
                            {"observed_ghs", finite_or_null(e.observed_ghs)}};
            },
        },
        value);
    if (data) out["data"] = std::move(*data);
    return out;
}

void WebhookEvent::redact() {
    std::visit(Overloaded{
                   [](MiningStarted& e) { e.pool = redact_url(e.pool); },
                   [](PoolDisconnected& e) { e.pool = redact_url(e.pool); },
                   [](PoolFailover& e) {
                       e.from = redact_url(e.from);
                       e.to = redact_url(e.to);
                   },
                   [](MiningStopped& e) { e.reason = masked(e.reason); },
                   [](Ota& e) { e.phase = masked(e.phase); },
                   [](auto&) {},
               },
               value);
}

std::string webhook_message_text(std::string_view host, const WebhookEvent& event) {
    return std::visit(
        Overloaded{
            [&](const MiningStarted& e) { return fmt::format("[{}] Mining started — pool {}", host, e.pool); },
            [&](const MiningStopped& e) { return fmt::format("[{}] Mining stopped — {}", host, e.reason); },
            [&](const PoolFailover& e) {
                return fmt::format("[{}] Pool failover — {} -> {}", host, e.from, e.to);
            },
            [&](const PoolDisconnected& e) { return fmt::format("[{}] Pool disconnected — {}", host, e.pool); },
            [&](const ThermalSafety& e) {
                return fmt::format("[{}] Thermal safety event — chain {} at {}C", host, e.chain_id,
                                   brovand_common::text::fixed_f32(e.temp_c, 1));
            },
            [&](const ShareMilestone& e) {
                return fmt::format("[{}] Share milestone — {} accepted shares", host, e.accepted);
            },
            [&](const LuckyShare& e) {
                if (!e.difficulty) return fmt::format("[{}] Lucky share found", host);
                return fmt::format("[{}] Lucky share found — difficulty {}", host, whole(*e.difficulty));
            },
            [&](const Ota& e) { return fmt::format("[{}] OTA update — {}", host, e.phase); },
            [&](const FanFailure& e) { return fmt::format("[{}] Fan failure — last RPM {}", host, e.rpm); },
            [&](const HashBoardOffline& e) {
                return fmt::format("[{}] Hash board offline — chain {} not hashing", host, e.chain_id);
            },
            [&](const ThermalRestart&) { return fmt::format("[{}] Thermal supervisor restarted mining", host); },
            [&](const HashrateDegraded& e) {
                return fmt::format("[{}] Hashrate degraded — {} GH/s below floor {} GH/s", host,
                                   whole(e.observed_ghs), whole(e.floor_ghs));
            },
            [&](const HashrateRecoveryExhausted& e) {
                return fmt::format(
                    "[{}] Hashrate auto-recovery exhausted after {} attempts — {} GH/s below floor {} GH/s", host,
                    e.attempts, whole(e.observed_ghs), whole(e.floor_ghs));
            },
        },
        event.value);
}

WebhookRequest build_webhook_payload(const PayloadSettings& settings, const WebhookEvent& event,
                                     std::uint64_t now_unix_s) {
    switch (settings.format) {
        case WebhookFormat::Discord:
            return {settings.url, json{{"content", webhook_message_text(settings.host, event)}}};
        case WebhookFormat::Slack:
            return {settings.url, json{{"text", webhook_message_text(settings.host, event)}}};
        case WebhookFormat::Telegram: {
            std::string url = settings.telegram_api_base;
            url += "/bot";
            url += brovand_common::text::trim(settings.telegram_bot_token);
            url += "/sendMessage";
            return {std::move(url), json{{"chat_id", settings.telegram_chat_id},
                                         {"text", webhook_message_text(settings.host, event)}}};
        }
        case WebhookFormat::Generic:
            break;
    }
    return {settings.url, json{{"miner", settings.host}, {"timestamp", now_unix_s}, {"alert", event.to_json()}}};
}

WebhookRequest build_webhook_payload(const PayloadSettings& settings, const WebhookEvent& event) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return build_webhook_payload(settings, event, secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::string redact_url(std::string_view url) {
    std::string_view rest = brovand_common::text::trim(url);
    if (rest.empty()) return {};
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (const auto cut = rest.find_first_of("/?"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return masked(rest);
}

std::string configured_hostname(const brovand_common::decode::Node& document) {
    using brovand_common::decode::Kind;
    if (document.kind == Kind::Table) {
        for (const auto& entry : document.entries) {
            if (entry.key != "general" || entry.value.kind != Kind::Table) continue;
            for (const auto& item : entry.value.entries) {
                if (item.key != "hostname" || item.value.kind != Kind::String) continue;
                if (!brovand_common::text::trim(item.value.text).empty()) return item.value.text;
            }
        }
    }
    return "brovaos";
}

WebhookRequest build_test_payload(const PayloadSettings& settings) {
    WebhookEvent event{MiningStopped{"dashboard_test"}};
    event.redact();
    return build_webhook_payload(settings, event);
}

}  // namespace brovand_api::webhook

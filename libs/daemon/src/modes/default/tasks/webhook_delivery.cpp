#include <brovand/modes/default/tasks/webhook_delivery.hpp>

#include <brovand_api/nullable_json.hpp>

#include <brovand/modes/default/webhook_redact.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace brovand::daemon {

namespace {

using brovand_api::nullable_json::finite_or_null;

constexpr std::string_view HIDDEN = "<redacted>";

bool blank(std::string_view s) { return brovand_common::text::trim(s).empty(); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The part of a URL after its host (path, query, fragment), or empty.
std::string_view after_host(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto cut = url.find_first_of("/?#", host_start);
    return cut == std::string_view::npos ? std::string_view() : url.substr(cut);
}

// "  |" or "12 | text": the gutter and quoted lines of a parser report.
bool is_source_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    return i < line.size() && line[i] == '|' && (i > 0);
}

namespace wh = brovand_api::webhook;
using nlohmann::json;

wh::WebhookFormat payload_format(config::WebhookFormat f) {
    switch (f) {
        case config::WebhookFormat::Discord:
            return wh::WebhookFormat::Discord;
        case config::WebhookFormat::Slack:
            return wh::WebhookFormat::Slack;
        case config::WebhookFormat::Telegram:
            return wh::WebhookFormat::Telegram;
        case config::WebhookFormat::Generic:
            break;
    }
    return wh::WebhookFormat::Generic;
}

// {"data": {...}, "event": generic name}; the members as the alert names
// them, so a pool disconnect carries `url` (not the chat forms' `pool`).
json generic_alert_json(const AlertEvent& alert) {
    if (const auto* e = std::get_if<alert::EmergencyShutdown>(&alert)) {
        // Widened as stored: 85.3f is written 85.30000305175781.
        return json{{"event", alert_generic_event(alert)},
                    {"data", json{{"chain_id", e->chain_id}, {"temp_c", finite_or_null(static_cast<double>(e->temp_c))}}}};
    }
    if (const auto* e = std::get_if<alert::PoolDisconnected>(&alert)) {
        return json{{"event", alert_generic_event(alert)}, {"data", json{{"url", e->url}}}};
    }
    // Every other kind is its webhook event, with the same name and members.
    return to_webhook_event(alert).to_json();
}

}  // namespace

bool webhook_destination_configured(const config::WebhookConfig& settings) {
    if (settings.format == config::WebhookFormat::Telegram) {
        return settings.telegram_bot_token && !blank(settings.telegram_bot_token->expose()) &&
               settings.telegram_chat_id && !blank(*settings.telegram_chat_id);
    }
    return !blank(settings.url.expose());
}

bool webhook_event_allowed(const config::WebhookConfig& settings, std::string_view kind) {
    const auto listed = [&settings](std::string_view name) {
        return std::ranges::find(settings.events, name) != settings.events.end();
    };
    // The emergency travels as the webhook event "thermal_safety", the name
    // the configuration reference and the chat text give it: a list that
    // names it asks for the emergency.
    return settings.events.empty() || listed(kind) || (kind == "emergency_shutdown" && listed("thermal_safety"));
}

std::string scrub_delivery_error(std::string_view text, std::string_view target, std::string_view bot_token) {
    std::string out(text);
    replace_all(out, target, redact_webhook_url(target));
    const std::string_view rest = after_host(target);
    // A path of "/" alone hides nothing and would mangle every slash.
    if (rest.size() > 1) replace_all(out, rest, HIDDEN);
    const std::string_view token = brovand_common::text::trim(bot_token);
    if (!token.empty()) replace_all(out, token, HIDDEN);
    return out;
}

std::string without_source_lines(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (!is_source_line(line)) {
            out.append(line);
            if (!last) out += '\n';
        }
        at = end + 1;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

AlertEvent masked_alert(AlertEvent alert) {
    if (auto* e = std::get_if<alert::PoolDisconnected>(&alert)) {
        e->url = brovand_api::webhook::redact_url(e->url);
    } else if (auto* m = std::get_if<alert::MiningStopped>(&alert)) {
        auto masked = brovand_common::wallet_mask::mask_pool_username(m->reason);
        if (!masked.is_borrowed()) m->reason = std::move(masked).into_string();
    }
    return alert;
}

wh::WebhookEvent to_webhook_event(const AlertEvent& alert) {
    return std::visit(
        [](const auto& e) -> wh::WebhookEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, alert::EmergencyShutdown>) {
                return {wh::ThermalSafety{.chain_id = e.chain_id, .temp_c = e.temp_c}};
            } else if constexpr (std::is_same_v<T, alert::PoolDisconnected>) {
                return {wh::PoolDisconnected{.pool = e.url}};
            } else {
                return {e};
            }
        },
        alert);
}

wh::WebhookRequest build_alert_request(const config::WebhookConfig& settings, const AlertEvent& alert,
                                       std::string_view miner, std::uint64_t now_unix_s,
                                       std::string_view telegram_api_base) {
    if (settings.format == config::WebhookFormat::Generic) {
        return {settings.url.expose(), json{{"miner", std::string(miner)},
                                            {"timestamp", now_unix_s},
                                            {"alert", generic_alert_json(alert)}}};
    }
    wh::WebhookEvent event = to_webhook_event(alert);
    event.redact();
    wh::PayloadSettings payload;
    payload.format = payload_format(settings.format);
    payload.host = std::string(miner);
    payload.url = settings.url.expose();
    payload.telegram_bot_token = settings.telegram_bot_token ? settings.telegram_bot_token->expose() : std::string();
    payload.telegram_chat_id = settings.telegram_chat_id.value_or(std::string());
    payload.telegram_api_base = std::string(telegram_api_base);
    return wh::build_webhook_payload(payload, event, now_unix_s);
}

std::string held_for_text(std::chrono::seconds held) {
    const std::int64_t s = std::max<std::int64_t>(held.count(), 0);
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m", s / 60);
    const std::int64_t minutes = (s % 3600) / 60;
    if (minutes == 0) return fmt::format("{}h", s / 3600);
    return fmt::format("{}h {}m", s / 3600, minutes);
}

wh::WebhookRequest build_notice_request(const config::WebhookConfig& settings, const AlertNotice& notice,
                                        std::string_view miner, std::uint64_t now_unix_s,
                                        std::string_view telegram_api_base) {
    wh::WebhookRequest request = build_alert_request(settings, notice.event, miner, now_unix_s, telegram_api_base);
    if (notice.phase == AlertPhase::Started) return request;
    const bool cleared = notice.phase == AlertPhase::Cleared;
    if (settings.format == config::WebhookFormat::Generic) {
        request.body["alert"]["phase"] = cleared ? "cleared" : "reminder";
        request.body["alert"]["duration_s"] = static_cast<std::int64_t>(notice.lasted.count());
        return request;
    }
    // Discord's line is "content", Slack's and Telegram's "text".
    const char* key = settings.format == config::WebhookFormat::Discord ? "content" : "text";
    if (request.body.contains(key) && request.body[key].is_string()) {
        const std::string held = held_for_text(notice.lasted);
        std::string line = request.body[key].get<std::string>();
        if (cleared) {
            // A phone's preview shows the start of the line: a clear must
            // not read like the alert it ends.
            const std::string host = fmt::format("[{}] ", miner);
            line.insert(line.starts_with(host) ? host.size() : 0, "Resolved: ");
        }
        request.body[key] = line + (cleared ? fmt::format(" (cleared after {})", held)
                                            : fmt::format(" (still active after {})", held));
    }
    return request;
}

}  // namespace brovand::daemon

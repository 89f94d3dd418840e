#include <brovand/daemon/tasks/webhook_delivery.hpp>

#include <brovand/daemon/webhook_redact.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>

namespace brovand::daemon {

namespace {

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

}  // namespace

bool webhook_destination_configured(const config::WebhookConfig& settings) {
    if (settings.format == config::WebhookFormat::Telegram) {
        return settings.telegram_bot_token && !blank(settings.telegram_bot_token->expose()) &&
               settings.telegram_chat_id && !blank(*settings.telegram_chat_id);
    }
    return !blank(settings.url.expose());
}

bool webhook_event_allowed(const config::WebhookConfig& settings, std::string_view kind) {
    return settings.events.empty() || std::ranges::find(settings.events, kind) != settings.events.end();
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

}  // namespace brovand::daemon

#include <brovand/config/notify.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include "debug_forms.hpp"

#include <ostream>

namespace brovand::config {

namespace decode = brovand_common::decode;
namespace text = brovand_common::text;
using decode::field;
using decode::UnknownKeys;
using detail::debug_secret;

std::string WebhookUrl::redacted() const {
    if (m_value.empty()) return {};
    const std::string_view url = m_value;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "<redacted-webhook-url>";
    const std::string_view prefix = url.substr(0, scheme_end + 3);
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, authority_end);
    // User information is a credential too.
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string out;
    out.reserve(prefix.size() + host.size() + 11);
    out.append(prefix).append(host);
    if (authority_end != std::string_view::npos) out.append("/<redacted>");
    return out;
}

std::ostream& operator<<(std::ostream& os, const WebhookUrl& url) { return os << url.redacted(); }

decode::ReadResult<WebhookUrl> decode_value(std::type_identity<WebhookUrl>, const decode::Context& ctx,
                                            const decode::Node& node) {
    decode::ReadResult<std::string> text_value = decode::read<std::string>(ctx, node);
    if (!text_value) return std::unexpected(std::move(text_value.error()));
    return WebhookUrl(std::move(*text_value));
}

const decode::PlainEnumSpec<WebhookFormat>& decode_spec(std::type_identity<WebhookFormat>) {
    static const decode::PlainEnumSpec<WebhookFormat> spec({{"generic", WebhookFormat::Generic},
                                                            {"discord", WebhookFormat::Discord},
                                                            {"slack", WebhookFormat::Slack},
                                                            {"telegram", WebhookFormat::Telegram}});
    return spec;
}

const decode::RecordSpec<MqttConfig>& decode_spec(std::type_identity<MqttConfig>) {
    using C = MqttConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "MqttConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::broker>("broker"), field<&C::topic_prefix>("topic_prefix"),
         field<&C::discovery>("discovery"), field<&C::username>("username"), field<&C::password>("password"),
         field<&C::publish_interval_s>("publish_interval_s")});
    return spec;
}

const decode::RecordSpec<WebhookConfig>& decode_spec(std::type_identity<WebhookConfig>) {
    using C = WebhookConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "WebhookConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::url>("url"), field<&C::events>("events"),
         field<&C::format>("format"), field<&C::telegram_bot_token>("telegram_bot_token"),
         field<&C::telegram_chat_id>("telegram_chat_id")});
    return spec;
}

// ---- debug forms ----------------------------------------------------------

namespace {

std::string_view format_name(WebhookFormat f) {
    switch (f) {
        case WebhookFormat::Generic: return "Generic";
        case WebhookFormat::Discord: return "Discord";
        case WebhookFormat::Slack: return "Slack";
        case WebhookFormat::Telegram: return "Telegram";
    }
    return "Generic";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, WebhookFormat f) { return os << format_name(f); }

std::ostream& operator<<(std::ostream& os, const MqttConfig& c) {
    return os << text::debug_struct("MqttConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("broker", text::debug(c.broker))
                     .field("topic_prefix", text::debug(c.topic_prefix))
                     .field("discovery", text::debug(c.discovery))
                     .field("username", text::debug(c.username))
                     .field("password", debug_secret(c.password))
                     .field("publish_interval_s", text::debug(c.publish_interval_s))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const WebhookConfig& c) {
    return os << text::debug_struct("WebhookConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("url", text::debug(c.url.redacted()))
                     .field("events", text::debug(c.events))
                     .field("format", format_name(c.format))
                     .field("telegram_bot_token", debug_secret(c.telegram_bot_token))
                     .field("telegram_chat_id", text::debug(c.telegram_chat_id))
                     .finish();
}

}  // namespace brovand::config

/*
 * Splits a broker setting given as text into host and port, and separately tells from its scheme
 * whether TLS is asked for.
 */
#include <brovand_api/mqtt/broker.hpp>

#include <brovand_common/text.hpp>

namespace brovand_api::mqtt {

namespace {

void strip_all(std::string_view& text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::uint16_t port_or_default(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return DEFAULT_BROKER_PORT;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return DEFAULT_BROKER_PORT;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value stays at or below 655359 before the return and a
        // long digit string cannot wrap 32 bits. "70000" gives the default port.
        if (value > 65535) return DEFAULT_BROKER_PORT;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<BrokerAddress, std::string> parse_broker_address(std::string_view broker) {
    strip_all(broker, "mqtt://");
    strip_all(broker, "mqtts://");
    strip_all(broker, "tcp://");
    const std::size_t colon = broker.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? broker : broker.substr(0, colon);
    if (blank(host)) return std::unexpected(std::string("broker hostname is required"));
    const std::uint16_t port =
        colon == std::string_view::npos ? DEFAULT_BROKER_PORT : port_or_default(broker.substr(colon + 1));
    return BrokerAddress{std::string(host), port};
}

bool broker_requests_tls(std::string_view broker) {
    const std::string_view t = brovand_common::text::trim(broker);
    return t.starts_with("mqtts://") || t.starts_with("ssl://") || t.starts_with("tls://");
}

}  // namespace brovand_api::mqtt

#include <brovand/config/api.hpp>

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

std::string default_cgminer_scrape_url() { return "http://127.0.0.1:4028"; }

const decode::RecordSpec<GrpcApiConfig>& decode_spec(std::type_identity<GrpcApiConfig>) {
    using C = GrpcApiConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "GrpcApiConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::port>("port"), field<&C::bind>("bind"),
         field<&C::reflection>("reflection")});
    return spec;
}

const decode::RecordSpec<ApiConfig>& decode_spec(std::type_identity<ApiConfig>) {
    using C = ApiConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "ApiConfig", UnknownKeys::Refuse,
        {field<&C::cgminer_port>("cgminer_port"), field<&C::http_port>("http_port"),
         field<&C::http_bind>("http_bind"), field<&C::websocket>("websocket"),
         field<&C::websocket_tickets>("websocket_tickets"), field<&C::auth_enabled>("auth_enabled"),
         field<&C::auth_password>("auth_password"), field<&C::cgminer_bind_lan>("cgminer_bind_lan"),
         field<&C::cgminer_lan_writes>("cgminer_lan_writes"), field<&C::grpc>("grpc"),
         field<&C::metrics_require_auth>("metrics_require_auth"),
         field<&C::cgminer_scrape_url>("cgminer_scrape_url"),
         field<&C::expose_boot_timeline>("expose_boot_timeline")});
    return spec;
}

// ---- debug forms ----------------------------------------------------------

namespace {

std::string debug(const GrpcApiConfig& c) {
    return text::debug_struct("GrpcApiConfig")
        .field("enabled", text::debug(c.enabled))
        .field("port", text::debug(c.port))
        .field("bind", text::debug(c.bind))
        .field("reflection", text::debug(c.reflection))
        .finish();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const GrpcApiConfig& c) { return os << debug(c); }

std::ostream& operator<<(std::ostream& os, const ApiConfig& c) {
    return os << text::debug_struct("ApiConfig")
                     .field("cgminer_port", text::debug(c.cgminer_port))
                     .field("http_port", text::debug(c.http_port))
                     .field("http_bind", text::debug(c.http_bind))
                     .field("websocket", text::debug(c.websocket))
                     .field("websocket_tickets", text::debug(c.websocket_tickets))
                     .field("auth_enabled", text::debug(c.auth_enabled))
                     .field("auth_password", debug_secret(c.auth_password))
                     .field("cgminer_bind_lan", text::debug(c.cgminer_bind_lan))
                     .field("cgminer_lan_writes", text::debug(c.cgminer_lan_writes))
                     .field("grpc", debug(c.grpc))
                     .field("metrics_require_auth", text::debug(c.metrics_require_auth))
                     .field("cgminer_scrape_url", text::debug(c.cgminer_scrape_url))
                     .field("expose_boot_timeline", text::debug(c.expose_boot_timeline))
                     .finish();
}

}  // namespace brovand::config

#include <brovand_api/http/cors.hpp>

#include <brovand_api/auth/middleware.hpp>

namespace brovand_api {

bool cors_origin_allowed(std::string_view origin, const http::Request& head) {
    if (!auth::usable_header_value(origin)) return false;
    // The scheme is matched by hand: on the few bytes of an origin, a call
    // into the string routines costs more than the bytes.
    std::string_view authority = origin;
    const auto byte = [&](std::size_t i, char c) { return i < origin.size() && origin[i] == c; };
    const bool http = byte(0, 'h') && byte(1, 't') && byte(2, 't') && byte(3, 'p');
    const std::size_t after = byte(4, 's') ? 5 : 4;
    const bool has_scheme = http && byte(after, ':') && byte(after + 1, '/') && byte(after + 2, '/');
    if (has_scheme) authority.remove_prefix(after + 3);
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (has_scheme && (host == "localhost" || host == "127.0.0.1")) return true;
    const std::size_t dot = host.rfind('.');
    const std::string_view last_label = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last_label == "local") return true;
    // The authority is visible ASCII already, so a Host value equal to it is
    // too: comparing first spares a second scan.
    const std::optional<std::string_view> host_header = head.headers.get("host");
    return host_header && *host_header == authority;
}

}  // namespace brovand_api

namespace brovand_api::http {
namespace {

void add_allow_origin(const Request& head, Response& response) {
    const std::optional<std::string_view> origin = head.headers.get("origin");
    if (origin && cors_origin_allowed(*origin, head)) {
        response.headers.set("access-control-allow-origin", std::string(*origin));
    }
}

}  // namespace

Response cors_preflight(const Request& head) {
    Response response = Response::empty(200);
    add_allow_origin(head, response);
    response.headers.add("access-control-allow-methods", std::string(CORS_ALLOW_METHODS));
    response.headers.add("access-control-allow-headers", std::string(CORS_ALLOW_HEADERS));
    response.headers.add("vary", std::string(CORS_VARY));
    return response;
}

void cors_decorate(const Request& head, Response& response) {
    add_allow_origin(head, response);
    response.headers.add("vary", std::string(CORS_VARY));
}

}  // namespace brovand_api::http

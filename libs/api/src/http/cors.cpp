#include <brovand_api/http/cors.hpp>

#include <brovand_api/auth/middleware.hpp>

#include <bit>
#include <cstdint>
#include <cstring>

namespace brovand_api {
namespace {

// On the few bytes of an origin, a call into the C library's search and
// compare routines costs more than the bytes themselves.
std::size_t first_colon(std::string_view s) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: a byte equal to ':' becomes zero, and the
        // lowest zero byte's flag is exact (a borrow only marks bytes above).
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        constexpr std::uint64_t COLONS = ONES * ':';
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            word ^= COLONS;
            const std::uint64_t zero = (word - ONES) & ~word & HIGHS;
            if (zero != 0) return i + static_cast<std::size_t>(std::countr_zero(zero) / 8);
        }
    }
    for (; i < s.size(); ++i) {
        if (s[i] == ':') return i;
    }
    return std::string_view::npos;
}

bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

bool cors_origin_allowed(std::string_view origin, const http::Request& head) {
    if (!auth::usable_header_value(origin)) return false;
    // The scheme is matched by hand, for the same reason.
    std::string_view authority = origin;
    const auto byte = [&](std::size_t i, char c) { return i < origin.size() && origin[i] == c; };
    const bool http = byte(0, 'h') && byte(1, 't') && byte(2, 't') && byte(3, 'p');
    const std::size_t after = byte(4, 's') ? 5 : 4;
    const bool has_scheme = http && byte(after, ':') && byte(after + 1, '/') && byte(after + 2, '/');
    if (has_scheme) authority.remove_prefix(after + 3);
    const std::string_view host = authority.substr(0, first_colon(authority));
    if (has_scheme && (host == "localhost" || host == "127.0.0.1")) return true;
    // The last label is "local": the whole name, or its end after a dot.
    if (host == "local" || host.ends_with(".local")) return true;
    // The authority is visible ASCII already, so a Host value equal to it is
    // too: comparing first spares a second scan.
    const std::optional<std::string_view> host_header = head.headers.get("host");
    return host_header && same_bytes(*host_header, authority);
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

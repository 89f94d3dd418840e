#include <brovand_api/http/cors.hpp>

#include <brovand_api/auth/middleware.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brovand_api {
namespace {

// On the few bytes of an origin, a call into the C library's search and
// compare routines costs more than the bytes themselves.
std::size_t first_colon(std::string_view s) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: a byte equal to ':' becomes zero, and the
        // lowest zero byte's flag is exact (a borrow only marks bytes above).
        const auto colon_in_word = [&](std::size_t at) {
            constexpr std::uint64_t ONES = 0x0101010101010101ULL;
            constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
            constexpr std::uint64_t COLONS = ONES * ':';
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + at, 8);
            word ^= COLONS;
            const std::uint64_t zero = (word - ONES) & ~word & HIGHS;
            return zero == 0 ? std::string_view::npos : at + static_cast<std::size_t>(std::countr_zero(zero) / 8);
        };
        if (s.size() >= 8) {
            for (; i + 8 <= s.size(); i += 8) {
                const std::size_t at = colon_in_word(i);
                if (at != std::string_view::npos) return at;
            }
            // The rest as the word that ends the text: its bytes before `i`
            // hold no colon, so the first it finds is the first after `i`.
            return i == s.size() ? std::string_view::npos : colon_in_word(s.size() - 8);
        }
    }
    for (; i < s.size(); ++i) {
        if (s[i] == ':') return i;
    }
    return std::string_view::npos;
}

bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto same_word = [&](std::size_t at) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + at, 8);
        std::memcpy(&y, b.data() + at, 8);
        return x == y;
    };
    std::size_t i = 0;
    if (a.size() >= 8) {
        for (; i + 8 <= a.size(); i += 8) {
            if (!same_word(i)) return false;
        }
        return i == a.size() || same_word(a.size() - 8);
    }
    for (; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The first Host field's value, as the headers' look-up by name finds it;
// that general look-up cost more than the rest of the check. The name is
// compared as one word: setting bit 0x20 of each byte folds case exactly
// here, because every byte of "host" is a letter.
std::optional<std::string_view> host_value(const http::Headers& headers) {
    std::uint32_t host = 0;
    std::memcpy(&host, "host", 4);
    for (const auto& [name, value] : headers.fields()) {
        if (name.size() != 4) continue;
        std::uint32_t word = 0;
        std::memcpy(&word, name.data(), 4);
        if ((word | 0x20202020U) == host) return std::string_view(value);
    }
    return std::nullopt;
}

// Whether `s` begins with the literal `word`, of 4 to 16 bytes. Two loads
// that overlap on the shorter lengths compare all of it, whatever the byte
// order.
template <std::size_t N>
bool starts_with_word(std::string_view s, const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n >= 4 && n <= 16);
    using Word = std::conditional_t<(n <= 8), std::uint32_t, std::uint64_t>;
    if (s.size() < n) return false;
    Word a = 0;
    Word b = 0;
    Word x = 0;
    Word y = 0;
    std::memcpy(&a, s.data(), sizeof(Word));
    std::memcpy(&b, s.data() + n - sizeof(Word), sizeof(Word));
    std::memcpy(&x, word, sizeof(Word));
    std::memcpy(&y, word + n - sizeof(Word), sizeof(Word));
    return a == x && b == y;
}

// The length of a leading "http://" or "https://", else 0: whole words
// compared in place of a call to compare bytes.
std::size_t scheme_length(std::string_view origin) {
    if (starts_with_word(origin, "https://")) return 8;
    if (starts_with_word(origin, "http://")) return 7;
    return 0;
}

// Whether the host of `authority` (the text before its first colon) is
// `name`, which has no colon, without a search for the colon.
template <std::size_t N>
bool names_host(std::string_view authority, const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    return starts_with_word(authority, name) && (authority.size() == n || authority[n] == ':');
}

}  // namespace

bool cors_origin_allowed(std::string_view origin, const http::Request& head) {
    if (!auth::usable_header_value(origin)) return false;
    std::string_view authority = origin;
    const std::size_t scheme = scheme_length(origin);
    const bool has_scheme = scheme != 0;
    authority.remove_prefix(scheme);
    if (has_scheme && (names_host(authority, "localhost") || names_host(authority, "127.0.0.1"))) return true;
    // The dashboard this unit serves is the common caller, so its test comes
    // before the port is split off for the last one. The authority is visible
    // ASCII already, so a Host value equal to it is too: comparing first
    // spares a second scan.
    const std::optional<std::string_view> host_header = host_value(head.headers);
    if (host_header && same_bytes(*host_header, authority)) return true;
    // The last label is "local": the whole name, or its end after a dot.
    const std::string_view host = authority.substr(0, first_colon(authority));
    return host == "local" || host.ends_with(".local");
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

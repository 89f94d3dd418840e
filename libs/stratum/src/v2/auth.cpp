#include <brovand_stratum/v2/auth.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brovand_stratum::v2::auth {

namespace blog = brovand_common::log;

namespace {

constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view LOG_TARGET = "brovand_stratum::v2::auth";

// The whole UTF-8 sequence starting at `i`, for the error text.
std::string_view char_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    n = std::min(n, s.size() - i);
    return s.substr(i, n);
}

}  // namespace

std::string AuthorityKeyError::message() const {
    switch (kind) {
        case Kind::Missing:
            return "no authority key in SV2 URL";
        case Kind::Base58Check:
            return fmt::format("invalid base58check authority key: {}", reason);
        case Kind::Payload:
            return fmt::format("invalid authority key payload: {}", reason);
    }
    return "no authority key in SV2 URL";
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base58check(std::string_view text) {
    // Big-endian base-256 number, grown digit by digit.
    std::vector<std::uint8_t> number;
    std::size_t leading_zeros = 0;
    bool in_leading = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto pos = BASE58_ALPHABET.find(text[i]);
        if (pos == std::string_view::npos || static_cast<unsigned char>(text[i]) >= 0x80) {
            return std::unexpected(fmt::format("invalid base58 character: {}", char_at(text, i)));
        }
        if (in_leading && pos == 0) {
            ++leading_zeros;
            continue;
        }
        in_leading = false;
        std::uint32_t carry = static_cast<std::uint32_t>(pos);
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += static_cast<std::uint32_t>(*it) * 58;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    std::vector<std::uint8_t> decoded(leading_zeros, 0);
    decoded.insert(decoded.end(), number.begin(), number.end());
    if (decoded.size() < 4) return std::unexpected(std::string("decoded payload shorter than checksum"));
    const std::span<const std::uint8_t> payload(decoded.data(), decoded.size() - 4);
    const auto check = brovand_common::sha256d(payload);
    if (std::memcmp(check.data(), decoded.data() + payload.size(), 4) != 0) {
        return std::unexpected(std::string("base58check checksum mismatch"));
    }
    decoded.resize(payload.size());
    return decoded;
}

std::expected<AuthorityKey, AuthorityKeyError> parse_authority_key(std::string_view url) {
    using Kind = AuthorityKeyError::Kind;
    std::string_view rest = url;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(AuthorityKeyError{Kind::Missing, {}});
    std::string_view key = rest.substr(slash + 1);
    if (const auto end = key.find_first_of("/?#"); end != std::string_view::npos) key = key.substr(0, end);
    key = brovand_common::text::trim(key);
    if (key.empty()) return std::unexpected(AuthorityKeyError{Kind::Missing, {}});

    auto payload = decode_base58check(key);
    if (!payload) return std::unexpected(AuthorityKeyError{Kind::Base58Check, payload.error()});
    if (payload->size() != 34) {
        return std::unexpected(AuthorityKeyError{
            Kind::Payload, fmt::format("expected 34 bytes (2 version + 32 key), got {}", payload->size())});
    }
    const std::uint16_t version = static_cast<std::uint16_t>((*payload)[0] | ((*payload)[1] << 8));
    if (version != 1) {
        return std::unexpected(
            AuthorityKeyError{Kind::Payload, fmt::format("unsupported authority-key version {} (expected 1)", version)});
    }
    AuthorityKey out{};
    std::copy(payload->begin() + 2, payload->end(), out.begin());
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

bool insecure_no_noise() {
    const auto value = brovand_common::env::var("BROVA_SV2_INSECURE_NO_NOISE");
    if (!value) return false;
    const std::string v = brovand_common::ascii_case::to_lower(brovand_common::text::trim(*value));
    const bool on = v == "1" || v == "on" || v == "yes" || v == "true";
    if (on) {
        BROVAND_ERROR(LOG_TARGET,
                      "*** SV2 NOISE DISABLED — CLEARTEXT TRANSPORT *** This is INSECURE: an active network attacker "
                      "can read and rewrite mining traffic and steal hashrate. Only valid against a mock pool you "
                      "fully control. Unset BROVA_SV2_INSECURE_NO_NOISE for production.",
                      blog::text("env", "BROVA_SV2_INSECURE_NO_NOISE"));
    }
    return on;
}

}  // namespace brovand_stratum::v2::auth

#include "brovand_common/net.hpp"

#include "brovand_common/ascii_case.hpp"
#include "brovand_common/text.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace brovand_common::net {
namespace {

std::optional<IpAddr> parse_v4(std::string_view s) {
    // inet_pton wants a terminated string; "255.255.255.255" is the longest form.
    char buf[16];
    if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    IpAddr ip;
    ip.family = IpFamily::V4;
    if (inet_pton(AF_INET, buf, ip.octets.data()) != 1) return std::nullopt;
    return ip;
}

std::optional<IpAddr> parse_v6(std::string_view s) {
    char buf[INET6_ADDRSTRLEN];
    if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    IpAddr ip;
    ip.family = IpFamily::V6;
    if (inet_pton(AF_INET6, buf, ip.octets.data()) != 1) return std::nullopt;
    return ip;
}

// Decimal digits only (leading zeros allowed), at least one, within max.
template <class T>
std::optional<T> parse_decimal(std::string_view s, T max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return static_cast<T>(v);
}

void append_v4(std::string& out, const std::uint8_t* o) {
    for (int i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        out.append(std::to_string(o[i]));
    }
}

}  // namespace

std::string IpAddr::to_string() const {
    std::string out;
    if (is_v4()) {
        append_v4(out, octets.data());
        return out;
    }
    std::uint16_t seg[8];
    for (int i = 0; i < 8; ++i) seg[i] = static_cast<std::uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);

    const bool mapped = seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0 && seg[5] == 0xFFFF;
    if (mapped) {
        out = "::ffff:";
        append_v4(out, octets.data() + 12);
        return out;
    }
    // The longest run of zero groups (two or more, the first on a tie)
    // becomes "::".
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (seg[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && seg[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = -1;

    static constexpr char HEX[] = "0123456789abcdef";
    const auto put_group = [&](std::uint16_t g) {
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nib = (g >> shift) & 0xF;
            if (nib || started || shift == 0) {
                out.push_back(HEX[nib]);
                started = true;
            }
        }
    };
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out.append("::");
            i += best_len - 1;
            continue;
        }
        if (i && !(best_start >= 0 && i == best_start + best_len)) out.push_back(':');
        put_group(seg[i]);
    }
    return out;
}

std::string SocketAddr::to_string() const {
    std::string out;
    if (ip.is_v4()) {
        out = ip.to_string();
    } else {
        out = "[" + ip.to_string();
        if (scope_id != 0) out += "%" + std::to_string(scope_id);
        out.push_back(']');
    }
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

std::string_view AddrParseError::message() const {
    return kind == Kind::Ip ? "invalid IP address syntax" : "invalid socket address syntax";
}

std::expected<IpAddr, AddrParseError> parse_ip_addr(std::string_view s) {
    if (auto v4 = parse_v4(s)) return *v4;
    if (auto v6 = parse_v6(s)) return *v6;
    return std::unexpected(AddrParseError{AddrParseError::Kind::Ip});
}

std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view s) {
    const auto fail = std::unexpected(AddrParseError{AddrParseError::Kind::Socket});
    if (s.empty()) return fail;

    if (s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return fail;
        std::string_view inner = s.substr(1, close - 1);
        SocketAddr addr;
        if (const std::size_t pct = inner.find('%'); pct != std::string_view::npos) {
            auto scope = parse_decimal<std::uint32_t>(inner.substr(pct + 1), UINT32_MAX);
            if (!scope) return fail;
            addr.scope_id = *scope;
            inner = inner.substr(0, pct);
        }
        auto ip = parse_v6(inner);
        auto port = parse_decimal<std::uint16_t>(s.substr(close + 2), UINT16_MAX);
        if (!ip || !port) return fail;
        addr.ip = *ip;
        addr.port = *port;
        return addr;
    }

    // Without brackets only IPv4 can carry a port: "::1:50051" is refused
    // because its last group cannot be told apart from a port.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail;
    auto ip = parse_v4(s.substr(0, colon));
    auto port = parse_decimal<std::uint16_t>(s.substr(colon + 1), UINT16_MAX);
    if (!ip || !port) return fail;
    SocketAddr addr;
    addr.ip = *ip;
    addr.port = *port;
    return addr;
}

namespace {

constexpr std::size_t HOSTNAME_MAX = 253;
constexpr std::size_t LABEL_MAX = 63;

namespace text = brovand_common::text;

bool hostname_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<std::string, std::string> validate_hostname(std::string_view requested) {
    std::string name = ascii_case::to_lower(text::trim(requested));
    if (name.empty()) return std::unexpected("hostname is required");
    if (name.size() > HOSTNAME_MAX) {
        return std::unexpected("hostname must be " + std::to_string(HOSTNAME_MAX) + " bytes or shorter");
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::unexpected("hostname must use ASCII letters, numbers, dots, or hyphens");
        }
    }
    if (name.back() == '.') return std::unexpected("hostname must not end with a dot");
    std::string_view rest = name;
    for (;;) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty()) return std::unexpected("hostname labels cannot be empty");
        if (label.size() > LABEL_MAX) return std::unexpected("hostname labels must be 63 bytes or shorter");
        if (!hostname_alnum(label.front()) || !hostname_alnum(label.back())) {
            return std::unexpected("hostname labels must start and end with a letter or number");
        }
        for (const char c : label) {
            if (!hostname_alnum(c) && c != '-') {
                return std::unexpected("hostname may only contain letters, numbers, dots, and hyphens");
            }
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return name;
}

}  // namespace brovand_common::net

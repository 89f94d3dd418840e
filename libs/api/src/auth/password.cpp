#include <brovand_api/auth/password.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_common/text.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

namespace brovand_api::auth {
namespace {

// The owner password's parameters: Argon2id, 19 MiB, two passes, one lane.
constexpr std::uint32_t M_COST_KIB = 19456;
constexpr std::uint32_t T_COST = 2;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t SALT_LEN = 16;
constexpr std::size_t HASH_LEN = 32;

// Limits of what a stored string may ask for.
constexpr std::size_t MAX_KEYID_LEN = 8;
constexpr std::size_t MAX_DATA_LEN = 32;
constexpr std::size_t MAX_HASH_LEN = 64;
constexpr std::size_t MIN_HASH_LEN = 4;

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(std::span<const std::uint8_t> in) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
    }
    return out;
}

// Unpadded standard Base64 as PHC strings carry it; unused trailing bits
// must be zero, so each value has exactly one spelling.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view in) {
    if (in.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        const std::size_t v = B64.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if ((acc & ((1U << bits) - 1U)) != 0) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> decimal(std::string_view s) {
    // No sign, no leading zero (except "0" itself).
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

struct Phc {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_10;
    std::uint32_t m = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::vector<std::uint8_t> keyid;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// $<id>[$v=<version>]$<param>=<value>(,<param>=<value>)*$<salt>$<hash>
// with the parameters m, t, p (required) and keyid, data (optional), each
// at most once.
std::optional<Phc> parse_phc(std::string_view s) {
    if (!s.starts_with('$')) return std::nullopt;
    const std::vector<std::string_view> fields = split(s.substr(1), '$');
    if (fields.size() != 4 && fields.size() != 5) return std::nullopt;
    Phc phc;
    if (fields[0] == "argon2id") {
        phc.type = Argon2_id;
    } else if (fields[0] == "argon2i") {
        phc.type = Argon2_i;
    } else if (fields[0] == "argon2d") {
        phc.type = Argon2_d;
    } else {
        return std::nullopt;
    }
    std::size_t next = 1;
    if (fields.size() == 5) {
        if (!fields[1].starts_with("v=")) return std::nullopt;
        const std::optional<std::uint32_t> v = decimal(fields[1].substr(2));
        if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
        phc.version = *v;
        next = 2;
    }
    bool have_m = false;
    bool have_t = false;
    bool have_p = false;
    bool have_keyid = false;
    bool have_data = false;
    for (std::string_view param : split(fields[next], ',')) {
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = param.substr(0, eq);
        const std::string_view value = param.substr(eq + 1);
        auto number = [&value](std::uint32_t& out, bool& seen) {
            const std::optional<std::uint32_t> v = decimal(value);
            if (seen || !v) return false;
            out = *v;
            seen = true;
            return true;
        };
        auto bytes = [&value](std::vector<std::uint8_t>& out, bool& seen, std::size_t max) {
            auto v = b64_decode(value);
            if (seen || !v || v->size() > max) return false;
            out = std::move(*v);
            seen = true;
            return true;
        };
        bool ok = false;
        if (name == "m") {
            ok = number(phc.m, have_m);
        } else if (name == "t") {
            ok = number(phc.t, have_t);
        } else if (name == "p") {
            ok = number(phc.p, have_p);
        } else if (name == "keyid") {
            ok = bytes(phc.keyid, have_keyid, MAX_KEYID_LEN);
        } else if (name == "data") {
            ok = bytes(phc.data, have_data, MAX_DATA_LEN);
        }
        if (!ok) return std::nullopt;
    }
    if (!have_m || !have_t || !have_p) return std::nullopt;
    auto salt = b64_decode(fields[next + 1]);
    auto hash = b64_decode(fields[next + 2]);
    if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < MIN_HASH_LEN ||
        hash->size() > MAX_HASH_LEN) {
        return std::nullopt;
    }
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

// Argon2's work memory (19 MiB for the owner password) is mapped for each
// hash and unmapped after it. Taken from malloc, a freed block that size
// stays resident in the arena of the thread that hashed (glibc then serves
// blocks up to 32 MiB from its arenas), one per thread that ever checked a
// password: 20 MB of RSS each on a board with 256 MB.
int map_work_memory(std::uint8_t** memory, std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(block);
    return ARGON2_OK;
}

void unmap_work_memory(std::uint8_t* memory, std::size_t bytes) {
    if (memory != nullptr) ::munmap(memory, bytes);
}

// The Argon2 output for `password` under the string's parameters, salt and
// associated data, into `out` (its size is the output length).
bool run_argon2(const Phc& phc, std::string_view password, std::span<std::uint8_t> out) {
    std::vector<std::uint8_t> pwd(password.begin(), password.end());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.empty() ? nullptr : pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = const_cast<std::uint8_t*>(phc.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(phc.salt.size());
    // The key identifier names a server secret; no secret is configured, so it
    // is carried but does not enter the computation. "data" is the
    // associated data.
    ctx.secret = nullptr;
    ctx.secretlen = 0;
    ctx.ad = phc.data.empty() ? nullptr : const_cast<std::uint8_t*>(phc.data.data());
    ctx.adlen = static_cast<std::uint32_t>(phc.data.size());
    ctx.t_cost = phc.t;
    ctx.m_cost = phc.m;
    ctx.lanes = phc.p;
    ctx.threads = 1;  // the lanes are computed in turn; the result is the same
    ctx.version = phc.version;
    ctx.allocate_cbk = map_work_memory;
    ctx.free_cbk = unmap_work_memory;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, phc.type);
    OPENSSL_cleanse(pwd.data(), pwd.size());
    return rc == ARGON2_OK;
}

}  // namespace

std::optional<std::string> hash_password(AuthRuntime& rt, std::string_view password) {
    Phc phc;
    phc.version = ARGON2_VERSION_13;
    phc.m = M_COST_KIB;
    phc.t = T_COST;
    phc.p = LANES;
    phc.salt.resize(SALT_LEN);
    if (!rt.random || !rt.random->fill(phc.salt)) return std::nullopt;
    std::array<std::uint8_t, HASH_LEN> out{};
    if (!run_argon2(phc, password, out)) return std::nullopt;
    return "$argon2id$v=19$m=19456,t=2,p=1$" + b64_encode(phc.salt) + "$" + b64_encode(out);
}

bool verify_password(std::string_view stored, std::string_view password) {
    std::optional<Phc> phc = parse_phc(stored);
    if (!phc) return false;
    std::vector<std::uint8_t> computed(phc->hash.size());
    if (!run_argon2(*phc, password, computed)) return false;
    return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

}  // namespace brovand_api::auth

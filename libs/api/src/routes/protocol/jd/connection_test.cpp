/*
 * Tests whether the node and the SV2 endpoints named in a submitted configuration answer, and
 * replies with one JSON object per check. The handler decodes and normalises the body, then awaits
 * the node check, the template provider probe and, when its URL is set, the job declarator probe.
 * The node check runs blocking code on the blocking pool: credentials first, then
 * getblockchaininfo, then getblocktemplate. A probe parses its endpoint URL and tries a TCP
 * connection under a timeout. A failed check becomes an entry in the reply and does not stop the
 * later ones.
 */
#include <brovand_api/routes/protocol/jd.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/http.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"
#include "internal.hpp"
#include "routes/pools/tcp_reach.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace brovand_api::routes::jd {

namespace {

namespace asio = boost::asio;
namespace bhttp = brovand_common::http;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using json = nlohmann::json;
using brovand_common::text::trim;

// Compared with the last component of the resolved path, so a link called .cookie that leads to
// another file name is refused.
constexpr std::string_view COOKIE_NAME = ".cookie";
// The limit is inclusive: 1024 bytes pass and 1025 do not. COOKIE_RULE spells out this number and
// the file name, so the three constants change together.
constexpr std::size_t COOKIE_MAX_BYTES = 1024;
constexpr std::string_view COOKIE_RULE =
    "Failed to read Bitcoin Core RPC cookie: only a regular file named .cookie of at most 1024 bytes is read";

// A negative difference gives 0, because the cast to unsigned would turn it into a huge number.
// Fractions are cut off: 1.9 ms reads as 1.
std::uint64_t elapsed_ms(const brovand_common::clock::Clock& clock, brovand_common::clock::Instant start) {
    const auto d = clock.now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Each started group of 3 bytes becomes 4 characters, so 5 bytes need 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and needs
// no extra room.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL; a negative count gives an empty string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The cookie names any path and root reads it on the operator's behalf, so
// only the node's own kind of file is taken: a regular file whose real name
// is ".cookie", small, opened without blocking on a FIFO or device.
std::expected<std::string, std::string> read_cookie(const brovand_common::fs::Root& root, std::string_view path) {
    std::error_code ec;
    // canonical follows every symlink and fails when the file does not exist, so the name test
    // below sees the real file and not a link to it.
    const std::filesystem::path real = std::filesystem::canonical(root.resolve(path), ec);
    if (ec) return std::unexpected("Failed to read Bitcoin Core RPC cookie: " + brovand_common::os_error_text(ec.value()));
    if (real.filename() != COOKIE_NAME) return std::unexpected(std::string(COOKIE_RULE));
    // O_NOFOLLOW makes the open fail if the last component has become a symlink since canonical
    // resolved it.
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.ok()) return std::unexpected("Failed to read Bitcoin Core RPC cookie: " + brovand_common::os_error_text(errno));
    struct stat st {};
    // The type and size are asked of the open descriptor, not of the path, so they describe the
    // very file that is read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(COOKIE_MAX_BYTES)) {
        return std::unexpected(std::string(COOKIE_RULE));
    }
    // The buffer holds one byte more than the limit. A file that grew after fstat then fills 1025
    // bytes and is refused, where a buffer of 1024 would cut it short unnoticed.
    std::string text(COOKIE_MAX_BYTES + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        // A signal can interrupt the read before any byte arrives; that is no error, so the same
        // read is tried again. Short reads are added up until 0 marks the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("Failed to read Bitcoin Core RPC cookie: " + brovand_common::os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > COOKIE_MAX_BYTES) return std::unexpected(std::string(COOKIE_RULE));
    text.resize(got);
    if (!brovand_common::text::is_valid_utf8(text)) {
        return std::unexpected(std::string("Failed to read Bitcoin Core RPC cookie: stream did not contain valid UTF-8"));
    }
    return text;
}

// Either part may be empty. The two are joined as user:password for the Basic header.
struct Credentials {
    std::string user;
    std::string password;
};

// The code is set only when the node's own error member carried one. Transport, HTTP status and
// parse failures leave it empty, and the checks then show null.
struct RpcFailure {
    std::optional<std::int64_t> code;
    std::string message;
};

// The envelope's error member: {"code": i64, "message": text} or
// [code, message]; none when it does not read as one.
std::optional<RpcFailure> read_rpc_error(const json& e) {
    // Both pointers stay null for any other shape, such as a three-element array, and the test
    // below turns that into nullopt.
    const json* code = nullptr;
    const json* message = nullptr;
    if (e.is_object()) {
        if (e.contains("code")) code = &e["code"];
        if (e.contains("message")) message = &e["message"];
    } else if (e.is_array() && e.size() == 2) {
        code = &e[0];
        message = &e[1];
    }
    if (code == nullptr || message == nullptr || !message->is_string()) return std::nullopt;
    if (!code->is_number_integer()) return std::nullopt;
    // is_number_integer is also true for unsigned values, and get<std::int64_t> converts without a
    // range check. A code above INT64_MAX is refused here so that it cannot come out negative.
    if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return RpcFailure{code->get<std::int64_t>(), message->get<std::string>()};
}

// Makes one blocking JSON-RPC call and sorts the outcome in a fixed order: transport, HTTP status,
// JSON syntax, envelope shape, error member, missing result. The first failure wins, so a status
// outside 200 to 299 is reported by its number and the body is not parsed. On success the value is
// never null.
std::expected<json, RpcFailure> bitcoind_rpc_call(const bhttp::Client& client, const std::string& url,
                                                  const std::optional<Credentials>& credentials,
                                                  std::string_view method, json params) {
    const json request = {{"id", "brovand-jd-test"}, {"jsonrpc", "1.0"}, {"method", method}, {"params", std::move(params)}};
    std::vector<bhttp::Header> headers{{"Content-Type", "application/json"}};
    // With no credentials the request goes out without an Authorization header.
    if (credentials) headers.emplace_back("Authorization", "Basic " + base64(credentials->user + ":" + credentials->password));
    auto reply = client.post_classified(url, headers, request.dump());
    if (!reply) {
        // These two kinds concern the reply's body, so the text says the read failed; other kinds
        // count as a failed request.
        if (reply.error().kind == bhttp::ErrorKind::TooLarge || reply.error().kind == bhttp::ErrorKind::Body) {
            return std::unexpected(RpcFailure{std::nullopt, "Bitcoin Core RPC response read failed: " + reply.error().text});
        }
        return std::unexpected(RpcFailure{std::nullopt, "Bitcoin Core RPC request failed: " + reply.error().text});
    }
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(RpcFailure{std::nullopt, "Bitcoin Core RPC returned HTTP status " + bhttp::status_text(reply->status)});
    }
    // The nlohmann parser rejects ill-formed UTF-8, so the body goes through lossy_utf8 before it
    // is parsed.
    const std::string body = brovand_common::text::lossy_utf8(reply->body);
    // The last argument turns exceptions off: bad syntax gives a discarded value, which is tested
    // below.
    const json parsed = json::parse(body, nullptr, false);
    const auto invalid = [](std::string_view why) {
        return std::unexpected(RpcFailure{std::nullopt, "Bitcoin Core RPC response was not valid JSON: " + std::string(why)});
    };
    if (parsed.is_discarded()) return invalid("expected value");
    // Members that are absent stay null, so a reply of {} passes the error test and ends at the
    // missing-result message.
    json result = nullptr;
    json error = nullptr;
    if (parsed.is_object()) {
        if (parsed.contains("result")) result = parsed["result"];
        if (parsed.contains("error")) error = parsed["error"];
    } else if (parsed.is_array() && parsed.size() == 2) {
        // A two-element array is read by position, result first and error second.
        result = parsed[0];
        error = parsed[1];
    } else {
        return invalid("invalid type, expected struct BitcoinRpcEnvelope");
    }
    // The error is tested before the result, so a reply that carries both counts as failed.
    if (!error.is_null()) {
        auto failure = read_rpc_error(error);
        if (!failure) return invalid("invalid BitcoinRpcError");
        return std::unexpected(std::move(*failure));
    }
    if (result.is_null()) return std::unexpected(RpcFailure{std::nullopt, "Bitcoin Core RPC response did not include a result"});
    return result;
}

// Gives null for a missing key and also when the value is not an object, so callers can read from
// whatever JSON the node returned without testing its type first.
json member_or_null(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// Every key is written even when the node left the field out, in which case it is null. Only
// verificationprogress changes its name on the way.
void copy_chain_info(json& check, const json& info) {
    check["chain"] = member_or_null(info, "chain");
    check["blocks"] = member_or_null(info, "blocks");
    check["headers"] = member_or_null(info, "headers");
    check["verification_progress"] = member_or_null(info, "verificationprogress");
    check["pruned"] = member_or_null(info, "pruned");
    check["prune_target_size"] = member_or_null(info, "prune_target_size");
    check["size_on_disk"] = member_or_null(info, "size_on_disk");
}

// The short form for a check that ends without an RPC result to show: ok is false, and there is no
// latency or chain data.
json short_check(std::string_view label, const std::string& url, std::string_view status, std::string message) {
    return {{"label", label}, {"message", std::move(message)}, {"ok", false}, {"status", status}, {"url", url}};
}

// Blocking: reads the cookie and makes the calls on the blocking pool.
json check_bitcoind_blocking(const brovand_common::fs::Root& root, const JdConfigRequest& r,
                             const JdCheckOptions& options, const brovand_common::clock::Clock& clock) {
    const std::string url(trim(r.bitcoind_rpc_url));
    const auto check_of = [&url](std::string_view status, std::string message) {
        return short_check("bitcoind_rpc", url, status, std::move(message));
    };
    if (url.empty()) return check_of("invalid", "Bitcoin Core RPC URL is empty");
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return check_of("invalid", "Bitcoin Core RPC URL must start with http:// or https://");
    }
    std::optional<Credentials> credentials;
    const std::string cookie_path(trim(r.bitcoind_rpc_cookie));
    // A cookie path takes precedence over user and password. If the cookie cannot be used the
    // check ends; it does not fall back to the other pair.
    if (!cookie_path.empty()) {
        auto cookie = read_cookie(root, cookie_path);
        if (!cookie) return check_of("auth_unavailable", std::move(cookie.error()));
        // Trimming drops a line break at the end of the file. The view points into the cookie
        // string, so the credentials below are copied out of it before this block ends.
        const std::string_view text = trim(*cookie);
        // The first colon is the divider, so "user:a:b" gives the user "user" and the password
        // "a:b".
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return check_of("auth_unavailable", "Bitcoin Core RPC cookie did not contain user:password");
        }
        credentials = Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    } else {
        const std::string user(trim(r.bitcoind_rpc_user));
        // One of the two is enough to send credentials. The user is trimmed but the password is
        // taken as it stands, since spaces may belong to it.
        if (!user.empty() || !r.bitcoind_rpc_password.empty()) credentials = Credentials{user, r.bitcoind_rpc_password};
    }
    // Timing starts after the cookie has been read, so latency_ms leaves the file access out. It
    // covers both calls when the second one is made.
    const auto start = clock.now();
    bhttp::ClientOptions client_options;
    client_options.timeout = options.rpc_timeout;
    client_options.max_body_bytes = options.rpc_body_cap;
    const bhttp::Client client(client_options);

    auto info = bitcoind_rpc_call(client, url, credentials, "getblockchaininfo", json::array());
    json check = {{"label", "bitcoind_rpc"}, {"url", url}};
    if (!info) {
        check["ok"] = false;
        check["status"] = "rpc_error";
        check["rpc_reachable"] = false;
        // Null tells the client that the failure did not come with a code from the node.
        check["rpc_error_code"] = info.error().code ? json(*info.error().code) : json(nullptr);
        check["message"] = info.error().message;
        check["latency_ms"] = elapsed_ms(clock, start);
        return check;
    }
    check["rpc_reachable"] = true;
    // Both flags start as false, so the early returns below need to set only their status, message
    // and latency. The last step turns them to true.
    check["ok"] = false;
    check["template_ready"] = false;
    copy_chain_info(check, *info);
    const json ibd = member_or_null(*info, "initialblockdownload");
    // Only an explicit false lets the check go on. A missing, null or non-boolean field counts as
    // still syncing.
    if (!(ibd.is_boolean() && !ibd.get<bool>())) {
        check["status"] = "initial_sync";
        check["message"] =
            "Bitcoin Core RPC is reachable, but the node is still in initial block download and cannot provide "
            "mining templates yet.";
        check["latency_ms"] = elapsed_ms(clock, start);
        return check;
    }
    // Bitcoin Core refuses getblocktemplate unless the client lists segwit among its rules.
    auto tpl = bitcoind_rpc_call(client, url, credentials, "getblocktemplate", json::array({json{{"rules", json::array({"segwit"})}}}));
    if (!tpl) {
        // The chain data copied above stays in this reply, and rpc_reachable stays true because
        // the first call succeeded.
        check["status"] = "template_unavailable";
        check["rpc_error_code"] = tpl.error().code ? json(*tpl.error().code) : json(nullptr);
        check["message"] = tpl.error().message;
        check["latency_ms"] = elapsed_ms(clock, start);
        return check;
    }
    check["status"] = "template_ready";
    check["ok"] = true;
    check["template_ready"] = true;
    check["template_height"] = member_or_null(*tpl, "height");
    check["template_previous_block_hash"] = member_or_null(*tpl, "previousblockhash");
    const json txs = member_or_null(*tpl, "transactions");
    // A template without a transactions array counts as 0 transactions; it is still reported as
    // ready.
    check["template_transaction_count"] = txs.is_array() ? txs.size() : 0;
    check["message"] = "Bitcoin Core RPC is reachable and getblocktemplate returned a candidate template.";
    check["latency_ms"] = elapsed_ms(clock, start);
    return check;
}

// Reads digits after at most one leading plus sign: "+80" gives 80, while "+" and "" fail. The
// port is written only on success, so on failure the caller's value is unchanged.
bool port_text(std::string_view text, std::uint16_t& port) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing inside the loop also rules out overflow: v is at most 65535 before a digit is
        // added, so it never exceeds 655359, however long the text is.
        if (v > 65535) return false;
    }
    port = static_cast<std::uint16_t>(v);
    return true;
}

// What both URL readers return. For ::1 the http reader gives "[::1]" and the other one "::1".
struct Endpoint {
    std::string host;  // as shown; an IPv6 literal keeps brackets when the URL parser kept them
    std::uint16_t port = 0;
};

// An http(s) URL's host in its serialised form (ASCII lower-cased, IPv6 in
// brackets) and port. Hosts outside ASCII are refused: there is no IDNA here.
std::expected<Endpoint, std::string> parse_web_url(std::string_view url, std::string_view scheme) {
    // The caller has already matched the scheme and "://", so skipping scheme.size() + 3
    // characters stays inside the text: 8 for https.
    std::string_view rest = url.substr(scheme.size() + 3);
    // Path, query and fragment are cut off before the search for '@', so an '@' in a path is not
    // mistaken for the end of user information. With none of the three present the whole rest is
    // kept.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user information, so "u:p@q@node:80" leaves "node:80".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = rest;
    std::string_view port_part;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        // After the closing bracket only nothing or a colon may follow, so "[::1]80" is refused.
        if (!after.empty() && after.front() != ':') return std::unexpected(std::string("invalid port number"));
        if (!after.empty()) port_part = after.substr(1);
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port_part = rest.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    Endpoint e;
    for (const char c : host) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string("invalid international domain name"));
        if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|') {
            return std::unexpected(std::string("invalid domain character"));
        }
        e.host += ascii_case::lower(c);
    }
    // Dereferenced without a test: the scheme must be one that default_port_for_scheme knows, as
    // http and https are.
    e.port = *default_port_for_scheme(scheme);
    if (!port_part.empty()) {
        // Digits are tested here because port_text would let a leading plus sign through.
        for (const char c : port_part) {
            if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
        }
        if (!port_text(port_part, e.port)) return std::unexpected(std::string("invalid port number"));
    }
    return e;
}

std::expected<Endpoint, std::string> read_endpoint(std::string_view trimmed) {
    const std::string u(trimmed);
    if (trimmed.empty()) return std::unexpected(std::string("endpoint URL is empty"));
    for (const std::string_view web : {"http", "https"}) {
        // The "://" is part of the match, so an https URL is not caught by the http round.
        if (trimmed.starts_with(std::string(web) + "://")) {
            auto parsed = parse_web_url(trimmed, web);
            if (!parsed) return std::unexpected(fmt::format("invalid endpoint URL '{}': {}", u, parsed.error()));
            return parsed;
        }
    }
    std::string scheme = "tcp";
    std::string_view authority = trimmed;
    // None of these prefixes begins with another one, so their order does not matter. Each needs
    // an entry in default_port_for_scheme to be usable without a port.
    for (const std::string_view prefix :
         {"sv2+tcp://", "stratum2+tcp://", "stratum+tcp://", "tp+tcp://", "jd+tcp://", "tcp://", "sv2://"}) {
        if (trimmed.starts_with(prefix)) {
            scheme = std::string(prefix.substr(0, prefix.size() - 3));
            authority = trimmed.substr(prefix.size());
            break;
        }
    }
    if (authority.empty()) return std::unexpected(fmt::format("endpoint URL '{}' is missing a host", u));
    const auto invalid_port = [&u] { return std::unexpected(fmt::format("endpoint URL '{}' has an invalid port", u)); };
    // Each prefix listed above has a default port, so the error answers for a scheme added to that
    // list without one, which would otherwise end up with port 0.
    const auto default_port = [&]() -> std::expected<std::uint16_t, std::string> {
        if (auto p = default_port_for_scheme(scheme)) return *p;
        return std::unexpected(fmt::format("endpoint URL '{}' is missing a port for scheme '{}'", u, scheme));
    };
    Endpoint e;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(fmt::format("endpoint URL '{}' has an invalid IPv6 host", u));
        }
        // The brackets are dropped here: "[::1]:8442" gives host "::1" and port 8442.
        e.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (after.empty()) {
            auto p = default_port();
            if (!p) return std::unexpected(std::move(p.error()));
            e.port = *p;
        } else if (after.front() == ':') {
            if (!port_text(after.substr(1), e.port)) return invalid_port();
        } else {
            return invalid_port();
        }
        return e;
    }
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        e.host = std::string(authority);
        auto p = default_port();
        if (!p) return std::unexpected(std::move(p.error()));
        e.port = *p;
        return e;
    }
    const std::string_view host = authority.substr(0, colon);
    // A colon left of the last one means a bare IPv6 address, where the port cannot be told from
    // the address. For "::1" the host part is ":" and the text is refused.
    if (host.find(':') != std::string_view::npos) {
        return std::unexpected(fmt::format("endpoint URL '{}' has an IPv6 host without brackets", u));
    }
    if (!port_text(authority.substr(colon + 1), e.port)) return invalid_port();
    // The port is judged first, so ":x" reports an invalid port and ":80" a missing host.
    if (host.empty()) return std::unexpected(fmt::format("endpoint URL '{}' is missing a host", u));
    e.host = std::string(host);
    return e;
}

}  // namespace

// Expects the scheme in lower case and without "://". Both URL readers depend on it, and an
// unknown scheme gives nullopt.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "tcp" || scheme == "sv2" || scheme == "sv2+tcp" || scheme == "stratum2+tcp") return 34255;
    if (scheme == "tp+tcp") return 8442;
    if (scheme == "jd+tcp") return 8443;
    if (scheme == "stratum+tcp") return 3333;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

Task<json> check_bitcoind_rpc(JdConfigRequest request, brovand_common::fs::Root root, JdCheckOptions options,
                              std::shared_ptr<brovand_common::clock::Clock> clock) {
    // The request is copied, not moved, because its URL is needed again if the job fails. The
    // captured shared pointer keeps the clock alive while the pool thread works.
    auto ran_job = [root = std::move(root), request, options, clock] {
            return check_bitcoind_blocking(root, request, options, *clock);
        };
    auto ran = co_await brovand_common::runtime::run_blocking(std::move(ran_job));
    // Reached when the job itself broke off instead of returning a check; failures of the node
    // come back as an ordinary check.
    if (!ran) co_return short_check("bitcoind_rpc", std::string(trim(request.bitcoind_rpc_url)), "client_error",
                                    "Failed to create HTTP client: " + ran.error().panic_message());
    co_return std::move(*ran);
}

// A result of "reachable" speaks of the TCP connection alone. Failures are returned as JSON with
// ok false, so the caller can go on to its next check.
Task<json> probe_endpoint(std::string label, std::string url, JdCheckOptions options,
                          std::shared_ptr<brovand_common::clock::Clock> clock) {
    const std::string trimmed(trim(url));
    auto endpoint = read_endpoint(trimmed);
    if (!endpoint) {
        co_return json{{"label", label}, {"message", endpoint.error()}, {"ok", false}, {"status", "invalid"}, {"url", url}};
    }
    // A bracketed literal from the URL parser is resolved without its brackets.
    const std::string connect_host = rest::tcp_reach::unbracketed(endpoint->host);
    // The reply shows the host as it was parsed, brackets included, while the connection uses
    // connect_host.
    json check = {{"host", endpoint->host}, {"label", label}, {"port", endpoint->port}, {"url", url}};
    const auto start = clock->now();
    const Executor executor = co_await asio::this_coro::executor;
    // A real connection completes from outside the reactor's timers: a test
    // clock must not jump past it.
    std::optional<brovand_common::runtime::PendingIo> pending;
    // A connector from the options replaces the real connection and is not marked, so a test clock
    // remains free to advance while it runs.
    if (!options.connector) pending.emplace(brovand_common::runtime::mark_pending_io(executor));
    Task<std::optional<std::string>> attempt = options.connector ? options.connector(connect_host, endpoint->port)
                                                                 : rest::tcp_reach::try_connect(connect_host, endpoint->port);
    auto result = co_await brovand_common::clock::timeout(*clock, options.probe_timeout, std::move(attempt));
    // The mark is dropped as soon as the wait ends, after a timeout too, so that it does not hold
    // back a test clock any longer.
    pending.reset();
    // There are two layers here: an empty outer result means the time ran out, and a filled inner
    // one holds the text of a connection error. Neither means connected.
    if (!result) {
        check["ok"] = false;
        check["status"] = "timeout";
        // The limit is shown in whole seconds, cut off: 1500 ms reads as "1s".
        check["message"] = fmt::format("TCP connection timed out after {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(options.probe_timeout).count());
        co_return check;
    }
    if (*result) {
        check["ok"] = false;
        check["status"] = "connection_failed";
        check["message"] = **result;
        co_return check;
    }
    check["ok"] = true;
    check["status"] = "reachable";
    check["latency_ms"] = elapsed_ms(*clock, start);
    co_return check;
}

Task<http::Response> test_connection(http::Request request, std::shared_ptr<AppState> state) {
    Task<http::Response> run = test_connection_with(std::move(request), std::move(state), JdCheckOptions{});
    co_return co_await std::move(run);
}

// Takes the options as a parameter so that limits, timeouts and the connector can be replaced. A
// body that cannot be read returns its own refusal, and one that fails normalisation gives 400.
// After that the answer is 200 when each check is ok and 502 otherwise.
Task<http::Response> test_connection_with(http::Request request, std::shared_ptr<AppState> state,
                                          JdCheckOptions options) {
    auto body = read_jd_request(request);
    if (!body) co_return std::move(body.error());
    auto normalised = normalize_jd_request(std::move(*body));
    // The same three keys are used for each outcome built here, so a 400 carries an empty checks
    // array rather than none.
    const auto answer = [](std::uint16_t status, json checks, std::string_view message, std::string_view word) {
        const json b = {{"checks", std::move(checks)}, {"message", message}, {"status", word}};
        return http::Response::json(status, brovand_common::json::to_string(b));
    };
    if (!normalised) co_return answer(400, json::array(), normalised.error(), "error");
    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    // The state may come without a clock; the checks dereference theirs, so a real one is put in
    // its place.
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();

    json checks = json::array();
    // Each check is awaited before the next is started. That fixes the order of the entries, and
    // the waiting times add up.
    Task<json> rpc = check_bitcoind_rpc(*normalised, state->root, options, clock);
    checks.push_back(co_await std::move(rpc));
    // This probe runs even when the URL is empty, which a disabled configuration allows. The check
    // is then "invalid" and the whole answer 502, whereas an empty job declarator URL is left out.
    Task<json> tp = probe_endpoint("template_provider", normalised->template_provider_url, options, clock);
    checks.push_back(co_await std::move(tp));
    if (!normalised->job_declarator_url.empty()) {
        Task<json> jd = probe_endpoint("job_declarator", normalised->job_declarator_url, options, clock);
        checks.push_back(co_await std::move(jd));
    }
    // An entry without an ok member counts as failed.
    const bool all_ok = std::all_of(checks.begin(), checks.end(), [](const json& c) { return c.value("ok", false); });
    if (all_ok) co_return answer(200, std::move(checks), "Bitcoin Core template RPC and configured SV2 endpoints are ready", "ok");
    co_return answer(502, std::move(checks),
                     "Bitcoin Core template RPC or one of the configured SV2 endpoints is not ready", "error");
}

}  // namespace brovand_api::routes::jd

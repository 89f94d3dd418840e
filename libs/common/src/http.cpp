#include <brovand_common/http.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

namespace brovand_common::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

std::string_view canonical_reason(std::uint16_t code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}


RequestError request_error(std::string text) { return RequestError{ErrorKind::Request, std::move(text)}; }

RequestError fault(ErrorKind kind, std::string_view text) {
    return RequestError{kind, fmt::format("error sending request: {}", text)};
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Where a request goes, taken apart from its URL.
struct Target {
    bool tls = false;
    // As written, an IPv6 literal without its brackets.
    std::string host;
    std::uint16_t port = 0;
    // host[:port] as the Host header carries it (the port only when it is
    // not the scheme's own).
    std::string host_header;
    // Path and query; the fragment stays with the client.
    std::string path;
    // Percent-decoded "user:password" from the URL, sent as Basic
    // credentials unless the caller names its own Authorization.
    std::optional<std::string> userinfo;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::expected<Target, RequestError> parse_url(std::string_view url) {
    const auto rejected = [](std::string_view why) {
        return std::unexpected(fault(ErrorKind::Request, fmt::format("URL rejected: {}", why)));
    };
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return rejected("Malformed input to a URL function");
    }
    Target t;
    std::string scheme = "http";
    std::string_view rest = url;
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
        scheme.assign(url.substr(0, sep));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        rest = url.substr(sep + 3);
    }
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme != "http") {
        return std::unexpected(fault(ErrorKind::Request, fmt::format("Protocol \"{}\" not supported", scheme)));
    }
    const std::uint16_t default_port = t.tls ? 443 : 80;
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = rest.substr(authority_end);
    path = path.substr(0, path.find('#'));
    t.path = (path.empty() || path.front() != '/') ? "/" + std::string(path) : std::string(path);

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        t.userinfo = percent_decoded(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view port_text;
    bool ipv6 = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return rejected("Bad IPv6 address");
        t.host.assign(authority.substr(1, close - 1));
        ipv6 = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return rejected("Malformed input to a URL function");
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        t.host.assign(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (t.host.empty()) return rejected("No host part in the URL");
    t.port = default_port;
    if (!port_text.empty()) {
        unsigned long value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9' || value > 65535) return rejected("Port number was not a decimal number between 0 and 65535");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) return rejected("Port number was not a decimal number between 0 and 65535");
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
    if (t.port != default_port) t.host_header += fmt::format(":{}", t.port);
    return t;
}

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

long long millis_since(steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// Host names are looked up on a thread of their own: getaddrinfo cannot be
// interrupted, and a resolver that hangs must not hold the request past its
// timeout. The thread finishes on its own and drops the answer.
std::expected<std::vector<tcp::endpoint>, RequestError> resolve(const Target& t, steady::time_point start,
                                                                steady::time_point deadline) {
    error_code ec;
    const asio::ip::address literal = asio::ip::make_address(t.host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, t.port)};

    auto lookup = std::make_shared<std::packaged_task<std::vector<tcp::endpoint>()>>(
        [host = t.host, port = t.port]() {
            std::vector<tcp::endpoint> found;
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
            for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
                tcp::endpoint e;
                if (a->ai_addrlen > e.capacity()) continue;
                std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
                e.resize(a->ai_addrlen);
                e.port(port);
                found.push_back(e);
            }
            ::freeaddrinfo(list);
            return found;
        });
    std::future<std::vector<tcp::endpoint>> answer = lookup->get_future();
    std::thread([lookup] { (*lookup)(); }).detach();
    if (answer.wait_until(deadline) != std::future_status::ready) {
        return std::unexpected(
            fault(ErrorKind::Timeout, fmt::format("Resolving timed out after {} milliseconds", millis_since(start))));
    }
    std::vector<tcp::endpoint> found = answer.get();
    if (found.empty()) return std::unexpected(fault(ErrorKind::Connect, fmt::format("Could not resolve host: {}", t.host)));
    return found;
}

// Runs one asynchronous operation on the request's own io_context to its end.
// The stream's expiry bounds it: at the deadline the socket closes and the
// operation ends with beast::error::timeout.
template <class Start>
error_code run_one(asio::io_context& ioc, Start start) {
    error_code result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// The trust anchors of a PEM text into the context's store; false when the
// text holds no certificate.
bool add_trust_anchors(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    return added > 0;
}

struct Exchange {
    const Target& target;
    const std::vector<Header>& headers;
    const std::string* post_body;
    std::optional<std::size_t> max_body;
    steady::time_point start;
    steady::time_point deadline;

    [[nodiscard]] bh::request<bh::string_body> request() const {
        bh::request<bh::string_body> req{post_body != nullptr ? bh::verb::post : bh::verb::get, target.path, 11};
        const auto given = [this](std::string_view name) {
            return std::any_of(headers.begin(), headers.end(), [name](const Header& h) { return iequals(h.first, name); });
        };
        if (!given("Host")) req.set(bh::field::host, target.host_header);
        if (target.userinfo && !given("Authorization")) req.set(bh::field::authorization, "Basic " + base64(*target.userinfo));
        if (!given("Accept")) req.set(bh::field::accept, "*/*");
        for (const auto& [name, value] : headers) req.insert(name, value);
        if (post_body != nullptr) {
            req.body() = *post_body;
            req.prepare_payload();
        }
        return req;
    }

    template <class Stream>
    [[nodiscard]] std::expected<Response, RequestError> send_and_read(asio::io_context& ioc, Stream& stream) const {
        auto& socket = beast::get_lowest_layer(stream);
        const auto timed_out = [this] {
            return fault(ErrorKind::Timeout, fmt::format("Operation timed out after {} milliseconds", millis_since(start)));
        };
        bh::request<bh::string_body> req = request();
        socket.expires_at(deadline);
        error_code ec = run_one(ioc, [&](auto handler) { bh::async_write(stream, req, std::move(handler)); });
        if (is_timeout(ec)) return std::unexpected(timed_out());
        if (ec) return std::unexpected(fault(ErrorKind::Request, fmt::format("Send failure: {}", ec.message())));

        beast::flat_buffer buffer;
        for (;;) {
            bh::response_parser<bh::string_body> parser;
            parser.header_limit(100 * 1024);
            if (max_body) {
                parser.body_limit(static_cast<std::uint64_t>(*max_body));
            } else {
                parser.body_limit(boost::none);
            }
            socket.expires_at(deadline);
            ec = run_one(ioc, [&](auto handler) { bh::async_read(stream, buffer, parser, std::move(handler)); });
            if (ec == bh::error::body_limit) {
                return std::unexpected(RequestError{ErrorKind::TooLarge, fmt::format("response exceeds {} bytes", *max_body)});
            }
            if (is_timeout(ec)) return std::unexpected(timed_out());
            if (ec == bh::error::end_of_stream) {
                return std::unexpected(fault(ErrorKind::Request, "Empty reply from server"));
            }
            if (ec && parser.is_header_done()) {
                const std::string_view why = ec == bh::error::partial_message
                                                 ? std::string_view("transfer closed with outstanding read data remaining")
                                                 : std::string_view();
                if (!why.empty()) return std::unexpected(fault(ErrorKind::Body, why));
                return std::unexpected(fault(ErrorKind::Body, fmt::format("Recv failure: {}", ec.message())));
            }
            if (ec && ec.category() == bh::make_error_code(bh::error::bad_version).category()) {
                return std::unexpected(fault(ErrorKind::Request, fmt::format("Weird server reply: {}", ec.message())));
            }
            if (ec) return std::unexpected(fault(ErrorKind::Body, fmt::format("Recv failure: {}", ec.message())));
            const unsigned status = parser.get().result_int();
            // Interim answers (100 Continue, 103 Early Hints) precede the real one.
            if (status >= 100 && status < 200 && status != 101) continue;
            return Response{static_cast<std::uint16_t>(status), std::move(parser.get().body())};
        }
    }
};

}  // namespace

std::string status_text(std::uint16_t code) { return fmt::format("{} {}", code, canonical_reason(code)); }

bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

struct Client::Impl {
    ClientOptions options;
};

Client::Client(ClientOptions options) : m_impl(std::make_unique<Impl>(Impl{std::move(options)})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

std::expected<Response, std::string> as_text(std::expected<Response, RequestError> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error().text));
    return std::move(*outcome);
}

}  // namespace

std::expected<Response, std::string> Client::get(const std::string& url, const std::vector<Header>& headers) const {
    return as_text(perform(url, headers, nullptr));
}

std::expected<Response, std::string> Client::post(const std::string& url, const std::vector<Header>& headers,
                                                  const std::string& body) const {
    return as_text(perform(url, headers, &body));
}

std::expected<Response, RequestError> Client::post_classified(const std::string& url,
                                                              const std::vector<Header>& headers,
                                                              const std::string& body) const {
    return perform(url, headers, &body);
}

std::expected<Response, RequestError> Client::perform(const std::string& url, const std::vector<Header>& headers,
                                                     const std::string* post_body) const {
    for (const auto& [name, value] : headers) {
        if (!header_value_ok(name) || !header_value_ok(value) || name.find(':') != std::string::npos || name.empty()) {
            return std::unexpected(request_error(fmt::format("invalid HTTP header value for {}", name)));
        }
    }
    const ClientOptions& options = m_impl->options;
    const steady::time_point start = steady::now();
    const steady::time_point deadline = start + options.timeout;
    auto target = parse_url(url);
    if (!target) return std::unexpected(std::move(target.error()));
    auto endpoints = resolve(*target, start, deadline);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));

    const Exchange exchange{*target, headers, post_body, options.max_body_bytes, start, deadline};
    asio::io_context ioc(1);
    const auto connect = [&](beast::tcp_stream& socket) -> std::optional<RequestError> {
        socket.expires_at(deadline);
        const error_code ec =
            run_one(ioc, [&](auto handler) { socket.async_connect(*endpoints, std::move(handler)); });
        if (is_timeout(ec)) {
            return fault(ErrorKind::Timeout, fmt::format("Connection timed out after {} milliseconds", millis_since(start)));
        }
        if (ec) {
            return fault(ErrorKind::Connect, fmt::format("Failed to connect to {} port {} after {} ms: {}", target->host,
                                                         target->port, millis_since(start), ec.message()));
        }
        return std::nullopt;
    };

    if (!target->tls) {
        beast::tcp_stream stream(ioc);
        if (auto failed = connect(stream)) return std::unexpected(std::move(*failed));
        return exchange.send_and_read(ioc, stream);
    }

    ssl::context tls(ssl::context::tls_client);
    SSL_CTX* ctx = tls.native_handle();
    // Like a peer that closes without a TLS close_notify after a body that
    // runs to the end of the connection: the body is complete, not cut.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    error_code literal_ec;
    const bool ip_literal = (asio::ip::make_address(target->host, literal_ec), !literal_ec);
    if (options.accept_invalid_certs) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        const bool loaded = options.trust_pem ? add_trust_anchors(ctx, *options.trust_pem)
                                              : SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!loaded) {
            return std::unexpected(fault(ErrorKind::Connect, "error setting certificate verify locations: no trust anchors"));
        }
    }
    ssl::stream<beast::tcp_stream> stream(ioc, tls);
    SSL* session = stream.native_handle();
    // SNI names the host; an address literal is never sent as a name.
    if (!ip_literal) SSL_set_tlsext_host_name(session, target->host.c_str());
    if (!options.accept_invalid_certs) {
        X509_VERIFY_PARAM* param = SSL_get0_param(session);
        if (ip_literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0);
        }
    }
    if (auto failed = connect(stream.next_layer())) return std::unexpected(std::move(*failed));
    stream.next_layer().expires_at(deadline);
    const error_code ec =
        run_one(ioc, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); });
    if (is_timeout(ec)) {
        return std::unexpected(
            fault(ErrorKind::Timeout, fmt::format("Operation timed out after {} milliseconds", millis_since(start))));
    }
    if (ec) {
        const long verified = SSL_get_verify_result(session);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            return std::unexpected(fault(ErrorKind::Connect,
                                         fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                                                     target->host)));
        }
        if (verified != X509_V_OK) {
            return std::unexpected(
                fault(ErrorKind::Connect, fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified))));
        }
        return std::unexpected(fault(ErrorKind::Connect, fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}",
                                                                     ec.message(), target->host, target->port)));
    }
    return exchange.send_and_read(ioc, stream);
}

runtime::Task<std::expected<Response, std::string>> async_get(ClientOptions options, std::string url,
                                                    std::vector<Header> headers) {
    auto job = [options = std::move(options), url = std::move(url), headers = std::move(headers)]() {
        Client client(options);
        return client.get(url, headers);
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return std::unexpected(std::string("HTTP request task failed"));
    co_return std::move(*joined);
}

runtime::Task<std::expected<Response, std::string>> async_post(ClientOptions options, std::string url,
                                                               std::vector<Header> headers, std::string body) {
    auto job = [options = std::move(options), url = std::move(url), headers = std::move(headers),
                body = std::move(body)]() {
        Client client(options);
        return client.post(url, headers, body);
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return std::unexpected(std::string("HTTP request task failed"));
    co_return std::move(*joined);
}

runtime::Task<std::expected<Response, RequestError>> async_post_classified(ClientOptions options, std::string url,
                                                                         std::vector<Header> headers,
                                                                         std::string body) {
    auto job = [options = std::move(options), url = std::move(url), headers = std::move(headers),
                body = std::move(body)]() {
        Client client(options);
        return client.post_classified(url, headers, body);
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    if (!joined) co_return std::unexpected(RequestError{ErrorKind::Request, "HTTP request task failed"});
    co_return std::move(*joined);
}

}  // namespace brovand_common::http

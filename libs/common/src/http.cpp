/*
 * Carries out one blocking HTTP/1.1 GET or POST per call over a fresh plain or TLS socket and
 * returns the status and body, or an error. The public calls of Client funnel into perform, which
 * checks the headers, parses the URL, resolves the host, connects, does the TLS handshake for
 * https, sends the request and reads the reply, stopping at the first failure. One deadline, fixed
 * at the start of perform, bounds the steps that wait, so they share a single time budget.
 * Redirects come back as ordinary responses. The async functions hand the same blocking client to
 * runtime::run_blocking.
 */
#include <brovand_common/http.hpp>

#include <arpa/inet.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>

namespace brovand_common::http {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// Codes outside the table get a fixed phrase, so status_text has something to print for any
// number. The views point at string literals and stay valid for the life of the program.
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

// Adds the prefix that transport errors share, so the text "x" becomes "error sending request: x".
// request_error above leaves its text as it is.
RequestError fault(ErrorKind kind, std::string_view text) {
    return RequestError{kind, fmt::format("error sending request: {}", text)};
}

// Where a request goes, taken apart from its URL.
struct Target {
    // Set for https. It selects 443 as the default port and makes perform run the handshake before
    // sending.
    bool tls = false;
    // As written, an IPv6 literal without its brackets.
    std::string host;
    // Kept in host byte order and converted with htons where a socket address is built. After a
    // successful parse_url it is between 1 and 65535.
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

// Turns each valid %XX into its byte and copies everything else, so "a%40b" gives "a@b" while
// "%zz" and a cut-off "%4" stay as written.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            // Skips the two hex digits; the loop's own step then passes the percent sign.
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
    // Host and path are copied into the request head, where a raw CR or LF would begin a new line
    // and a space would split the request line. The lambda takes unsigned char so that bytes from
    // 0x80 up do not compare as negative and get refused too.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return rejected("Malformed input to a URL function");
    }
    Target t;
    // A URL without "://" is taken as plain http, so "example.com/x" works.
    std::string scheme = "http";
    std::string_view rest = url;
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
        scheme = ascii_case::to_lower(url.substr(0, sep));
        rest = url.substr(sep + 3);
    }
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme != "http") {
        return std::unexpected(fault(ErrorKind::Request, fmt::format("Protocol \"{}\" not supported", scheme)));
    }
    const std::uint16_t default_port = t.tls ? 443 : 80;
    // find_first_of gives npos when the URL ends with the authority; the min turns that into the
    // full length, which leaves an empty path.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = rest.substr(authority_end);
    path = path.substr(0, path.find('#'));
    t.path = (path.empty() || path.front() != '/') ? "/" + std::string(path) : std::string(path);

    // Splitting at the last @ keeps an unescaped one inside the password: "u:p@q@h" gives userinfo
    // "u:p@q" and host "h". This has to come before the port search, since the user info has a
    // colon of its own.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        t.userinfo = percent_decoded(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view port_text;
    bool ipv6 = false;
    // An IPv6 literal is full of colons, so the brackets decide where the host ends and just a
    // colon right after them introduces a port.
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
        // Without a colon, rfind gives npos and substr keeps the whole authority as the host.
        const std::size_t colon = authority.rfind(':');
        t.host.assign(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (t.host.empty()) return rejected("No host part in the URL");
    t.port = default_port;
    if (!port_text.empty()) {
        unsigned long value = 0;
        for (char c : port_text) {
            // The range test runs before each multiplication, so value is at most 65535 there and
            // can't overflow however many digits follow.
            if (c < '0' || c > '9' || value > 65535) return rejected("Port number was not a decimal number between 0 and 65535");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        // Catches what the last digit added: for 65536 the loop still sees 6553 before the final 6
        // and lets it through. Port 0 is refused as well.
        if (value == 0 || value > 65535) return rejected("Port number was not a decimal number between 0 and 65535");
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
    // For http, port 8080 gives "h:8080", while an explicit port 80 gives plain "h".
    if (t.port != default_port) t.host_header += fmt::format(":{}", t.port);
    return t;
}

// Every started group of three bytes becomes four characters: 5 bytes need 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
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


// One resolved address, as the socket calls take it.
struct Address {
    // Large enough for IPv4 and IPv6 alike. It is zeroed so that fields not set explicitly, such
    // as the IPv6 scope, go to the kernel as 0.
    sockaddr_storage storage{};
    // Length of the address really held, not of the storage; connect() is given this value.
    socklen_t size = 0;
};

// An address literal (IPv4, or IPv6 without brackets), or nothing.
std::optional<Address> literal_address(const std::string& host, std::uint16_t port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    // inet_pton returns 1 just for a complete literal, so a host name fails both tries and ends in
    // nullopt. handshake relies on the same test to tell a name from an address.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.size = sizeof(sockaddr_in);
        return a;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.size = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

// Host names are looked up on a thread of their own: getaddrinfo cannot be
// interrupted, and a resolver that hangs must not hold the request past its
// timeout. The thread finishes on its own and drops the answer.
std::expected<std::vector<Address>, RequestError> resolve(const Target& t, steady::time_point start,
                                                          steady::time_point deadline) {
    // A literal needs no lookup, and so no thread.
    if (auto literal = literal_address(t.host, t.port)) return std::vector<Address>{*literal};
    // The task is shared between this call and the thread, and it holds its own copies of host and
    // port, because the caller's Target may be gone by the time a slow lookup ends. A
    // packaged_task's future doesn't block in its destructor, as one from std::async would, so
    // returning early on a timeout really returns.
    auto lookup = std::make_shared<std::packaged_task<std::vector<Address>()>>([host = t.host, port = t.port]() {
        std::vector<Address> found;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for stream sockets keeps getaddrinfo from listing the same address once per
        // socket type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        // A failed lookup gives an empty list, which is reported below in the same way as a name
        // without addresses.
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return found;
        for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
            // Guards the memcpy below, which would otherwise write past the storage.
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Address one;
            std::memcpy(&one.storage, a->ai_addr, a->ai_addrlen);
            one.size = a->ai_addrlen;
            found.push_back(one);
        }
        ::freeaddrinfo(list);
        return found;
    });
    std::future<std::vector<Address>> answer = lookup->get_future();
    std::thread([lookup] { (*lookup)(); }).detach();
    if (answer.wait_until(deadline) != std::future_status::ready) {
        return std::unexpected(
            fault(ErrorKind::Timeout, fmt::format("Resolving timed out after {} milliseconds", millis_since(start))));
    }
    std::vector<Address> found = answer.get();
    // On success the list therefore holds at least one address, which connect counts on for a
    // meaningful error.
    if (found.empty()) return std::unexpected(fault(ErrorKind::Connect, fmt::format("Could not resolve host: {}", t.host)));
    return found;
}

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The reason of OpenSSL's last error in this thread, or what the call said.
std::string tls_error_text(int ssl_error) {
    // Takes the newest entry and then empties the queue, so that a stale error can't colour a
    // later call. With nothing queued, SSL_ERROR_SYSCALL means the cause is in errno, if anywhere.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e != 0) {
        if (const char* reason = ERR_reason_error_string(e)) return reason;
    }
    if (ssl_error == SSL_ERROR_SYSCALL) return errno != 0 ? os_error_text(errno) : "SSL_ERROR_SYSCALL";
    return fmt::format("SSL error {}", ssl_error);
}

// The trust anchors of a PEM text into the context's store; false when the
// text holds no certificate.
bool add_trust_anchors(SSL_CTX* ctx, const std::string& pem) {
    // The BIO reads straight from the string without copying it, so pem must stay alive and
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // Reading stops at the end of the text or at the first block that fails to parse; certificates
    // added before that point stay in the store and count.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store keeps its own reference to an added certificate, so the one from the reader is
        // released either way.
        X509_free(cert);
    }
    BIO_free(bio);
    // The loop ends by failing to find another certificate, which leaves an error in OpenSSL's
    // queue. SSL_get_error looks at that queue, so the entry is cleared here.
    ERR_clear_error();
    return added > 0;
}

// OpenSSL writes to its socket with write(), which raises SIGPIPE when the
// peer has gone. While a request runs the signal is held for this thread and
// one it raised is taken back, so a hung-up server fails the request instead
// of ending the process.
class SigpipeHeld {
public:
    // Blocks the signal first and then notes whether one was already pending. Such a signal came
    // from elsewhere and must survive the destructor. The mask belongs to the thread, so the
    // object has to be destroyed on the thread that made it.
    SigpipeHeld() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    // Takes back a SIGPIPE raised in between before restoring the mask; in the other order the
    // signal would be delivered as soon as it was unblocked and could end the process.
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!m_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            // A zero timeout makes sigtimedwait collect the pending signal without ever sleeping.
            const timespec now{};
            (void)sigtimedwait(&m_pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    // A copy would restore the old mask a second time.
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_was_pending = false;
};

// One connection, plain or TLS, on a non-blocking socket; every wait ends at
// the request's deadline.
class Connection {
public:
    // Keeps a reference to the target, which must outlive the connection; perform holds both on
    // its stack in that order.
    Connection(const Target& target, steady::time_point start, steady::time_point deadline)
        : m_target(target), m_start(start), m_deadline(deadline) {}
    // The SSL session doesn't own the descriptor given by SSL_set_fd, so the socket is closed
    // here, after the session that uses it is gone. Each handle may still be unset when an earlier
    // step failed.
    ~Connection() {
        if (m_ssl != nullptr) SSL_free(m_ssl);
        if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Tries the addresses in order and keeps the first that accepts. They share one deadline: an
    // address that doesn't answer can use up all the time and end the request with Timeout, while
    // one that refuses makes room for the next. The error text names the last failure.
    [[nodiscard]] std::optional<RequestError> connect(const std::vector<Address>& addresses) {
        int last = ECONNREFUSED;
        for (const Address& a : addresses) {
            // Non-blocking, so that poll in wait does the waiting and can stop at the deadline.
            // Close-on-exec keeps the socket out of programs the process starts.
            const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                last = errno;
                continue;
            }
            int err = 0;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.size) != 0) {
                err = errno;
                if (err == EINPROGRESS) {
                    // Lent to the member because wait polls m_fd, and so that the destructor
                    // closes the socket if the wait times out.
                    m_fd = fd;
                    if (!wait(POLLOUT)) {
                        return fault(ErrorKind::Timeout,
                                     fmt::format("Connection timed out after {} milliseconds", millis_since(m_start)));
                    }
                    // Taken back until the outcome is known; otherwise a failed attempt would be
                    // closed below and once more by the destructor.
                    m_fd = -1;
                    socklen_t len = sizeof err;
                    // Being writable just means the attempt has ended. SO_ERROR tells how, with 0
                    // for an established connection.
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
            if (err == 0) {
                m_fd = fd;
                return std::nullopt;
            }
            last = err;
            ::close(fd);
        }
        return fault(ErrorKind::Connect, fmt::format("Failed to connect to {} port {} after {} ms: {}", m_target.host,
                                                     m_target.port, millis_since(m_start), os_error_text(last)));
    }

    // TLS over the connected socket: SNI with the host's name (an address is
    // never sent as one), the chain against the trust anchors and the
    // certificate against the host's name or address, unless told to accept
    // any certificate.
    [[nodiscard]] std::optional<RequestError> handshake(const ClientOptions& options) {
        ERR_clear_error();
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (m_ctx == nullptr) return fault(ErrorKind::Connect, "failed to create the TLS context");
        // A peer that closes without a TLS close_notify after a body that
        // runs to the end of the connection has sent the whole body.
        SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (options.accept_invalid_certs) {
            SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
            // A given PEM text replaces the system's trust anchors and doesn't add to them. If
            // nothing loads, the handshake stops here with a clear reason, as every chain would
            // fail later anyway.
            const bool loaded = options.trust_pem ? add_trust_anchors(m_ctx, *options.trust_pem)
                                                  : SSL_CTX_set_default_verify_paths(m_ctx) == 1;
            if (!loaded) {
                return fault(ErrorKind::Connect, "error setting certificate verify locations: no trust anchors");
            }
        }
        m_ssl = SSL_new(m_ctx);
        if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1) return fault(ErrorKind::Connect, "failed to create the TLS session");
        const bool ip_literal = literal_address(m_target.host, m_target.port).has_value();
        if (!ip_literal) SSL_set_tlsext_host_name(m_ssl, m_target.host.c_str());
        // The expected name or address must be set before SSL_connect, since the check is part of
        // the chain verification. Without it, a valid certificate issued for some other host would
        // pass.
        if (!options.accept_invalid_certs) {
            X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
            if (ip_literal) {
                X509_VERIFY_PARAM_set1_ip_asc(param, m_target.host.c_str());
            } else {
                // Refuses wildcards that cover part of a label, such as w*.example.com;
                // *.example.com still matches.
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, m_target.host.c_str(), 0);
            }
        }
        // On a non-blocking socket SSL_connect returns whenever it would have to wait, so it is
        // repeated until it finishes, fails or meets the deadline. TLS decides the direction of
        // the wait by itself, so both cases are handled.
        for (;;) {
            // SSL_get_error gives a reliable answer just when the queue was empty before the call.
            ERR_clear_error();
            const int r = SSL_connect(m_ssl);
            if (r == 1) return std::nullopt;
            const int e = SSL_get_error(m_ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return timed_out();
                continue;
            }
            // The verification result is looked at first because it names the cause more exactly
            // than the general SSL_connect error. It stays X509_V_OK if the handshake failed
            // before a certificate was checked.
            const long verified = SSL_get_verify_result(m_ssl);
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
                ERR_clear_error();
                return fault(ErrorKind::Connect, fmt::format("SSL: no alternative certificate subject name matches "
                                                             "target host name '{}'",
                                                             m_target.host));
            }
            if (verified != X509_V_OK) {
                ERR_clear_error();
                return fault(ErrorKind::Connect,
                             fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified)));
            }
            return fault(ErrorKind::Connect, fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}",
                                                         tls_error_text(e), m_target.host, m_target.port));
        }
    }

    // Returns nothing once all bytes have been handed over, or the failure. data shrinks from the
    // front, so a partial write goes on where it stopped, and empty input succeeds at once.
    [[nodiscard]] std::optional<RequestError> send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = 0;
            if (m_ssl != nullptr) {
                ERR_clear_error();
                // SSL_write takes an int length, so a piece is capped at 1 << 20 = 1048576 bytes.
                // After a wait OpenSSL expects the same buffer and length again, which holds
                // because data isn't advanced before the retry.
                const int r = SSL_write(m_ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                if (r <= 0) {
                    const int e = SSL_get_error(m_ssl, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                        if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return timed_out();
                        continue;
                    }
                    return fault(ErrorKind::Request, fmt::format("Send failure: {}", tls_error_text(e)));
                }
                n = r;
            } else {
                // May accept fewer bytes than offered; the rest goes out on the next round.
                n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        if (!wait(POLLOUT)) return timed_out();
                        continue;
                    }
                    return fault(ErrorKind::Request, fmt::format("Send failure: {}", os_error_text(errno)));
                }
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // Bytes read into `buf` (0 at the end of the stream), or the failure.
    [[nodiscard]] std::expected<std::size_t, RequestError> receive(char* buf, std::size_t size) {
        for (;;) {
            if (m_ssl != nullptr) {
                ERR_clear_error();
                // Reads first and waits just when OpenSSL asks for it: decrypted bytes may already
                // sit inside the session, where poll on the socket can't see them.
                const int r = SSL_read(m_ssl, buf, static_cast<int>(size));
                if (r > 0) return static_cast<std::size_t>(r);
                const int e = SSL_get_error(m_ssl, r);
                // The peer's close_notify is the orderly end of a TLS stream and maps to 0, like
                // recv's 0 on a plain socket.
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return std::unexpected(timed_out());
                    continue;
                }
                // Failures count as Body here; read_response changes that to Request when no byte
                // of the reply had arrived.
                return std::unexpected(fault(ErrorKind::Body, fmt::format("Recv failure: {}", tls_error_text(e))));
            }
            const ssize_t n = ::recv(m_fd, buf, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait(POLLIN)) return std::unexpected(timed_out());
                continue;
            }
            return std::unexpected(fault(ErrorKind::Body, fmt::format("Recv failure: {}", os_error_text(errno))));
        }
    }

    [[nodiscard]] RequestError timed_out() const {
        return fault(ErrorKind::Timeout, fmt::format("Operation timed out after {} milliseconds", millis_since(m_start)));
    }

private:
    // False at the deadline.
    bool wait(short events) const {
        for (;;) {
            // Rounded up, so that a remaining 0.4 ms becomes 1 and isn't mistaken for the
            // deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - steady::now()).count();
            if (left <= 0) return false;
            pollfd p{m_fd, events, 0};
            // Each poll lasts at most 60 seconds, which keeps the cast to int in range even for
            // the one-year deadline. The loop then works out the rest afresh: with 150 seconds
            // left it polls for 60, 60 and 30.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            // Also true for an error or hang-up on the socket, so a true result means "try the
            // call again" and not that it will succeed.
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return true;  // the next call reports the socket's error
        }
    }

    const Target& m_target;
    steady::time_point m_start;
    steady::time_point m_deadline;
    // Negative while no socket is owned, which the destructor tests before closing.
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

// A null post_body means GET, and a non-null one means POST even when it is empty. Host,
// Authorization and Accept are defaults that a caller's header of the same name, in any letter
// case, replaces. Names and values are written as given, so perform must have checked them first.
std::string request_head(const Target& target, const std::vector<Header>& headers, const std::string* post_body) {
    const auto given = [&headers](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(),
                           [name](const Header& h) { return ascii_case::equals_ignoring_case(h.first, name); });
    };
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", post_body != nullptr ? "POST" : "GET", target.path);
    if (!given("Host")) head += fmt::format("Host: {}\r\n", target.host_header);
    // Encoding also keeps control characters that percent-decoding may have produced out of the
    // head.
    if (target.userinfo && !given("Authorization")) head += fmt::format("Authorization: Basic {}\r\n", base64(*target.userinfo));
    if (!given("Accept")) head += "Accept: */*\r\n";
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    // Written for an empty POST body too, as 0, so the server doesn't wait for more.
    if (post_body != nullptr) head += fmt::format("Content-Length: {}\r\n", post_body->size());
    head += "\r\n";
    return head;
}

// Alternates between feeding buffered bytes to the parser and reading more, until one final
// response is complete. It doesn't wait for the server to close unless the body's length is given
// by the end of the connection.
std::expected<Response, RequestError> read_response(Connection& conn, std::optional<std::size_t> max_body) {
    using Parser = bh::response_parser<bh::string_body>;
    const auto fresh_parser = [max_body](std::optional<Parser>& parser) {
        // A Beast parser handles a single message, so each interim answer needs a new one, with
        // its limits set again.
        parser.emplace();
        // Without eager, put stops after the header and leaves the body for a later call.
        parser->eager(true);
        parser->header_limit(100 * 1024);
        if (max_body) {
            parser->body_limit(static_cast<std::uint64_t>(*max_body));
        } else {
            // Removes Beast's built-in limit, which would otherwise apply when the caller sets
            // none.
            parser->body_limit(boost::none);
        }
    };
    std::optional<Parser> parser;
    fresh_parser(parser);
    const auto parse_failure = [&](const error_code& ec) -> RequestError {
        // max_body is known to hold a value here, as no limit is set on the parser without one.
        if (ec == bh::error::body_limit) {
            return RequestError{ErrorKind::TooLarge, fmt::format("response exceeds {} bytes", *max_body)};
        }
        // The kind shows how far the reply got: Body once the header was complete, Request before
        // that.
        if (parser->is_header_done()) return fault(ErrorKind::Body, fmt::format("Recv failure: {}", ec.message()));
        return fault(ErrorKind::Request, fmt::format("Weird server reply: {}", ec.message()));
    };
    std::string pending;
    std::size_t received = 0;
    char buf[16 * 1024];
    for (;;) {
        while (!pending.empty() && !parser->is_done()) {
            error_code ec;
            const std::size_t used = parser->put(asio::buffer(pending.data(), pending.size()), ec);
            pending.erase(0, used);
            // What the parser didn't consume stays in pending, and the next read is appended to
            // it, so a header line split across two reads arrives whole.
            if (ec == bh::error::need_more) break;
            if (ec) return std::unexpected(parse_failure(ec));
            // Without progress the loop would spin; reading more bytes is the way on.
            if (used == 0) break;
        }
        if (parser->is_done()) {
            const unsigned status = parser->get().result_int();
            // Interim answers (100 Continue, 103 Early Hints) precede the real one.
            if (status >= 100 && status < 200 && status != 101) {
                // pending is kept, since the same read may already hold the start of the final
                // answer; continue parses that before touching the socket. 101 isn't skipped, as
                // no further HTTP response follows it.
                fresh_parser(parser);
                continue;
            }
            return Response{static_cast<std::uint16_t>(status), std::move(parser->get().body())};
        }
        auto n = conn.receive(buf, sizeof buf);
        if (!n) {
            // Nothing had come back yet, so this is a failed request and not a broken body. A
            // timeout keeps its own kind.
            if (n.error().kind == ErrorKind::Body && received == 0) n.error().kind = ErrorKind::Request;
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            if (received == 0) return std::unexpected(fault(ErrorKind::Request, "Empty reply from server"));
            error_code ec;
            // A body without a stated length ends with the connection, and put_eof completes it.
            // For a body with a known length or in chunks it reports partial_message if data is
            // still owed.
            parser->put_eof(ec);
            // Goes back to the top, where the finished parser yields the response.
            if (!ec && parser->is_done()) continue;
            if (ec == bh::error::partial_message && parser->is_header_done()) {
                return std::unexpected(fault(ErrorKind::Body, "transfer closed with outstanding read data remaining"));
            }
            return std::unexpected(parse_failure(ec ? ec : make_error_code(bh::error::partial_message)));
        }
        received += *n;
        pending.append(buf, *n);
    }
}

}  // namespace

// For example, 404 gives "404 Not Found".
std::string status_text(std::uint16_t code) { return fmt::format("{} {}", code, canonical_reason(code)); }

// Refuses control characters except tab, above all CR and LF, which would let a value start
// another header line. Bytes from 0x80 up pass, and so does an empty value.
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
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;
// A moved-from client has no Impl left, and perform dereferences it, so such a client may just be
// assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

// Keeps the message and drops the error kind; post_classified skips this step for callers that
// need the kind.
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
    // The address is non-null even for an empty body, and that is what makes the request a POST.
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
        // Names get the same character check as values, and must also be non-empty and free of
        // colons, since a colon would move the border between name and value. This runs before any
        // network work.
        if (!header_value_ok(name) || !header_value_ok(value) || name.find(':') != std::string::npos || name.empty()) {
            return std::unexpected(request_error(fmt::format("invalid HTTP header value for {}", name)));
        }
    }
    const ClientOptions& options = m_impl->options;
    // Taken before the lookup, so name resolution spends from the same budget as connecting,
    // sending and reading.
    const steady::time_point start = steady::now();
    // A zero timeout sets no bound.
    const steady::time_point deadline =
        start + (options.timeout.count() > 0 ? std::chrono::milliseconds(options.timeout) : std::chrono::hours(24 * 365));
    auto target = parse_url(url);
    if (!target) return std::unexpected(std::move(target.error()));
    auto addresses = resolve(*target, start, deadline);
    if (!addresses) return std::unexpected(std::move(addresses.error()));

    // Declared before the connection and therefore destroyed after it, so SIGPIPE stays blocked
    // until the socket is closed.
    const SigpipeHeld held;
    Connection conn(*target, start, deadline);
    if (auto failed = conn.connect(*addresses)) return std::unexpected(std::move(*failed));
    if (target->tls) {
        if (auto failed = conn.handshake(options)) return std::unexpected(std::move(*failed));
    }
    std::string request = request_head(*target, headers, post_body);
    // Head and body are joined into one buffer, so a small POST can leave in a single write. This
    // costs a second copy of the body while the request runs.
    if (post_body != nullptr) request += *post_body;
    if (auto failed = conn.send_all(request)) return std::unexpected(std::move(*failed));
    return read_response(conn, options.max_body_bytes);
}

// Parameters are taken by value and moved into the job, which then owns all it needs and refers to
// nothing of the caller's.
runtime::Task<std::expected<Response, std::string>> async_get(ClientOptions options, std::string url,
                                                    std::vector<Header> headers) {
    auto job = [options = std::move(options), url = std::move(url), headers = std::move(headers)]() {
        Client client(options);
        return client.get(url, headers);
    };
    auto joined = co_await runtime::run_blocking(std::move(job));
    // Two layers of result: joined tells whether the job itself ran to its end, and the value
    // inside it is the request's own outcome, which may still be an error.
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
    // A job that didn't finish is given the kind Request, so callers that sort by kind treat it
    // like a request that failed before a reply.
    if (!joined) co_return std::unexpected(RequestError{ErrorKind::Request, "HTTP request task failed"});
    co_return std::move(*joined);
}

}  // namespace brovand_common::http

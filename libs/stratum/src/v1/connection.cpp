#include <brovand_stratum/v1/connection.hpp>

#include "tcp_connect.hpp"
#include "v1/builtin_roots.hpp"

#include <brovand_stratum/v1/messages.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_common/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <variant>
#include <vector>

namespace brovand_stratum::v1::connection {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v1::connection";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<brovand_common::runtime::Executor>{});

// ---- UTF-8 --------------------------------------------------------------

// Length of the valid sequence at `i`, or 0 when it is invalid there. Sets
// `bad_len` to the number of bytes that make up the fault and `incomplete`
// when the input ends inside a sequence that was valid so far.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len, bool& incomplete) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    incomplete = false;
    bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            incomplete = true;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        bad_len = k + 1;
    }
    return need;
}

// The decoder's description of the first fault, or empty when valid.
std::string utf8_fault(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad_len = 1;
        bool incomplete = false;
        const std::size_t n = utf8_sequence(s, i, bad_len, incomplete);
        if (n == 0) {
            if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
        }
        i += n;
    }
    return {};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing white space from valid UTF-8 text.
void trim_end_unicode(std::string& s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto b0 = static_cast<unsigned char>(s[start]);
        char32_t c = 0;
        const std::size_t len = s.size() - start;
        if (len == 1) {
            c = b0;
        } else if (len == 2) {
            c = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(s[start + 1]) & 0x3Fu);
        } else if (len == 3) {
            c = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(s[start + 1]) & 0x3Fu) << 6 |
                (static_cast<unsigned char>(s[start + 2]) & 0x3Fu);
        } else {
            break;  // four-byte characters are never white space
        }
        if (!is_unicode_space(c)) break;
        s.resize(start);
    }
}

std::string_view trim_end_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

// A DNS name usable for SNI and certificate matching.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63) return false;
            if (host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
            continue;
        }
        const char c = host[i];
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
        ++label;
    }
    return true;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

ConnectionError io_error(const boost::system::error_code& ec) { return ConnectionError::io(ec, ec.message()); }

}  // namespace

// ---- URLs -------------------------------------------------------------------

std::string PoolUrlError::message() const {
    switch (kind) {
        case Kind::MissingPort: return "missing port in URL: " + detail;
        case Kind::InvalidPort: return "invalid port: " + detail;
        case Kind::EmptyHostname: return "empty hostname";
    }
    return {};
}

std::expected<PoolAddress, PoolUrlError> split_pool_url(std::string_view url) {
    PoolAddress out;
    std::string_view rest = url;
    for (const std::string_view plain : {std::string_view("stratum+tcp://"), std::string_view("tcp://")}) {
        if (rest.starts_with(plain)) {
            rest.remove_prefix(plain.size());
            break;
        }
    }
    for (const std::string_view tls : {std::string_view("stratum+tls://"), std::string_view("stratum+ssl://")}) {
        if (rest.starts_with(tls)) {
            rest.remove_prefix(tls.size());
            out.tls = true;
            break;
        }
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(PoolUrlError{PoolUrlError::Kind::MissingPort, std::string(url)});
    const std::string_view host = rest.substr(0, colon);
    const std::string_view port_text = rest.substr(colon + 1);
    std::string_view digits = port_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
        return std::unexpected(PoolUrlError{PoolUrlError::Kind::InvalidPort, std::string(port_text)});
    }
    if (host.empty()) return std::unexpected(PoolUrlError{PoolUrlError::Kind::EmptyHostname, {}});
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

// ---- Trust ------------------------------------------------------------------

struct TrustStore::Impl {
    std::vector<X509*> certs;
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        for (X509* c : certs) X509_free(c);
    }
};

namespace {

void append_pem(TrustStore::Impl& impl, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl.certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the input reads as an error
}

std::shared_ptr<TrustStore::Impl> parse_pem(std::string_view pem) {
    auto impl = std::make_shared<TrustStore::Impl>();
    append_pem(*impl, pem);
    return impl;
}

std::shared_ptr<const TrustStore::Impl> parse_builtin() {
    auto impl = std::make_shared<TrustStore::Impl>();
    const std::string_view der = detail::builtin_roots_der();
    const auto* next = reinterpret_cast<const unsigned char*>(der.data());
    const auto* const end = next + der.size();
    while (next < end) {
        X509* cert = d2i_X509(nullptr, &next, static_cast<long>(end - next));
        if (cert == nullptr) break;
        impl->certs.push_back(cert);
    }
    ERR_clear_error();
    return impl;
}

}  // namespace

TrustStore TrustStore::built_in() {
    static const std::shared_ptr<const Impl> roots = parse_builtin();
    return TrustStore(roots);
}

std::expected<TrustStore, std::string> TrustStore::from_pem(std::string_view pem) {
    auto impl = parse_pem(pem);
    if (impl->certs.empty()) return std::unexpected(std::string("no certificate in PEM text"));
    return TrustStore(std::move(impl));
}

std::size_t TrustStore::size() const { return m_impl ? m_impl->certs.size() : 0; }

std::size_t built_in_root_count() { return TrustStore::built_in().size(); }

// ---- Connection ---------------------------------------------------------------

struct ReadCompletion {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

struct StratumConnection::Impl : std::enable_shared_from_this<StratumConnection::Impl> {
    brovand_common::clock::Clock* clock = nullptr;
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;

    tcp::socket socket;
    std::unique_ptr<asio::ssl::context> ssl_context;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> ssl_stream;

    // Buffered reader. A socket read, once started, runs to its completion
    // even when the read_line that started it is cancelled; its result waits
    // in `reads` for the next read_line.
    std::array<char, READ_BUFFER_BYTES> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool read_in_flight = false;
    brovand_common::sync::mpsc::Sender<ReadCompletion> reads_tx;
    brovand_common::sync::mpsc::Receiver<ReadCompletion> reads;

    // A finished read_line result not yet taken.
    std::optional<ReadLineResult> ready;
    // The line being read; survives a cancelled read_line.
    bool line_open = false;
    std::string line;
    brovand_common::clock::Instant line_deadline{};

    Impl(const brovand_common::runtime::Executor& executor,
         std::pair<brovand_common::sync::mpsc::Sender<ReadCompletion>,
                   brovand_common::sync::mpsc::Receiver<ReadCompletion>>
             channel)
        : socket(executor), reads_tx(std::move(channel.first)), reads(std::move(channel.second)) {}

    void start_read() {
        read_in_flight = true;
        // The read stays "in flight" until its completion is taken from
        // `reads`: the buffer belongs to it until then.
        auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            (void)self->reads_tx.try_send(ReadCompletion{ec, n});
        };
        if (ssl_stream) {
            ssl_stream->async_read_some(asio::buffer(buffer), std::move(done));
        } else {
            socket.async_read_some(asio::buffer(buffer), std::move(done));
        }
    }

    Task<std::optional<ReadCompletion>> next_read() { co_return co_await reads.recv(); }

    Task<std::tuple<boost::system::error_code, std::size_t>> write_all(std::string_view data) {
        if (ssl_stream) co_return co_await asio::async_write(*ssl_stream, asio::buffer(data), use_tuple);
        co_return co_await asio::async_write(socket, asio::buffer(data), use_tuple);
    }

    void close() {
        boost::system::error_code ignored;
        if (ssl_stream) {
            ssl_stream->lowest_layer().close(ignored);
        } else {
            socket.close(ignored);
        }
    }
};

StratumConnection::StratumConnection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
StratumConnection::StratumConnection(StratumConnection&&) noexcept = default;
StratumConnection& StratumConnection::operator=(StratumConnection&&) noexcept = default;
StratumConnection::~StratumConnection() {
    if (m_impl) m_impl->close();
}

const std::string& StratumConnection::host() const { return m_impl->host; }
std::uint16_t StratumConnection::port() const { return m_impl->port; }
bool StratumConnection::tls() const { return m_impl->tls; }

StratumConnection::ConnectTask StratumConnection::connect(brovand_common::clock::Clock& clock, std::string host,
                                                   std::uint16_t port, bool tls,
                                                   brovand_common::clock::Duration limit, TrustStore trust) {
    const auto timeout_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (tls) {
        BROVAND_DEBUG(TARGET, "Opening TLS connection to {}:{} (timeout {}s)", host, port, timeout_secs,
                      blog::field("host", host), blog::field("port", port), blog::field("timeout_secs", timeout_secs));
    } else {
        BROVAND_DEBUG(TARGET, "Opening TCP connection to {}:{} (timeout {}s)", host, port, timeout_secs,
                      blog::field("host", host), blog::field("port", port), blog::field("timeout_secs", timeout_secs));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(executor, brovand_common::sync::mpsc::channel<ReadCompletion>(1));
    impl->clock = &clock;
    impl->host = host;
    impl->port = port;
    impl->tls = tls;

    // Resolution and connection complete from outside the reactor's timers:
    // a test clock must not jump past them.
    brovand_common::runtime::PendingIo pending = brovand_common::runtime::mark_pending_io(executor);

    const auto deadline = clock.now() + limit;
    auto opened = co_await tcp_connect::connect_before(clock, deadline, &impl->socket, host, port);
    if (!opened) {
        if (opened.error().timed_out) co_return std::unexpected(ConnectionError::timeout());
        co_return std::unexpected(io_error(opened.error().error));
    }
    boost::system::error_code ignored;
    impl->socket.set_option(tcp::no_delay(true), ignored);

    if (!tls) {
        BROVAND_INFO(TARGET, "TCP connection established to {}:{} (TCP_NODELAY enabled for low-latency share submission)",
                     host, port, blog::field("host", host), blog::field("port", port));
        co_return StratumConnection(std::move(impl));
    }

    const bool ip_literal = is_ip_literal(host);
    if (!ip_literal && !is_dns_name(host)) {
        impl->close();
        co_return std::unexpected(ConnectionError::invalid_server_name(host));
    }
    impl->ssl_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    X509_STORE* store = SSL_CTX_get_cert_store(impl->ssl_context->native_handle());
    if (trust.impl()) {
        for (X509* cert : trust.impl()->certs) X509_STORE_add_cert(store, cert);
    }
    ERR_clear_error();
    impl->ssl_context->set_verify_mode(asio::ssl::verify_peer);
    impl->ssl_stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(impl->socket), *impl->ssl_context);
    impl->ssl_stream->set_verify_callback(asio::ssl::host_name_verification(host));
    if (!ip_literal && SSL_set_tlsext_host_name(impl->ssl_stream->native_handle(), host.c_str()) != 1) {
        impl->close();
        co_return std::unexpected(ConnectionError::invalid_server_name(host));
    }
    const auto handshake_deadline = clock.now() + limit;
    auto handshake = [&impl]() -> Task<boost::system::error_code> {
        auto [ec] = co_await impl->ssl_stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
        co_return ec;
    };
    auto shaken = co_await brovand_common::clock::timeout_at(clock, handshake_deadline, handshake());
    if (!shaken) {
        impl->close();
        co_return std::unexpected(ConnectionError::timeout());
    }
    if (*shaken) {
        const boost::system::error_code ec = *shaken;
        impl->close();
        co_return std::unexpected(io_error(ec));
    }
    BROVAND_INFO(TARGET,
                 "TLS connection established to {}:{} (certificate verification and server-name indication enabled)",
                 host, port, blog::field("host", host), blog::field("port", port));
    co_return StratumConnection(std::move(impl));
}

Task<void> StratumConnection::wait_line() {
    Impl& s = *m_impl;
    if (s.ready) co_return;
    if (!s.line_open) {
        s.line_open = true;
        s.line.clear();
        s.line_deadline = s.clock->now() + READ_LINE_TIMEOUT;
    }
    for (;;) {
        // Take from the buffer up to the line feed or the cap.
        while (s.begin < s.end && s.line.size() < MAX_LINE_BYTES) {
            const std::size_t room = MAX_LINE_BYTES - s.line.size();
            const std::size_t avail = std::min(room, s.end - s.begin);
            const char* from = s.buffer.data() + s.begin;
            const void* nl = std::memchr(from, '\n', avail);
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1 : avail;
            s.line.append(from, take);
            s.begin += take;
            if (nl) break;
        }
        if (!s.line.empty() && s.line.back() == '\n') {
            s.line_open = false;
            std::string out = std::move(s.line);
            s.line.clear();
            if (std::string fault = utf8_fault(out); !fault.empty()) {
                { s.ready.emplace(std::unexpected(ConnectionError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                              "non-UTF-8 data from pool: " + fault))); co_return; }
            }
            trim_end_unicode(out);
            BROVAND_DEBUG(TARGET, "Pool -> Miner", blog::field("msg", out));
            { s.ready.emplace(std::optional<std::string>(std::move(out))); co_return; }
        }
        if (s.line.size() >= MAX_LINE_BYTES) {
            s.line_open = false;
            s.line.clear();
            { s.ready.emplace(std::unexpected(ConnectionError::line_too_long(MAX_LINE_BYTES))); co_return; }
        }
        if (!s.read_in_flight) s.start_read();
        auto read = co_await brovand_common::clock::timeout_at(*s.clock, s.line_deadline, s.next_read());
        if (!read && s.clock->now() >= s.line_deadline) {
            s.line_open = false;
            { s.ready.emplace(std::unexpected(ConnectionError::read_timeout())); co_return; }
        }
        if (!read || !*read) {
            // Only a cancelled wait ends without a completion; the read and
            // the line so far stay for the next call.
            co_return;
        }
        s.read_in_flight = false;
        const auto [ec, n] = **read;
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            s.line_open = false;
            if (s.line.empty()) { s.ready.emplace(std::optional<std::string>()); co_return; }
            s.line.clear();
            { s.ready.emplace(std::unexpected(ConnectionError::io(std::make_error_code(std::errc::io_error),
                                                          "pool closed connection mid-line"))); co_return; }
        }
        if (ec) {
            s.line_open = false;
            { s.ready.emplace(std::unexpected(io_error(ec))); co_return; }
        }
        s.begin = 0;
        s.end = n;
    }
}

ReadLineResult StratumConnection::take_line() {
    if (!m_impl->ready) {
        return std::unexpected(ConnectionError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                   "no line ready"));
    }
    ReadLineResult out = std::move(*m_impl->ready);
    m_impl->ready.reset();
    return out;
}

Task<ReadLineResult> StratumConnection::read_line() {
    co_await wait_line();
    co_return take_line();
}

Task<std::expected<void, ConnectionError>> StratumConnection::send_line(std::string line) {
    if (blog::enabled(blog::Level::Debug, TARGET)) {
        const std::string logged = redact_for_log(line);
        BROVAND_DEBUG(TARGET, "Miner -> Pool", blog::field("msg", logged));
    }
    auto [ec, n] = co_await m_impl->write_all(line);
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0 && !line.empty()) {
        co_return std::unexpected(ConnectionError::io(std::make_error_code(std::errc::io_error), "write zero"));
    }
    co_return std::expected<void, ConnectionError>{};
}

// ---- Logging ------------------------------------------------------------------

std::string redact_for_log(std::string_view line) {
    const std::string_view text = trim_end_ascii(line);
    auto parsed = messages::parse_json_limited(text);
    if (!parsed) return brovand_common::wallet_mask::mask_pool_username(text).into_string();
    messages::Json& v = *parsed;
    if (v.is_object()) {
        const auto method = v.find("method");
        const auto params = v.find("params");
        if (method != v.end() && method->is_string() && params != v.end() && params->is_array() &&
            !params->empty()) {
            const std::string& name = method->get_ref<const std::string&>();
            if (name == "mining.submit" || name == "mining.authorize") {
                messages::Json& first = (*params)[0];
                if (first.is_string()) {
                    first = brovand_common::wallet_mask::mask_middle(first.get_ref<const std::string&>());
                } else {
                    first = "<redacted>";
                }
                if (name == "mining.authorize" && params->size() >= 2 && !(*params)[1].is_null()) {
                    (*params)[1] = "<redacted>";
                }
                return brovand_common::json::to_string(v);
            }
        }
    }
    return brovand_common::wallet_mask::mask_pool_username(text).into_string();
}

// ---- Backoff ------------------------------------------------------------------

std::uint64_t backoff_base_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t n) {
    std::uint64_t value = base_ms;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (value >= max_ms || value > std::numeric_limits<std::uint64_t>::max() / 2) return max_ms;
        value *= 2;
    }
    return std::min(value, max_ms);
}

std::chrono::milliseconds ReconnectBackoff::next_delay() {
    const std::uint32_t n = attempt;
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    const std::uint64_t delay = backoff_base_delay_ms(base_ms, max_ms, n);
    const std::uint64_t q = delay / 4;
    std::int64_t jitter = 0;
    if (q > 0) {
        thread_local std::mt19937_64 rng{std::random_device{}()};
        const std::uint64_t r = rng();
        jitter = static_cast<std::int64_t>(r % (2 * q)) - static_cast<std::int64_t>(q);
    }
    const std::int64_t moved = static_cast<std::int64_t>(delay) + jitter;
    const std::uint64_t result = static_cast<std::uint64_t>(std::max<std::int64_t>(moved, 100));
    const double secs = static_cast<double>(result) / 1000.0;
    BROVAND_DEBUG(TARGET, "Backoff: waiting {:.1f}s before attempt #{} (exponential with jitter)", secs, attempt,
                  blog::field("attempt", attempt), blog::field("delay_ms", result));
    return std::chrono::milliseconds(result);
}

}  // namespace brovand_stratum::v1::connection

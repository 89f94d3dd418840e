/*
 * Serves scripted HTTP/1.1 replies on a loopback port, over TLS with a certificate made on the
 * spot if asked. The constructor prepares certificate and socket, then starts one thread that
 * accepts connections and passes them to handle() one at a time. handle() reads a request, records
 * it, picks a reply and closes. Tests set replies and read requests from their own threads, with
 * m_mutex guarding those tables. Setup errors checked here abort the program.
 */
#include <brovand_common/sim/loopback_http.hpp>

#include <brovand_common/ascii_case.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace brovand_common::sim {

namespace {

[[noreturn]] void fail(const char* what) {
    fmt::print(stderr, "LoopbackHttpServer: {}\n", what);
    std::abort();
}

void add_ext(X509* cert, int nid, const char* value) {
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

}  // namespace

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Header names match in any letter case; with duplicates the first one wins.
        if (ascii_case::equals_ignoring_case(k, name)) return v;
    }
    return std::nullopt;
}

struct LoopbackHttpServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

LoopbackHttpServer::LoopbackHttpServer(bool tls, const std::string& cert_names) : m_tls(tls) {
    if (tls) {
        m_ctx = std::make_unique<Tls>();
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) fail("key");
        X509* cert = X509_new();
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day ahead, so a slightly slow clock in the client does
        // not reject it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        add_ext(cert, NID_subject_alt_name, cert_names.c_str());
        // Marked as a CA, so a client can load m_cert_pem as its trust root and verify the server
        // with it.
        add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
        // Has to come after the names, dates, key and extensions, since the signature covers them.
        if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        // Copied before BIO_free, as `data` points into the BIO's own memory.
        m_cert_pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        m_ctx->ctx = SSL_CTX_new(TLS_server_method());
        if (!m_ctx->ctx || SSL_CTX_use_certificate(m_ctx->ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey(m_ctx->ctx, key) != 1) {
            fail("tls context");
        }
        // The context holds its own references to certificate and key; these calls release just
        // the local ones.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, so parallel tests do not collide; getsockname
    // below tells which it was.
    addr.sin_port = 0;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(m_listen_fd, 16) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, when the socket, port and TLS context it uses are ready.
    m_thread = std::jthread([this](std::stop_token stop) {
        // OpenSSL writes through write(), which raises SIGPIPE when a client
        // hangs up mid-handshake (its own timeout, say): with the signal
        // blocked in this thread the write fails with EPIPE instead of the
        // signal ending the whole test program.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        while (!stop.stop_requested()) {
            pollfd p{m_listen_fd, POLLIN, 0};
            // The 20 ms limit lets the loop notice a stop request; a plain accept would block
            // until some client came.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_thread.request_stop();
    // Joined before the socket is closed, so the thread does not poll a descriptor number that may
    // have been reused. A connection in progress is finished first, including its reply delay.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
}

// `target` may include a query or be a bare path; a request is looked up by its full target first,
// then by its path.
void LoopbackHttpServer::route(const std::string& target, LoopbackReply reply) {
    std::lock_guard lock(m_mutex);
    m_routes[target] = std::move(reply);
}

// Replies are used up one per request with exactly this target, query included; after the last one
// the route applies again.
void LoopbackHttpServer::script(const std::string& target, std::vector<LoopbackReply> replies) {
    std::lock_guard lock(m_mutex);
    m_scripts[target] = std::move(replies);
}

std::string LoopbackHttpServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", m_tls ? "https" : "http", m_port);
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::handle_path(const std::string& path, LoopbackHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[path] = std::move(handler);
}

void LoopbackHttpServer::handle(int fd) {
    // With a single serving thread, a client that goes silent would hold up the others; each
    // blocking socket call gives up after 2 seconds.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_ctx->ctx);
        // Does not hand over ownership: the accept loop closes fd, also after SSL_free.
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // OpenSSL's error queue belongs to the thread, so leftovers of this handshake would
            // show up in the next connection.
            ERR_clear_error();
            return;
        }
    }
    auto rd = [&](char* buf, int n) -> int { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, static_cast<std::size_t>(n))); };
    auto wr = [&](const std::string& s) {
        if (ssl) {
            SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        } else {
            std::size_t off = 0;
            while (off < s.size()) {
                // send may accept just a part, hence the loop; MSG_NOSIGNAL turns a hang-up into
                // an error return.
                ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
        }
    };
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers or until about 64 KiB. The last read may
    // already bring part of the body.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = rd(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = head.find("\r\n\r\n");
    // A head that never completed is neither recorded nor answered; the connection just closes.
    if (end != std::string::npos) {
        LoopbackRequest req;
        if (ssl) {
            if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) req.server_name = sni;
        }
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        std::size_t s1 = first.find(' ');
        std::size_t s2 = first.find(' ', s1 + 1);
        req.method = first.substr(0, s1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from position 4.
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < end) {
            std::size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t v = line.find_first_not_of(" \t", colon + 1);
                req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
            }
            pos = e + 2;
        }
        if (auto length = req.header("Content-Length")) {
            const std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
            // Starts with the body bytes that arrived along with the head, then reads the rest.
            req.body = head.substr(end + 4);
            while (req.body.size() < want) {
                int n = rd(buf, sizeof buf);
                if (n <= 0) break;
                req.body.append(buf, static_cast<std::size_t>(n));
            }
            // Cuts off bytes beyond the announced length; a body broken off early stays short.
            req.body.resize(std::min(req.body.size(), want));
        }
        LoopbackReply reply{404, "", {}, {}};
        LoopbackHandler handler;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler and the delay, so a test sees the request while its
            // reply is still held back.
            m_requests.push_back(req);
            const std::string path = req.target.substr(0, req.target.find('?'));
            if (auto h = m_handlers.find(path); h != m_handlers.end()) handler = h->second;
            auto it = m_routes.find(req.target);
            if (it == m_routes.end()) it = m_routes.find(path);
            if (it != m_routes.end()) reply = it->second;
            // A scripted reply replaces the route's, and a handler replaces both. The script entry
            // is used up even when a handler answers; with none of them the 404 stands.
            if (auto scripted = m_scripts.find(req.target); scripted != m_scripts.end() && !scripted->second.empty()) {
                reply = std::move(scripted->second.front());
                scripted->second.erase(scripted->second.begin());
            }
        }
        // Runs on the server thread without the lock, so a handler may call route() or requests().
        if (handler) reply = handler(req);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.status == LOOPBACK_RESET) {
            // A zero linger turns the close into a reset.
            linger off{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            if (ssl) SSL_free(ssl);
            return;
        }
        // The length and "Connection: close" tell the client where the reply ends and not to reuse
        // the connection, as one request is served per connection.
        std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                      reply.body.size());
        for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += "\r\n";
        out += reply.body;
        wr(out);
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace brovand_common::sim

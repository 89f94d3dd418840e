#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for client tests: canned replies by
// request target, every request recorded with its headers, optional TLS with a
// self-signed certificate made at start, and a per-reply delay for timeouts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brovand_common::sim {

struct LoopbackRequest {
    std::string method;
    // Path with query, as sent.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // As many bytes as Content-Length announced (empty without one).
    std::string body;
    // The host name the client sent in the TLS handshake (SNI); empty
    // without TLS or without one.
    std::string server_name;

    // First header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct LoopbackReply {
    // LOOPBACK_RESET: no answer, the connection is reset.
    std::uint16_t status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Held before the reply is written (real time: keep it short).
    std::chrono::milliseconds delay{0};
};

// A reply that drops the connection with a reset instead of answering.
inline constexpr std::uint16_t LOOPBACK_RESET = 0;

// Builds the reply from the request (a peer that checks what it is sent or
// answers in sequence). Runs on the server's thread.
using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

class LoopbackHttpServer {
public:
    // Listens on an ephemeral loopback port; with `tls`, over TLS with a
    // self-signed certificate for `cert_names` (subjectAltName entries).
    explicit LoopbackHttpServer(bool tls = false, const std::string& cert_names = "DNS:localhost,IP:127.0.0.1");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Reply for a target; an exact target (with query) wins over its path.
    // Unrouted targets get 404.
    void route(const std::string& target, LoopbackReply reply);
    // A handler for a path (the query is ignored); it wins over route().
    void handle_path(const std::string& path, LoopbackHandler handler);
    // Replies for an exact target, one per request in order; once they are
    // used up the standing route answers again.
    void script(const std::string& target, std::vector<LoopbackReply> replies);
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::vector<LoopbackRequest> requests() const;
    // The server certificate (PEM); empty without TLS.
    [[nodiscard]] const std::string& certificate_pem() const { return m_cert_pem; }

private:
    struct Tls;
    void handle(int fd);

    bool m_tls;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::string m_cert_pem;
    std::unique_ptr<Tls> m_ctx;
    mutable std::mutex m_mutex;
    std::map<std::string, LoopbackReply> m_routes;
    std::map<std::string, LoopbackHandler> m_handlers;
    std::map<std::string, std::vector<LoopbackReply>> m_scripts;
    std::vector<LoopbackRequest> m_requests;
    std::jthread m_thread;
};

}  // namespace brovand_common::sim

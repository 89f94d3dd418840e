#pragma once
// One blocking HTTP client for the daemon's outbound requests (solar
// providers, webhooks). Requests run on the blocking pool; redirects are never
// followed, so a credential reaches only the host it was configured for.

#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_common::http {

struct ClientOptions {
    // Whole request, from connecting until the body has been read; zero:
    // no bound.
    std::chrono::milliseconds timeout{4000};
    // Certificate and host-name checks off; only for gateways that present
    // self-signed certificates.
    bool accept_invalid_certs = false;
    // PEM trust anchors used instead of the system store (tests inject a
    // test CA here).
    std::optional<std::string> trust_pem;
    // The most bytes of a response body that are read; a longer body fails
    // the request with ErrorKind::TooLarge. None: no bound.
    std::optional<std::size_t> max_body_bytes{};
};

using Header = std::pair<std::string, std::string>;

struct Response {
    std::uint16_t status = 0;
    std::string body;
};

// "{code} {reason}" with the canonical reason phrase, "<unknown status code>"
// as reason for a code without one ("401 Unauthorized", "299 <unknown status code>").
[[nodiscard]] std::string status_text(std::uint16_t code);

// True when the value may travel in a header: no control character other
// than TAB.
[[nodiscard]] bool header_value_ok(std::string_view value);

// What kind of failure a request met, for callers that report it by kind.
enum class ErrorKind { Timeout, Connect, Request, Body, Decode, TooLarge };

struct RequestError {
    ErrorKind kind = ErrorKind::Request;
    // The same text as the string-error calls give.
    std::string text;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking GET. Any status is a response; transport failures (connect,
    // timeout, TLS, read) are the error, with the transport's own text. A
    // header value carrying a control character fails the request unsent.
    [[nodiscard]] std::expected<Response, std::string> get(const std::string& url,
                                                           const std::vector<Header>& headers) const;
    // Blocking POST of `body` as given; the caller names its content type
    // in `headers`. Outcomes as for `get`.
    [[nodiscard]] std::expected<Response, std::string> post(const std::string& url,
                                                            const std::vector<Header>& headers,
                                                            const std::string& body) const;

    // POST whose failure carries its kind.
    [[nodiscard]] std::expected<Response, RequestError> post_classified(const std::string& url,
                                                                      const std::vector<Header>& headers,
                                                                      const std::string& body) const;

private:
    [[nodiscard]] std::expected<Response, RequestError> perform(const std::string& url,
                                                               const std::vector<Header>& headers,
                                                               const std::string* post_body) const;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// `get` on the blocking pool.
[[nodiscard]] runtime::Task<std::expected<Response, std::string>> async_get(ClientOptions options, std::string url,
                                                                  std::vector<Header> headers);
// `post` on the blocking pool.
[[nodiscard]] runtime::Task<std::expected<Response, std::string>> async_post(ClientOptions options, std::string url,
                                                                   std::vector<Header> headers, std::string body);
// `post_classified` on the blocking pool.
[[nodiscard]] runtime::Task<std::expected<Response, RequestError>> async_post_classified(ClientOptions options,
                                                                                       std::string url,
                                                                                       std::vector<Header> headers,
                                                                                       std::string body);

}  // namespace brovand_common::http

#include <brovand_common/http.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brovand_common::http {

namespace {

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

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    std::optional<std::size_t> cap;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (sink->cap && n > *sink->cap - std::min(*sink->cap, sink->body->size())) {
        // Returning short makes curl stop the transfer.
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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

Client::Client(ClientOptions options) : m_impl(std::make_unique<Impl>(Impl{std::move(options)})) { global_init(); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

std::expected<Response, std::string> as_text(std::expected<Response, RequestError> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error().text));
    return std::move(*outcome);
}

ErrorKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return ErrorKind::Connect;
        case CURLE_RECV_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_PARTIAL_FILE: return ErrorKind::Body;
        case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::Decode;
        default: return ErrorKind::Request;
    }
}

RequestError request_error(std::string text) { return RequestError{ErrorKind::Request, std::move(text)}; }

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
        if (!header_value_ok(name) || !header_value_ok(value) || name.find(':') != std::string::npos) {
            return std::unexpected(request_error(fmt::format("invalid HTTP header value for {}", name)));
        }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(request_error("failed to create the HTTP client"));
    CURL* c = easy.get();
    char error_buf[CURL_ERROR_SIZE] = {};
    std::string body;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (post_body != nullptr) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_impl->options.timeout.count()));
    // No proxy from the environment: requests go straight to the configured host.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    BodySink sink{&body, m_impl->options.max_body_bytes};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (m_impl->options.accept_invalid_certs) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_blob blob{};
    if (m_impl->options.trust_pem) {
        blob.data = m_impl->options.trust_pem->data();
        blob.len = m_impl->options.trust_pem->size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return std::unexpected(request_error("failed to build the HTTP request"));
        (void)list.release();
        list.reset(next);
    }
    if (post_body != nullptr) {
        // Without this curl sends "Expect: 100-continue" for larger bodies and
        // waits a second for an answer many small endpoints never give.
        curl_slist* next = curl_slist_append(list.get(), "Expect:");
        if (!next) return std::unexpected(request_error("failed to build the HTTP request"));
        (void)list.release();
        list.reset(next);
    }
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    if (sink.too_large) {
        return std::unexpected(
            RequestError{ErrorKind::TooLarge, fmt::format("response exceeds {} bytes", *sink.cap)});
    }
    if (rc != CURLE_OK) {
        std::string text = error_buf[0] != '\0' ? std::string(error_buf) : std::string(curl_easy_strerror(rc));
        return std::unexpected(RequestError{kind_of(rc), fmt::format("error sending request: {}", text)});
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<std::uint16_t>(status), std::move(body)};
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
    if (!joined) co_return std::unexpected(request_error("HTTP request task failed"));
    co_return std::move(*joined);
}

}  // namespace brovand_common::http

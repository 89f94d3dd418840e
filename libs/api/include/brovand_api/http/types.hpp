#pragma once
// The request and response records every API route works with. The HTTP
// library stays behind the server's own sources: handlers see plain values.

#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Other };

// "GET", "HEAD", ...; Other has no fixed name (the request keeps its own).
[[nodiscard]] std::string_view method_name(Method m);
[[nodiscard]] Method parse_method(std::string_view name);

// Header names compare without regard to ASCII case; values are kept as sent.
class Headers {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first field of that name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }
    [[nodiscard]] bool empty() const { return m_fields.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

// The TCP peer of the connection a request came on.
struct PeerAddress {
    std::string ip;  // textual IPv4 or IPv6 address, no brackets
    std::uint16_t port = 0;
    bool loopback = false;
};

// A body the handler reads piece by piece (uploads), never more than the
// binding's cap; defined by the server.
class BodyStream;

struct Request {
    Method method = Method::Get;
    std::string method_text;  // as sent
    // 10 or 11 (HTTP/1.0, HTTP/1.1); protocol upgrades are offered on 1.1 only.
    int version = 11;
    // The raw path of the request target: no %-decoding, no dot-segment or
    // slash folding. Routing and the guard both read this one value.
    std::string path;
    // The raw query, without the '?'; empty when there is none.
    std::string query;
    Headers headers;
    std::optional<PeerAddress> peer;
    // Path parameters of the matched binding, %-decoded.
    std::vector<std::pair<std::string, std::string>> path_params;
    // The whole body for buffered bindings.
    std::string body;
    // Set instead of `body` for streamed bindings.
    std::shared_ptr<BodyStream> body_stream;

    [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
};

// Takes over the connection after a 101 answer (the WebSocket upgrade);
// defined by the server.
class Upgrade;

// A body produced piece by piece while it is sent, for answers too large to
// hold whole (the telemetry export). HTTP/1.1 clients get it with chunked
// transfer encoding; the source runs on the connection's strand.
class BodySource {
public:
    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    virtual ~BodySource() = default;

    // Replaces `out` with the next piece of at most BODY_PIECE_MAX bytes;
    // false, with `out` empty, once the body is complete.
    virtual bool next(std::string& out) = 0;
};

inline constexpr std::size_t BODY_PIECE_MAX = 64 * 1024;

struct Response {
    std::uint16_t status = 200;
    Headers headers;
    std::string body;
    // Present on a 101 answer: the server writes the head, then hands the
    // connection over.
    std::shared_ptr<Upgrade> upgrade;
    // Set instead of `body` for an answer sent piece by piece.
    std::shared_ptr<BodySource> body_source;

    [[nodiscard]] static Response text(std::uint16_t status, std::string body);
    [[nodiscard]] static Response json(std::uint16_t status, std::string body);
    [[nodiscard]] static Response empty(std::uint16_t status);
    [[nodiscard]] static Response streamed(std::uint16_t status, std::string content_type,
                                           std::shared_ptr<BodySource> source);
    [[nodiscard]] std::optional<std::string_view> content_type() const { return headers.get("content-type"); }
};

// Runs a streamed answer's source to its end into `body` (a buffered answer
// is left as it is).
void collect_body(Response& response);

using Handler = std::function<brovand_common::runtime::Task<Response>(Request, std::shared_ptr<AppState>)>;

// A handler that answers at once, awaiting nothing, is a plain function; the
// binding takes it through `at_once`, so one coroutine serves all of them
// instead of a frame and a resumable body for each handler.
using PlainHandler = Response (*)(Request, std::shared_ptr<AppState>);
[[nodiscard]] Handler at_once(PlainHandler handler);

struct BodyMode {
    enum class Kind : std::uint8_t { Buffered, Streamed };
    Kind kind = Kind::Buffered;
    // Streamed: the most a handler may read. Buffered: the binding's own
    // cap when below the server's (0: the server's).
    std::uint64_t cap = 0;

    [[nodiscard]] static BodyMode buffered(std::uint64_t cap = 0) { return {Kind::Buffered, cap}; }
    [[nodiscard]] static BodyMode streamed(std::uint64_t cap) { return {Kind::Streamed, cap}; }
};

struct Binding {
    Method method = Method::Get;
    std::string path;
    Handler handler;  // empty: the binding is not built yet
    BodyMode body = BodyMode::buffered();
};

using RouteList = std::vector<Binding>;

}  // namespace brovand_api::http

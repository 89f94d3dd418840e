#pragma once
// The Stratum V1 text protocol as the client speaks it: one JSON-RPC message
// a line. Parses the pool's lines, builds the client's request lines and the
// answers to the pool's own requests, reads the subscribe result and converts
// version-rolling masks. No I/O.
//
// Pool lines are untrusted: nesting deeper than MAX_JSON_DEPTH is refused as
// not JSON before any tree is built, so a line of brackets cannot exhaust the
// stack when the value is parsed, printed or freed.

#include <brovand_stratum/v1/errors.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace brovand_stratum::v1::messages {

using Json = nlohmann::json;

inline constexpr std::string_view USER_AGENT = "brovand/0.9.0";
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

struct Notify {
    std::string job_id;
    std::string prev_hash;
    std::string coinbase1;
    std::string coinbase2;
    std::vector<std::string> merkle_branches;
    std::string version;
    std::string nbits;
    std::string ntime;
    bool clean_jobs = false;
    friend bool operator==(const Notify&, const Notify&) = default;
};
struct SetDifficulty {
    double difficulty = 0.0;
    friend bool operator==(const SetDifficulty&, const SetDifficulty&) = default;
};
struct SetExtranonce {
    std::string extranonce1;
    std::uint32_t extranonce2_size = 0;
    friend bool operator==(const SetExtranonce&, const SetExtranonce&) = default;
};
struct SetVersionMask {
    std::string mask;
    friend bool operator==(const SetVersionMask&, const SetVersionMask&) = default;
};
struct ShowMessage {
    std::string text;
    friend bool operator==(const ShowMessage&, const ShowMessage&) = default;
};
struct Reconnect {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t wait_seconds = 0;
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
struct Ping {
    std::uint64_t id = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct GetVersion {
    std::uint64_t id = 0;
    friend bool operator==(const GetVersion&, const GetVersion&) = default;
};
// An answer to one of the client's requests. A member holding null is
// present with the value null; a missing member is absent.
struct Response {
    std::uint64_t id = 0;
    std::optional<Json> result;
    std::optional<Json> error;
    friend bool operator==(const Response&, const Response&) = default;
};
// Anything else, and known methods with unusable parameters (with the reason).
struct Unknown {
    std::string text;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

using ServerMessage = std::variant<Notify, SetDifficulty, SetExtranonce, SetVersionMask, ShowMessage, Reconnect, Ping,
                                   GetVersion, Response, Unknown>;

// Debug form: `SetDifficulty(512.0)`, `Reconnect { host: "h", port: 3333, wait_seconds: 0 }`.
[[nodiscard]] std::string debug(const ServerMessage& message);
// A JSON value in its debug form: `Bool(true)`, `Array [Number(1)]`, `Null`.
[[nodiscard]] std::string debug_json(const Json& value);

struct JsonSyntaxError {
    std::string message;
    friend bool operator==(const JsonSyntaxError&, const JsonSyntaxError&) = default;
};

// Fails only when the line is not JSON (nesting past MAX_JSON_DEPTH included).
[[nodiscard]] std::expected<ServerMessage, JsonSyntaxError> parse_server_message(std::string_view line);

// Parses untrusted JSON with the depth limit; the reader for any pool text.
[[nodiscard]] std::expected<Json, JsonSyntaxError> parse_json_limited(std::string_view text);

struct StratumRequest {
    std::uint64_t id = 0;
    std::string method;
    Json params = Json::array();

    // Compact JSON with "id", "method", "params" in that order, then "\n".
    [[nodiscard]] std::string to_line() const;
    friend bool operator==(const StratumRequest&, const StratumRequest&) = default;
};

[[nodiscard]] StratumRequest configure_request(std::string_view mask, std::optional<std::uint64_t> min_difficulty);
[[nodiscard]] StratumRequest subscribe_request();
[[nodiscard]] StratumRequest authorize_request(std::string_view worker, std::string_view password);
[[nodiscard]] StratumRequest suggest_difficulty_request(std::uint64_t difficulty);
[[nodiscard]] StratumRequest extranonce_subscribe_request();

// {"error":null,"id":N,"result":null}\n: the answer to mining.ping.
[[nodiscard]] std::string null_result_response(std::uint64_t id);
// {"error":null,"id":N,"result":"brovand/0.9.0"}\n: the answer to client.get_version.
[[nodiscard]] std::string version_response(std::uint64_t id);

// Reads the result of mining.subscribe; on success replaces `extranonce1` and
// sets `extranonce2_size`, on failure changes neither.
[[nodiscard]] std::expected<void, connection::StratumV1Error> parse_subscribe_result(
    const Json& result, std::vector<std::uint8_t>& extranonce1, std::uint32_t& extranonce2_size);

struct VersionMaskError {
    enum class Kind : std::uint8_t { Empty, NotHexadecimal, TooWide };
    Kind kind = Kind::Empty;
    [[nodiscard]] std::string_view message() const;
    friend bool operator==(const VersionMaskError&, const VersionMaskError&) = default;
};

[[nodiscard]] std::expected<std::uint32_t, VersionMaskError> parse_version_mask(std::string_view text);
// Eight lower-case hex digits, no prefix: 0x00ff0000 -> "00ff0000".
[[nodiscard]] std::string format_version_mask(std::uint32_t mask);

}  // namespace brovand_stratum::v1::messages

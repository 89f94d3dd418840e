#pragma once
// The request readers handlers use before they act: JSON bodies, query
// strings, multipart forms and path parameters. A request that does not fit
// is refused here with a plain-text answer (the router's normaliser turns it
// into the JSON error body), so a refused request never reaches the
// handler's own checks.

#include <brovand_api/http/types.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json_reader.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::http {

// ---- JSON bodies -----------------------------------------------------------

// 415 unless the Content-Type is application/json or a "+json" type.
[[nodiscard]] std::optional<Response> json_content_type_refusal(const Request& request);
// 400 "Failed to parse the request body as JSON: <reason>".
[[nodiscard]] Response json_syntax_refusal(const brovand_common::json::ReadError& error);
// 422 "Failed to deserialize the JSON body into the target type: <path>: <reason>".
[[nodiscard]] Response json_data_refusal(const brovand_common::json::ReadError& error);

// What one body may cost before it is decoded. Routes reached before any
// credential is checked read small records and take the tight form, so a
// stranger's request costs a few kilobytes however large it is.
struct JsonBodyLimits {
    std::size_t max_bytes = static_cast<std::size_t>(-1);
    brovand_common::json::ParseLimits tree{};
};

// Logins, the owner password and the setup wizard's small records: each
// fits in well under 4 KiB, a few levels and a few dozen values.
inline constexpr JsonBodyLimits PRE_AUTH_JSON_LIMITS{.max_bytes = 4096, .tree = {.max_depth = 8, .max_values = 64}};

// 413 "Failed to buffer the request body: length limit exceeded".
[[nodiscard]] Response body_too_large_refusal();

// The body read as T with the shared decode rules (undeclared members
// skipped or refused as T's spec says, null optional members absent, a key
// given twice refused, the positional form accepted). Over the limits: 413
// for the length, 400 for a tree too deep or with too many values.
template <class T>
[[nodiscard]] std::expected<T, Response> read_json(const Request& request, const JsonBodyLimits& limits = {}) {
    if (std::optional<Response> refusal = json_content_type_refusal(request)) return std::unexpected(std::move(*refusal));
    if (request.body.size() > limits.max_bytes) return std::unexpected(body_too_large_refusal());
    auto doc = brovand_common::json::parse_document(request.body, limits.tree);
    if (!doc) return std::unexpected(json_syntax_refusal(doc.error()));
    const brovand_common::decode::Context ctx{brovand_common::decode::Format::Json, request.body, false};
    auto value = brovand_common::decode::read<T>(ctx, doc->root);
    if (!value) {
        return std::unexpected(
            json_data_refusal(brovand_common::json::from_decode_error(std::move(value.error()), request.body)));
    }
    if (doc->trailing) return std::unexpected(json_syntax_refusal(*doc->trailing));
    return std::move(*value);
}

// ---- query strings -----------------------------------------------------------

// A query string split into its pairs, "+" read as a blank and %-escapes
// decoded; typed look-ups refuse with 400 "Failed to deserialize query
// string: <reason>".
class Query {
public:
    [[nodiscard]] static Query parse(std::string_view raw);

    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& pairs() const { return m_pairs; }
    // The value of a key given once; none when absent.
    [[nodiscard]] std::expected<std::optional<std::string>, Response> text(std::string_view key) const;
    [[nodiscard]] std::expected<std::string, Response> required_text(std::string_view key) const;
    // Integers in decimal, as "5", "+5" or "-5", range-checked to the type.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, Response> integer(std::string_view key, std::int64_t min,
                                                                             std::int64_t max) const;
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, Response> unsigned_integer(std::string_view key,
                                                                                       std::uint64_t max) const;
    [[nodiscard]] std::expected<std::optional<double>, Response> number(std::string_view key) const;
    // "true" or "false" exactly.
    [[nodiscard]] std::expected<std::optional<bool>, Response> boolean(std::string_view key) const;

    // Fails with "missing field `<key>`" when the look-up found nothing.
    template <class V>
    [[nodiscard]] static std::expected<V, Response> require(std::expected<std::optional<V>, Response> value,
                                                            std::string_view key) {
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::unexpected(query_refusal("missing field `" + std::string(key) + "`"));
        return std::move(**value);
    }

    // 400 "Failed to deserialize query string: <reason>".
    [[nodiscard]] static Response query_refusal(std::string_view reason);

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

// ---- multipart forms -----------------------------------------------------------

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// The parts of a buffered multipart/form-data body. 415 "Expected request
// with `Content-Type: multipart/form-data`" without that type and a
// boundary; 400 "Error parsing `multipart/form-data` request" for a body
// that does not follow its boundary.
[[nodiscard]] std::expected<std::vector<FormPart>, Response> read_multipart(const Request& request);

// ---- path parameters -----------------------------------------------------------

// One raw path segment, %-decoded; none for a '%' without two hex digits
// after it or a result that is not UTF-8.
[[nodiscard]] std::optional<std::string> decode_path_segment(std::string_view raw);
// 400 "Invalid URL: cannot decode path parameter `<name>`".
[[nodiscard]] Response path_param_refusal(std::string_view name);

}  // namespace brovand_api::http

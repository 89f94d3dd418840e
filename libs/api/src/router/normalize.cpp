/*
 * Gives error answers one JSON shape whatever a handler wrote. normalize_error_body leaves 2xx
 * answers alone, lets body_kind classify the content type, and has rewritten_body turn plain text
 * or JSON into the new error body. An answer of another type, or one with nothing to rewrite, goes
 * out with its headers and body untouched.
 */
#include <brovand_api/router/normalize.hpp>
#include "ascii_case.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/router/error.hpp>

#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {
namespace {

enum class BodyKind : std::uint8_t { Other, PlainText, Json };


// Parameters and letter case do not matter: "Text/Plain; charset=utf-8" becomes "text/plain". With
// no ";" find gives npos and substr keeps the whole value.
BodyKind body_kind(const http::Response& r) {
    const std::optional<std::string_view> header = r.content_type();
    if (!header || !auth::usable_header_value(*header)) return BodyKind::Other;
    const std::string media = ascii_case::to_lower(brovand_common::text::trim(header->substr(0, header->find(';'))));
    if (media == "text/plain") return BodyKind::PlainText;
    if (media == "application/json" || (media.size() >= 5 && media.ends_with("+json"))) return BodyKind::Json;
    return BodyKind::Other;
}

// The new body for an error answer, or none to send the answer as it came.
std::optional<std::string> rewritten_body(BodyKind kind, const std::string& body) {
    if (kind == BodyKind::PlainText) {
        // The converted text needs a name of its own, because trimmed is only a view into it.
        const std::string text = brovand_common::text::lossy_utf8(body);
        const std::string_view trimmed = brovand_common::text::trim(text);
        if (trimmed.empty()) return std::nullopt;
        return unclassified_error_body(trimmed);
    }
    // Parsed without exceptions: malformed JSON comes back discarded, and the answer is then sent
    // as it came.
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (value.is_string()) {
        const std::string_view trimmed = brovand_common::text::trim(value.get_ref<const std::string&>());
        if (!trimmed.empty()) return unclassified_error_body(trimmed);
    }
    return legacy_error_body(value);
}

}  // namespace

http::Response normalize_error_body(http::Response inner) {
    if (inner.status >= 200 && inner.status <= 299) return inner;
    const BodyKind kind = body_kind(inner);
    if (kind == BodyKind::Other) return inner;
    // Too large a body loses its original status as well: the client gets this 500 instead. A body
    // of exactly the limit still goes on to be rewritten.
    if (inner.body.size() > NORMALIZE_BODY_LIMIT) {
        http::Response failure = json_error_response(ApiErrorBody{
            .error = "The daemon could not normalize the error response body.",
            .code = "error_body_unavailable",
        });
        failure.status = 500;
        return failure;
    }
    std::optional<std::string> body = rewritten_body(kind, inner.body);
    if (!body) return inner;
    inner.headers.set("content-type", "application/json");
    // The length goes with the new body; a stale one must not survive.
    inner.headers.remove("content-length");
    inner.body = std::move(*body);
    return inner;
}

}  // namespace brovand_api::rest

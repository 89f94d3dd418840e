#pragma once
// The body of routes that take any JSON value and read only the members of
// an object they know: a JSON content type and valid JSON, else the JSON
// layer's own refusal.

#include <brovand_api/http/readers.hpp>
#include <brovand_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <expected>

namespace brovand_api::rest {

[[nodiscard]] inline std::expected<nlohmann::json, http::Response> read_any_json(const http::Request& request) {
    if (auto refusal = http::json_content_type_refusal(request)) return std::unexpected(std::move(*refusal));
    auto body = brovand_common::json::parse_value(request.body);
    if (!body) return std::unexpected(http::json_syntax_refusal(body.error()));
    return std::move(*body);
}

}  // namespace brovand_api::rest

#include <brovand_api/router/error.hpp>
#include "ascii_case.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <cerrno>

#include <nlohmann/json.hpp>

namespace brovand_api {

std::string ApiError::display() const {
    switch (kind) {
        case Kind::Http: return "HTTP server error: " + message;
        case Kind::CgMiner: return "CGMiner API error: " + message;
        case Kind::WebSocket: return "WebSocket error: " + message;
        case Kind::Serialization: return "serialization error: " + message;
        case Kind::Io: return "I/O error: " + message;
        case Kind::ModeAccessDenied:
            return "endpoint " + endpoint + " requires " + required_mode + " mode (current: " + current_mode + ")";
        case Kind::AuthRequired: return "authentication required";
        case Kind::ConfirmRequired: return "hacker mode write operation requires { \"confirm\": true }";
    }
    return {};
}

}  // namespace brovand_api

namespace brovand_api::rest {
namespace {

using brovand_common::json::append_string;

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string> trimmed_member(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string_view t = brovand_common::text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::string error_body_bytes(const ApiErrorBody& body) {
    std::string out;
    out.reserve(32 + body.error.size());
    out += "{\"error\":";
    append_string(out, body.error);
    auto member = [&](const char* key, const std::optional<std::string>& v) {
        if (!v) return;
        out += ",\"";
        out += key;
        out += "\":";
        append_string(out, *v);
    };
    member("detail", body.detail);
    member("code", body.code);
    member("suggestion", body.suggestion);
    out += '}';
    return out;
}

http::Response json_error_response(const ApiErrorBody& body) { return http::Response::json(200, error_body_bytes(body)); }

std::string unclassified_error_body(std::string_view message) {
    return error_body_bytes(ApiErrorBody{.error = std::string(message), .code = "unclassified_error"});
}

std::optional<std::string> legacy_error_body(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto status = value.find("status");
    if (status == value.end() || !status->is_string() || !ascii_case::equals_ignoring_case(status->get_ref<const std::string&>(), "error")) {
        return std::nullopt;
    }
    auto message = trimmed_member(value, "message");
    if (!message) return std::nullopt;
    ApiErrorBody body{.error = std::move(*message)};
    body.detail = trimmed_member(value, "detail");
    body.code = trimmed_member(value, "code");
    if (!body.code) body.code = "legacy_error";
    body.suggestion = trimmed_member(value, "suggestion");
    return error_body_bytes(body);
}

RestError classify_storage_error(std::string_view context, const std::error_code& io) {
    std::string detail(context);
    detail += ": ";
    const bool os = io.category() == std::generic_category() || io.category() == std::system_category();
    detail += os ? brovand_common::os_error_text(io.value()) : io.message();
    if (os) {
        switch (io.value()) {
            case EACCES:
            case EPERM:
            case EROFS: return RestError{RestError::Storage{std::move(detail), StorageErrorKind::ReadOnly}};
            case ENOSPC:
            case EDQUOT: return RestError{RestError::Storage{std::move(detail), StorageErrorKind::StorageFull}};
            default: break;
        }
    }
    return RestError{RestError::BadRequest{std::move(detail)}};
}

http::Response config_save_error_response(const RestError& error) {
    ApiErrorBody body;
    std::uint16_t status = 503;
    if (const auto* bad = std::get_if<RestError::BadRequest>(&error.value)) {
        status = 400;
        body = {.error = bad->message,
                .code = "config_validation",
                .suggestion = "Check the submitted config fields and retry with supported values."};
    } else {
        const auto& storage = std::get<RestError::Storage>(error.value);
        if (storage.kind == StorageErrorKind::ReadOnly) {
            body = {.error = "Persistent storage is read-only; configuration was not saved.",
                    .detail = storage.detail,
                    .code = "storage_read_only",
                    .suggestion = "Check the /data mount state and filesystem health, then retry after it is writable."};
        } else {
            body = {.error = "Persistent storage is full; configuration was not saved.",
                    .detail = storage.detail,
                    .code = "storage_full",
                    .suggestion = "Free space under /data, rotate logs, or move snapshots off-device, then retry."};
        }
    }
    http::Response r = json_error_response(body);
    r.status = status;
    return r;
}

}  // namespace brovand_api::rest

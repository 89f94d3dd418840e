#pragma once
// The one JSON shape of every REST error answer, the management API's error
// enumerations, and the classification of failed configuration saves.

#include <brovand_api/http/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api {

struct ApiErrorBody {
    std::string error;
    std::optional<std::string> detail{};
    std::optional<std::string> code{};
    std::optional<std::string> suggestion{};

    friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};

// The management API's errors; reported as their display text, never with a
// status of their own.
struct ApiError {
    enum class Kind : std::uint8_t {
        Http,
        CgMiner,
        WebSocket,
        Serialization,
        Io,
        ModeAccessDenied,
        AuthRequired,
        ConfirmRequired,
    };
    Kind kind = Kind::Http;
    // Http, CgMiner, WebSocket, Serialization, Io: the payload's own text.
    std::string message{};
    // ModeAccessDenied only.
    std::string endpoint{};
    std::string required_mode{};
    std::string current_mode{};

    [[nodiscard]] static ApiError http(std::string m) { return {Kind::Http, std::move(m)}; }
    [[nodiscard]] static ApiError cgminer(std::string m) { return {Kind::CgMiner, std::move(m)}; }
    [[nodiscard]] static ApiError websocket(std::string m) { return {Kind::WebSocket, std::move(m)}; }
    [[nodiscard]] static ApiError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    [[nodiscard]] static ApiError io(std::string m) { return {Kind::Io, std::move(m)}; }
    [[nodiscard]] static ApiError mode_access_denied(std::string endpoint, std::string required, std::string current) {
        return {Kind::ModeAccessDenied, {}, std::move(endpoint), std::move(required), std::move(current)};
    }
    [[nodiscard]] static ApiError auth_required() { return {Kind::AuthRequired}; }
    [[nodiscard]] static ApiError confirm_required() { return {Kind::ConfirmRequired}; }

    [[nodiscard]] std::string display() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace brovand_api

namespace brovand_api::rest {

enum class StorageErrorKind : std::uint8_t { StorageFull = 0, ReadOnly = 1 };

// The error of the REST operations that persist configuration.
struct RestError {
    struct BadRequest {
        std::string message;
        friend bool operator==(const BadRequest&, const BadRequest&) = default;
    };
    struct Storage {
        std::string detail;
        StorageErrorKind kind = StorageErrorKind::StorageFull;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    std::variant<BadRequest, Storage> value;

    friend bool operator==(const RestError&, const RestError&) = default;
};

// Status 200, Content-Type "application/json", the compact body; the caller
// sets the status.
[[nodiscard]] http::Response json_error_response(const ApiErrorBody& body);
// The compact JSON text: "error", then "detail", "code", "suggestion" when set.
[[nodiscard]] std::string error_body_bytes(const ApiErrorBody& body);
// {"error":<message>,"code":"unclassified_error"}
[[nodiscard]] std::string unclassified_error_body(std::string_view message);
// The standard body rebuilt from an old-style {"status":"error","message":...}
// object; nothing when the value is not one.
[[nodiscard]] std::optional<std::string> legacy_error_body(const nlohmann::json& value);

// `io` is the failed save's OS error (generic or system category).
[[nodiscard]] RestError classify_storage_error(std::string_view context, const std::error_code& io);
// The complete answer of a failed configuration save, status included.
[[nodiscard]] http::Response config_save_error_response(const RestError& error);

}  // namespace brovand_api::rest

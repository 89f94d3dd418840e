#include <brovand_api/router/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using brovand_api::ApiError;
using brovand_api::ApiErrorBody;
using brovand_api::rest::RestError;
using brovand_api::rest::StorageErrorKind;
namespace rest = brovand_api::rest;

TEST(ApiErrorBody, SerialisesSetMembersInOrderAndOmitsTheRest) {
    struct Case {
        ApiErrorBody body;
        std::string json;
    };
    const std::vector<Case> cases{
        {{.error = "nope", .code = "x_code"}, R"({"error":"nope","code":"x_code"})"},
        {{.error = "e"}, R"({"error":"e"})"},
        {{.error = "e", .detail = "d", .code = "c", .suggestion = "s"},
         R"({"error":"e","detail":"d","code":"c","suggestion":"s"})"},
        {{.error = "e", .suggestion = "s"}, R"({"error":"e","suggestion":"s"})"},
        {{.error = "line\nbreak \"q\" \x01 \xC3\xA9"}, R"({"error":"line\nbreak \"q\" \u0001 )" "\xC3\xA9" R"("})"},
        {{.error = "", .detail = ""}, R"({"error":"","detail":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(rest::error_body_bytes(c.body), c.json);
        const brovand_api::http::Response r = rest::json_error_response(c.body);
        // The caller chooses the status.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type(), "application/json");
        EXPECT_EQ(r.body, c.json);
    }
    EXPECT_EQ(rest::unclassified_error_body("GET /api/config is not built yet"),
              R"({"error":"GET /api/config is not built yet","code":"unclassified_error"})");
}

TEST(ApiErrorBody, LegacyObjectsAreRebuiltOthersLeftAlone) {
    struct Case {
        std::string input;
        std::optional<std::string> output;
    };
    const std::vector<Case> cases{
        {R"({"status":"ERROR","message":"  pool unreachable \n"})", R"({"error":"pool unreachable","code":"legacy_error"})"},
        {R"({"status":"Error","message":"m","code":""})", R"({"error":"m","code":"legacy_error"})"},
        {R"({"status":"error","message":"m","code":"  "})", R"({"error":"m","code":"legacy_error"})"},
        {R"({"status":"error","message":"m","detail":" d ","code":" c ","suggestion":" s "})",
         R"({"error":"m","detail":"d","code":"c","suggestion":"s"})"},
        {R"({"status":"error","message":"m","detail":5,"suggestion":null})", R"({"error":"m","code":"legacy_error"})"},
        {R"({"status":"failed","message":"m"})", std::nullopt},
        {R"({"status":" error","message":"m"})", std::nullopt},
        {R"({"status":"error","message":""})", std::nullopt},
        {R"({"status":"error","message":"   "})", std::nullopt},
        {R"({"status":"error","message":7})", std::nullopt},
        {R"({"status":"error"})", std::nullopt},
        {R"({"error":"already","code":"x"})", std::nullopt},
        {R"(["error","m"])", std::nullopt},
        {R"("error")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(rest::legacy_error_body(nlohmann::json::parse(c.input)), c.output);
    }
}

TEST(ApiErrorBody, SaveFailuresAreClassifiedByStorageCondition) {
    struct Case {
        int err;
        std::uint16_t status;
        std::string code;
    };
    const std::vector<Case> cases{
        {ENOSPC, 503, "storage_full"},      {EDQUOT, 503, "storage_full"},     {EROFS, 503, "storage_read_only"},
        {EACCES, 503, "storage_read_only"}, {EPERM, 503, "storage_read_only"}, {EIO, 400, "config_validation"},
        {ENOENT, 400, "config_validation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RestError e = rest::classify_storage_error("write /data/brovand.toml", std::error_code(c.err, std::generic_category()));
        const brovand_api::http::Response r = rest::config_save_error_response(e);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type(), "application/json");
        const nlohmann::json body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["code"], c.code);
        if (c.status == 503) {
            EXPECT_TRUE(body["detail"].get<std::string>().starts_with("write /data/brovand.toml: ")) << r.body;
            EXPECT_TRUE(body.contains("suggestion"));
        } else {
            EXPECT_FALSE(body.contains("detail"));
            EXPECT_TRUE(body["error"].get<std::string>().starts_with("write /data/brovand.toml: ")) << r.body;
            EXPECT_EQ(body["suggestion"], "Check the submitted config fields and retry with supported values.");
        }
    }
    EXPECT_EQ(rest::config_save_error_response(RestError{RestError::Storage{"ctx: full", StorageErrorKind::StorageFull}}).body,
              R"({"error":"Persistent storage is full; configuration was not saved.","detail":"ctx: full",)"
              R"("code":"storage_full","suggestion":"Free space under /data, rotate logs, or move snapshots off-device, then retry."})");
    EXPECT_EQ(rest::config_save_error_response(RestError{RestError::Storage{"ctx: ro", StorageErrorKind::ReadOnly}}).body,
              R"({"error":"Persistent storage is read-only; configuration was not saved.","detail":"ctx: ro",)"
              R"("code":"storage_read_only","suggestion":"Check the /data mount state and filesystem health, then retry after it is writable."})");
}

TEST(ApiErrorBody, ApiErrorDisplayTexts) {
    EXPECT_EQ(ApiError::http("bind failed").display(), "HTTP server error: bind failed");
    EXPECT_EQ(ApiError::cgminer("x").display(), "CGMiner API error: x");
    EXPECT_EQ(ApiError::websocket("x").display(), "WebSocket error: x");
    EXPECT_EQ(ApiError::serialization("x").display(), "serialization error: x");
    EXPECT_EQ(ApiError::io("x").display(), "I/O error: x");
    EXPECT_EQ(ApiError::mode_access_denied("/api/debug/i2c", "hacker", "home").display(),
              "endpoint /api/debug/i2c requires hacker mode (current: home)");
    EXPECT_EQ(ApiError::auth_required().display(), "authentication required");
    EXPECT_EQ(ApiError::confirm_required().display(), R"(hacker mode write operation requires { "confirm": true })");
}

}  // namespace

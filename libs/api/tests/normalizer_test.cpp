#include <brovand_api/router/normalize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = brovand_api::http;
using brovand_api::rest::normalize_error_body;

constexpr std::string_view UNAVAILABLE =
    R"({"error":"The daemon could not normalize the error response body.","code":"error_body_unavailable"})";

http::Response answer(std::uint16_t status, std::optional<std::string> content_type, std::string body) {
    http::Response r;
    r.status = status;
    if (content_type) r.headers.add("Content-Type", std::move(*content_type));
    r.headers.add("x-request-trace", "kept");
    r.body = std::move(body);
    return r;
}

std::string unclassified(std::string_view text) {
    return std::string(R"({"error":")") + std::string(text) + R"(","code":"unclassified_error"})";
}

TEST(ApiNormalizer, RewritesOnlyErrorsWithTextOrJsonBodies) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::optional<std::string> content_type;
        std::string body;
        // Empty: the answer passes unchanged.
        std::string rewritten = {};
    };
    const std::vector<Case> cases{
        {"200 text", 200, "text/plain", "not an error"},
        {"201 text", 201, "text/plain", "created"},
        {"204 json", 204, "application/json", "\"x\""},
        {"299 text", 299, "text/plain", "edge"},
        {"302 text", 302, "text/plain", "moved", unclassified("moved")},
        {"304 text", 304, "text/plain", "same", unclassified("same")},
        {"199 text", 199, "text/plain", "early", unclassified("early")},
        {"empty 404", 404, std::nullopt, ""},
        {"empty 405", 405, std::nullopt, ""},
        {"trimmed text", 400, "text/plain; charset=utf-8", "  \tbad pool url\r\n ", unclassified("bad pool url")},
        {"blank text", 400, "text/plain", " \n\t "},
        {"capital text", 400, "TEXT/Plain", "x", unclassified("x")},
        {"text with a suffix", 400, "text/plainx", "x"},
        {"padded media type", 400, "  text/plain  ;charset=utf-8", "x", unclassified("x")},
        {"text/html", 500, "text/html", "<b>boom</b>"},
        {"escaped text", 400, "text/plain", "a \"quoted\" \\ path", R"({"error":"a \"quoted\" \\ path","code":"unclassified_error"})"},
        {"unicode blank trimmed", 400, "text/plain", "\xC2\xA0oops\xE3\x80\x80", unclassified("oops")},
        {"json string", 422, "application/json", "  \"  missing field  \"  ", unclassified("missing field")},
        {"capital json", 422, "APPLICATION/JSON", "\"x\"", unclassified("x")},
        {"suffix json", 409, "application/problem+json", "\"x\"", unclassified("x")},
        {"bare suffix", 409, "+json", "\"x\"", unclassified("x")},
        {"json blank string", 400, "application/json", "\"   \""},
        {"api error body", 400, "application/json", R"({"error":"nope","code":"x"})"},
        {"json array", 400, "application/json", "[1,2]"},
        {"json number", 400, "application/json", "42"},
        {"json null", 400, "application/json", "null"},
        {"invalid json", 400, "application/json", "{nope"},
        {"two values", 400, "application/json", "\"a\" \"b\""},
        {"json without type", 400, std::nullopt, "\"x\""},
        {"legacy object", 500, "application/json",
         R"({"status":"ERROR","message":"  disk gone ","detail":"EIO","suggestion":" retry "})",
         R"({"error":"disk gone","detail":"EIO","code":"legacy_error","suggestion":"retry"})"},
        {"legacy with code", 500, "application/json", R"({"status":"error","message":"m","code":"c1"})",
         R"({"error":"m","code":"c1"})"},
        {"non-ascii content type", 400, "text/plain\xC3\xA9", "x"},
        {"control byte in content type", 400, "text/plain\x01", "x"},
        {"tab in content type", 400, "text/plain;\tcharset=utf-8", "x", unclassified("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response in = answer(c.status, c.content_type, c.body);
        const http::Response out = normalize_error_body(in);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.headers.get("x-request-trace"), "kept");
        if (c.rewritten.empty()) {
            EXPECT_EQ(out.headers.fields(), in.headers.fields());
            EXPECT_EQ(out.body, c.body);
        } else {
            EXPECT_EQ(out.body, c.rewritten);
            EXPECT_EQ(out.content_type(), "application/json");
            EXPECT_EQ(out.headers.fields().size(), 2U);
        }
    }
}

TEST(ApiNormalizer, InvalidUtf8BecomesReplacementCharacters) {
    const http::Response out = normalize_error_body(answer(400, "text/plain", "bad \xFF\xFE byte \xE2\x82"));
    EXPECT_EQ(out.body, unclassified("bad \xEF\xBF\xBD\xEF\xBF\xBD byte \xEF\xBF\xBD"));
}

TEST(ApiNormalizer, BodyLimitIs64KiB) {
    std::string at_limit(brovand_api::rest::NORMALIZE_BODY_LIMIT, 'a');
    const http::Response fits = normalize_error_body(answer(500, "text/plain", at_limit));
    EXPECT_EQ(fits.status, 500);
    EXPECT_EQ(fits.body, unclassified(at_limit));

    http::Response over = answer(503, "text/plain", at_limit + "a");
    over.headers.add("retry-after", "5");
    const http::Response failed = normalize_error_body(std::move(over));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, UNAVAILABLE);
    // Nothing of the inner answer survives.
    ASSERT_EQ(failed.headers.fields().size(), 1U);
    EXPECT_EQ(failed.content_type(), "application/json");

    // Answers that are not rewritten are never limited.
    const http::Response big_ok = normalize_error_body(answer(200, "text/plain", at_limit + "a"));
    EXPECT_EQ(big_ok.body.size(), at_limit.size() + 1);
}

TEST(ApiNormalizer, StaleContentLengthDoesNotSurviveARewrite) {
    http::Response in = answer(400, "text/plain", "short");
    in.headers.add("content-length", "5");
    const http::Response out = normalize_error_body(std::move(in));
    EXPECT_EQ(out.body, unclassified("short"));
    EXPECT_FALSE(out.headers.contains("content-length"));
}

}  // namespace

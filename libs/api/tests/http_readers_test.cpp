#include <brovand_api/http/body_stream.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace http = brovand_api::http;
namespace decode = brovand_common::decode;

struct Target {
    std::uint8_t chain = 0;
    std::optional<std::string> label;
    std::vector<std::uint32_t> ids;
};

const decode::RecordSpec<Target>& decode_spec(std::type_identity<Target>) {
    static const decode::RecordSpec<Target> spec = decode::record<Target>(
        "Target", decode::UnknownKeys::Skip,
        {decode::field<&Target::chain>("chain", decode::Need::Required, {"chain_id"}),
         decode::field<&Target::label>("label"), decode::field<&Target::ids>("ids")});
    return spec;
}

http::Request json_request(std::string body, const char* content_type = "application/json") {
    http::Request r;
    r.method = http::Method::Post;
    if (content_type != nullptr) r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

TEST(ApiReaders, JsonBodyRefusalsAndSuccess) {
    struct Case {
        const char* name;
        http::Request request;
        std::uint16_t status;  // 0: read succeeds
        std::string text;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::vector<Case> cases = {
        {"no content type", json_request(R"({"chain":1})", nullptr), 415,
         "Expected request with `Content-Type: application/json`"},
        {"text content type", json_request(R"({"chain":1})", "text/plain"), 415,
         "Expected request with `Content-Type: application/json`"},
        {"json with charset", json_request(R"({"chain":1})", "Application/JSON; charset=utf-8"), 0, ""},
        {"vendor json", json_request(R"({"chain":1})", "application/vnd.brova+json"), 0, ""},
        {"unknown members skipped, null optional absent", json_request(R"({"chain":2,"label":null,"x":[1]})"), 0,
         ""},
        {"positional form", json_request(R"([3,"a",[1,2]])"), 0, ""},
        {"empty body", json_request(""), 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"not json", json_request("{chain:1}"), 400, parse + "key must be a string at line 1 column 2"},
        {"trailing text", json_request(R"({"chain":1} x)"), 400, parse + "trailing characters at line 1 column 13"},
        {"missing member", json_request(R"({"label":"a"})"), 422, data + "missing field `chain` at line 1 column 13"},
        {"out of range", json_request(R"({"chain":300})"), 422,
         data + "chain: invalid value: integer `300`, expected u8 at line 1 column 12"},
        {"given twice under two names", json_request(R"({"chain":1,"chain_id":2})"), 422,
         data + "duplicate field `chain` at line 1 column 21"},
        {"wrong nested type", json_request(R"({"chain":1,"ids":["a"]})"), 422,
         data + "ids[0]: invalid type: string \"a\", expected u32 at line 1 column 21"},
        {"element named by its position", json_request(R"({"chain":1,"ids":[1,2,-3]})"), 422,
         data + "ids[2]: invalid value: integer `-3`, expected u32 at line 1 column 24"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto result = http::read_json<Target>(tc.request);
        if (tc.status == 0) {
            EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().body);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, tc.status);
        EXPECT_EQ(result.error().content_type(), "text/plain; charset=utf-8");
        EXPECT_EQ(result.error().body, tc.text);
    }
    auto positional = http::read_json<Target>(json_request(R"([3,"a",[1,2]])"));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->chain, 3);
    EXPECT_EQ(positional->label, "a");
    EXPECT_EQ(positional->ids, (std::vector<std::uint32_t>{1, 2}));
}

// The bounded form taken before a credential is checked: a body past the
// length, the depth or the value count is refused before it becomes a tree.
TEST(ApiReaders, PreAuthenticationBodiesAreBounded) {
    struct Case {
        const char* name;
        std::string body;
        std::uint16_t status;  // 0: read succeeds
        std::string text;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    std::string many = "{\"chain\":1,\"ids\":[";
    for (int i = 0; i < 100; ++i) many += "1,";
    many += "1]}";
    const std::vector<Case> cases = {
        {"small record", R"({"chain":1,"label":"rig","ids":[1,2,3]})", 0, ""},
        {"body of 4 KiB", R"({"chain":1,"label":")" + std::string(4096 - 22, 'a') + R"("})", 0, ""},
        {"body past 4 KiB", R"({"chain":1,"label":")" + std::string(4096 - 21, 'a') + R"("})", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"2 MiB of elements", "[" + std::string(2 * 1024 * 1024, '1') + "]", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"too many values", many, 400, parse + "value count limit exceeded at line 1 column 141"},
        {"too deep", R"({"chain":1,"x":[[[[[[[[1]]]]]]]]})", 400, parse + "recursion limit exceeded at line 1 column 23"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto result = http::read_json<Target>(json_request(tc.body), http::PRE_AUTH_JSON_LIMITS);
        if (tc.status == 0) {
            EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().body);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, tc.status);
        EXPECT_EQ(result.error().body, tc.text);
    }
}

TEST(ApiReaders, QueryDecodingAndRefusals) {
    const http::Query q = http::Query::parse(
        "name=a+b%20c%2B&chain=7&neg=-3&big=300&flag=true&bad=1x&&empty=&dup=1&dup=2&lowest=-9223372036854775808");
    EXPECT_EQ(q.text("name")->value(), "a b c+");
    EXPECT_EQ(q.unsigned_integer("chain", 255)->value(), 7u);
    EXPECT_EQ(q.integer("neg", -128, 127)->value(), -3);
    EXPECT_EQ(q.integer("lowest", std::numeric_limits<std::int64_t>::min(), 0)->value(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(q.boolean("flag")->value(), true);
    EXPECT_FALSE(q.text("absent")->has_value());

    struct Case {
        const char* name;
        std::expected<bool, http::Response> outcome;
        std::string reason;
    };
    auto fails = [](auto result) -> std::expected<bool, http::Response> {
        if (!result) return std::unexpected(result.error());
        return true;
    };
    const std::vector<Case> cases = {
        {"missing", fails(http::Query::require(q.unsigned_integer("chain_id", 255), "chain_id")),
         "missing field `chain_id`"},
        {"letters", fails(q.unsigned_integer("bad", 255)), "invalid digit found in string"},
        {"minus on unsigned", fails(q.unsigned_integer("neg", 255)), "invalid digit found in string"},
        {"empty integer", fails(q.unsigned_integer("empty", 255)), "cannot parse integer from empty string"},
        {"too large", fails(q.unsigned_integer("big", 255)), "number too large to fit in target type"},
        {"too small", fails(q.integer("neg", -2, 127)), "number too small to fit in target type"},
        // Both bounds hold whatever their signs.
        {"below a positive minimum", fails(q.integer("chain", 10, 20)), "number too small to fit in target type"},
        {"negative below a positive minimum", fails(q.integer("neg", 1, 5)), "number too small to fit in target type"},
        {"above a negative maximum", fails(q.integer("chain", -10, -1)), "number too large to fit in target type"},
        {"not a bool", fails(q.boolean("chain")), "provided string was not `true` or `false`"},
        {"not a float", fails(q.number("bad")), "invalid float literal"},
        {"twice", fails(q.text("dup")), "duplicate field `dup`"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_FALSE(tc.outcome.has_value());
        EXPECT_EQ(tc.outcome.error().status, 400);
        EXPECT_EQ(tc.outcome.error().body, "Failed to deserialize query string: " + tc.reason);
    }
}

TEST(ApiReaders, MultipartParts) {
    http::Request r;
    r.headers.add("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
    r.body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.json\"\r\n"
        "Content-Type: application/json\r\n\r\n{\"a\":\r\n1}\r\n--XyZ--\r\n";
    auto parts = http::read_multipart(r);
    ASSERT_TRUE(parts.has_value()) << parts.error().body;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_EQ((*parts)[0].data, "hello");
    EXPECT_EQ((*parts)[1].filename, "p.json");
    EXPECT_EQ((*parts)[1].content_type, "application/json");
    EXPECT_EQ((*parts)[1].data, "{\"a\":\r\n1}");

    for (const char* type : {"multipart/form-data", "application/json; boundary=XyZ", "multipart/mixed; boundary=a"}) {
        SCOPED_TRACE(type);
        http::Request wrong;
        wrong.headers.add("Content-Type", type);
        auto refused = http::read_multipart(wrong);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().status, 415);
        EXPECT_EQ(refused.error().body, "Expected request with `Content-Type: multipart/form-data`");
    }
    http::Request truncated = r;
    truncated.body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhel";
    EXPECT_EQ(http::read_multipart(truncated).error().status, 400);
}

// Hands out its pieces, then the end of the body or an error.
class ScriptedBody final : public http::BodyStream {
public:
    ScriptedBody(std::deque<std::string> pieces, bool fail_at_end)
        : m_pieces(std::move(pieces)), m_fail_at_end(fail_at_end) {}
    brovand_common::runtime::Task<brovand_common::Result<std::string>> next(std::size_t) override {
        if (!m_pieces.empty()) {
            std::string piece = std::move(m_pieces.front());
            m_pieces.pop_front();
            co_return piece;
        }
        if (m_fail_at_end) co_return brovand_common::fail("connection reset");
        co_return std::string();
    }
    std::uint64_t cap() const override { return 1024; }
    std::optional<std::uint64_t> announced_length() const override { return std::nullopt; }

private:
    std::deque<std::string> m_pieces;
    bool m_fail_at_end;
};

TEST(ApiReaders, StreamedBodyIsBufferedWholeOrRefused) {
    boost::asio::io_context io;
    auto whole = brovand_common::sim::run_until(
        io, http::buffer_body(std::make_shared<ScriptedBody>(std::deque<std::string>{"{\"chain\"", ":7}"}, false)));
    ASSERT_TRUE(whole && whole->has_value());
    const auto& body = whole->value();
    ASSERT_TRUE(body.has_value());
    http::Request request = json_request(*body);
    auto target = http::read_json<Target>(request);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->chain, 7);

    auto broken = brovand_common::sim::run_until(
        io, http::buffer_body(std::make_shared<ScriptedBody>(std::deque<std::string>{"{\"ch"}, true)));
    ASSERT_TRUE(broken && broken->has_value());
    ASSERT_FALSE(broken->value().has_value());
    EXPECT_EQ(broken->value().error().status, 400);
    EXPECT_EQ(broken->value().error().body, "Failed to buffer the request body");
}

TEST(ApiReaders, PathSegmentDecoding) {
    EXPECT_EQ(http::decode_path_segment("s19%20pro%2Fv2"), "s19 pro/v2");
    EXPECT_EQ(http::decode_path_segment("a+b"), "a+b");
    EXPECT_EQ(http::decode_path_segment("100%"), std::nullopt);
    EXPECT_EQ(http::decode_path_segment("%zz"), std::nullopt);
    EXPECT_EQ(http::decode_path_segment("caf%C3%A9"), "caf\xc3\xa9");
    EXPECT_EQ(http::decode_path_segment("%FF"), std::nullopt);
    const http::Response refusal = http::path_param_refusal("id");
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.body, "Invalid URL: cannot decode path parameter `id`");
}

}  // namespace

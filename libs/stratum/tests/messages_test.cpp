#include <brovand_stratum/v1/messages.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using namespace brovand_stratum::v1::messages;

ServerMessage parse(std::string_view line) {
    auto r = parse_server_message(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? *r : ServerMessage{Unknown{"<not JSON>"}};
}

std::string notify_line(std::string_view params) {
    return std::string(R"({"id":null,"method":"mining.notify","params":)") + std::string(params) + "}";
}

constexpr std::string_view NOTIFY_PARAMS = R"("j1","ph","c1","c2",["b0","b1"],"20000000","1703a30c","65a1b2c3",true)";

TEST(V1Messages, NotifyFieldsAndMalformedParams) {
    const auto ok = parse(notify_line(std::string("[") + std::string(NOTIFY_PARAMS) + "]"));
    ASSERT_TRUE(std::holds_alternative<Notify>(ok));
    const Notify& n = std::get<Notify>(ok);
    EXPECT_EQ(n, (Notify{"j1", "ph", "c1", "c2", {"b0", "b1"}, "20000000", "1703a30c", "65a1b2c3", true}));

    // A tenth parameter is ignored; empty branches and coinbase parts are fine.
    EXPECT_TRUE(std::holds_alternative<Notify>(parse(notify_line(std::string("[") + std::string(NOTIFY_PARAMS) + ",1]"))));
    EXPECT_TRUE(std::holds_alternative<Notify>(parse(notify_line(R"(["j","p","","",[],"v","n","t",false])"))));

    struct Case {
        std::string_view params;
        std::string_view text;
    };
    const Case cases[] = {
        {R"({"a":1})", "mining.notify: params is not an array"},
        {R"(["j","p","c1","c2",[],"v","n","t"])", "mining.notify with 8 params (need 9)"},
        {R"(["","p","c1","c2",[],"v","n","t",true])", "mining.notify: job_id string is empty"},
        {R"([1,"p","c1","c2",[],"v","n","t",true])", "mining.notify: job_id is missing or non-string"},
        {R"(["j","","c1","c2",[],"v","n","t",true])", "mining.notify: prev_hash string is empty"},
        {R"(["j","p",null,"c2",[],"v","n","t",true])", "mining.notify: coinbase1 is missing or non-string"},
        {R"(["j","p","c1",7,[],"v","n","t",true])", "mining.notify: coinbase2 is missing or non-string"},
        {R"(["j","p","c1","c2","b","v","n","t",true])", "mining.notify: merkle_branches is missing or non-array"},
        {R"(["j","p","c1","c2",["a",2],"v","n","t",true])", "mining.notify: merkle_branches[1] is not a string"},
        {R"(["j","p","c1","c2",[],"","n","t",true])", "mining.notify: version string is empty"},
        {R"(["j","p","c1","c2",[],"v",5,"t",true])", "mining.notify: nbits is missing or non-string"},
        {R"(["j","p","c1","c2",[],"v","n","",true])", "mining.notify: ntime string is empty"},
        {R"(["j","p","c1","c2",[],"v","n","t","true"])", "mining.notify: clean_jobs is missing or non-bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(parse(notify_line(c.params)), ServerMessage{Unknown{std::string(c.text)}});
    }
}

TEST(V1Messages, PoolRequestsAndTheirParameterRules) {
    struct Case {
        std::string_view line;
        ServerMessage expected;
    };
    const Case cases[] = {
        {R"({"method":"mining.set_difficulty","params":[512]})", SetDifficulty{512.0}},
        {R"({"method":"mining.set_difficulty","params":[0.001]})", SetDifficulty{0.001}},
        {R"({"method":"mining.set_difficulty","params":[1e-320]})", SetDifficulty{1e-320}},
        {R"({"method":"mining.set_difficulty","params":[0]})",
         Unknown{"mining.set_difficulty: params[0]=0 is not a finite positive number"}},
        {R"({"method":"mining.set_difficulty","params":[-2.5]})",
         Unknown{"mining.set_difficulty: params[0]=-2.5 is not a finite positive number"}},
        {R"({"method":"mining.set_difficulty","params":["512"]})",
         Unknown{R"(mining.set_difficulty: params[0] is not numeric ("512"))"}},
        {R"({"method":"mining.set_difficulty","params":[]})", Unknown{"mining.set_difficulty: params array is empty"}},
        {R"({"method":"mining.set_difficulty","params":5})", Unknown{"mining.set_difficulty: params is not an array"}},
        {R"({"method":"mining.set_extranonce","params":["08000002"]})", SetExtranonce{"08000002", 4}},
        {R"({"method":"mining.set_extranonce","params":["ab",2]})", SetExtranonce{"ab", 2}},
        {R"({"method":"mining.set_extranonce","params":["ab",4294967296]})", SetExtranonce{"ab", 9}},
        {R"({"method":"mining.set_extranonce","params":["ab",4.0]})",
         Unknown{"mining.set_extranonce: extranonce2_size present but not a non-negative integer "
                 "(float/negative/string) — ignoring rotation"}},
        {R"({"method":"mining.set_extranonce","params":["ab",-1]})",
         Unknown{"mining.set_extranonce: extranonce2_size present but not a non-negative integer "
                 "(float/negative/string) — ignoring rotation"}},
        {R"({"method":"mining.set_extranonce","params":[]})",
         Unknown{"mining.set_extranonce: extranonce1 is missing or non-string"}},
        {R"({"method":"mining.set_extranonce","params":[""]})",
         Unknown{"mining.set_extranonce: extranonce1 string is empty"}},
        {R"({"method":"mining.set_version_mask","params":["1fffe000"]})", SetVersionMask{"1fffe000"}},
        {R"({"method":"mining.set_version_mask","params":[""]})",
         Unknown{"mining.set_version_mask: mask string is empty"}},
        {R"({"method":"mining.set_version_mask","params":[7]})",
         Unknown{"mining.set_version_mask: mask is missing or non-string"}},
        {R"({"method":"client.show_message","params":["hello"]})", ShowMessage{"hello"}},
        {R"({"method":"client.show_message","params":[]})", ShowMessage{""}},
        {R"({"method":"client.show_message","params":[5]})", ShowMessage{""}},
        {R"({"method":"client.show_message"})", ShowMessage{""}},
        {R"({"method":"client.reconnect","params":["pool.example",3333]})", Reconnect{"pool.example", 3333, 0}},
        {R"({"method":"client.reconnect","params":["h",3333,600]})", Reconnect{"h", 3333, 300}},
        {R"({"method":"client.reconnect","params":["h",3333,"9"]})", Reconnect{"h", 3333, 0}},
        {R"({"method":"client.reconnect","params":["h",0]})",
         Unknown{"client.reconnect: port 0 out of range 1..=65535"}},
        {R"({"method":"client.reconnect","params":["h",65536]})",
         Unknown{"client.reconnect: port 65536 out of range 1..=65535"}},
        {R"({"method":"client.reconnect","params":["h","3333"]})",
         Unknown{"client.reconnect: port is missing or non-numeric"}},
        {R"({"method":"client.reconnect","params":["h"]})", Unknown{"client.reconnect: port is missing or non-numeric"}},
        {R"({"method":"client.reconnect","params":[""]})", Unknown{"client.reconnect: host string is empty"}},
        {R"({"method":"client.reconnect","params":[1,2]})", Unknown{"client.reconnect: host is missing or non-string"}},
        {R"({"method":"client.reconnect","params":{}})", Unknown{"client.reconnect: params is not an array"}},
        {R"({"id":7,"method":"mining.ping"})", Ping{7}},
        {R"({"id":"7","method":"mining.ping"})", Ping{0}},
        {R"({"id":-7,"method":"mining.ping"})", Ping{0}},
        {R"({"id":9,"method":"client.get_version","params":[]})", GetVersion{9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse(c.line), c.expected) << debug(parse(c.line));
    }
}

TEST(V1Messages, ResponsesUnknownsAndNonJson) {
    EXPECT_EQ(parse(R"({"id":3,"result":true})"), ServerMessage(Response{3, Json(true), std::nullopt}));
    EXPECT_EQ(parse(R"({"id":3,"result":null,"error":null})"), ServerMessage(Response{3, Json(nullptr), Json(nullptr)}));
    EXPECT_EQ(parse(R"({"id":3,"method":5,"error":[21,"x"]})"),
              ServerMessage(Response{3, std::nullopt, Json::array({21, "x"})}));
    for (std::string_view line : {R"({"id":null,"result":true})", R"([1,2])", "5", "{}", R"({"method":"mining.nope"})",
                                  R"({"result":true})"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(line), ServerMessage(Unknown{std::string(line)}));
    }
    for (std::string_view line : {"not json", "{\"id\":1", "{\"id\":1}x", "\xff\xfe", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_server_message(line).has_value());
    }
}

TEST(V1Messages, NestingPastSixtyFourLevelsIsNotJson) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_limited(nested(64)).has_value());
    EXPECT_FALSE(parse_json_limited(nested(65)).has_value());
    // A whole line of brackets, the largest a pool can send.
    const std::string hostile(65535, '[');
    const auto r = parse_server_message(hostile);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "JSON nested deeper than 64 levels");
    // Brackets inside strings do not count.
    const std::string quoted = R"({"method":"client.show_message","params":[")" + std::string(100, '[') + "\"]}";
    EXPECT_EQ(parse(quoted), ServerMessage(ShowMessage{std::string(100, '[')}));
}

TEST(V1Messages, RequestLinesAndAnswers) {
    EXPECT_EQ(configure_request("1fffe000", std::nullopt).to_line(),
              R"({"id":1,"method":"mining.configure","params":[["version-rolling","subscribe-extranonce"],)"
              R"({"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":2}]})"
              "\n");
    EXPECT_EQ(configure_request("1fffe000", 512).to_line(),
              R"({"id":1,"method":"mining.configure","params":[["version-rolling","minimum-difficulty",)"
              R"("subscribe-extranonce"],{"minimum-difficulty.value":512,"version-rolling.mask":"1fffe000",)"
              R"("version-rolling.min-bit-count":2}]})"
              "\n");
    EXPECT_EQ(subscribe_request().to_line(), "{\"id\":2,\"method\":\"mining.subscribe\",\"params\":[\"brovand/0.9.0\"]}\n");
    // Worker and password go out exactly as given; only JSON's escapes apply.
    EXPECT_EQ(authorize_request("bc1q\"w\xc3\xa9\"", "p\\x\n").to_line(),
              "{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"bc1q\\\"w\xc3\xa9\\\"\",\"p\\\\x\\n\"]}\n");
    EXPECT_EQ(suggest_difficulty_request(18446744073709551615ULL).to_line(),
              "{\"id\":4,\"method\":\"mining.suggest_difficulty\",\"params\":[18446744073709551615]}\n");
    EXPECT_EQ(extranonce_subscribe_request().to_line(), "{\"id\":5,\"method\":\"mining.extranonce.subscribe\",\"params\":[]}\n");
    EXPECT_EQ(null_result_response(17), "{\"error\":null,\"id\":17,\"result\":null}\n");
    EXPECT_EQ(version_response(0), "{\"error\":null,\"id\":0,\"result\":\"brovand/0.9.0\"}\n");
}

TEST(V1Messages, SubscribeResult) {
    std::vector<std::uint8_t> extranonce1{0xaa};
    std::uint32_t size = 7;
    ASSERT_TRUE(parse_subscribe_result(Json::parse(R"([[["mining.notify","x"]],"08000002",4])"), extranonce1, size));
    EXPECT_EQ(extranonce1, (std::vector<std::uint8_t>{0x08, 0x00, 0x00, 0x02}));
    EXPECT_EQ(size, 4U);

    struct Case {
        std::string_view result;
        std::string_view text;
    };
    const Case cases[] = {
        {R"({"a":1})", "parse error: subscribe result not array"},
        {R"([null])", "parse error: missing extranonce1"},
        {R"([null,5,4])", "parse error: missing extranonce1"},
        {R"([null,"0g",4])", "parse error: bad extranonce1 hex: Invalid character 'g' at position 1"},
        {R"([null,"abc",4])", "parse error: bad extranonce1 hex: Odd number of digits"},
        {R"([null,"ab"])", "parse error: missing extranonce2_size"},
        {R"([null,"ab",-1])", "parse error: missing extranonce2_size"},
        {R"([null,"ab",0])", "parse error: invalid extranonce2_size 0 (expected 1..=8)"},
        {R"([null,"ab",9])", "parse error: invalid extranonce2_size 9 (expected 1..=8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const auto r = parse_subscribe_result(Json::parse(c.result), extranonce1, size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.text);
        // The session state stays as it was.
        EXPECT_EQ(extranonce1.size(), 4U);
        EXPECT_EQ(size, 4U);
    }
    // An empty extranonce1 is allowed.
    ASSERT_TRUE(parse_subscribe_result(Json::parse(R"([[],"",8])"), extranonce1, size));
    EXPECT_TRUE(extranonce1.empty());
}

TEST(V1Messages, VersionMaskTextAndNumber) {
    using Kind = VersionMaskError::Kind;
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
        Kind error;
    };
    const Case cases[] = {
        {" 0x1fffe000 ", 0x1fffe000, {}},
        {"1FFFE000", 0x1fffe000, {}},
        {"0X00ff0000", 0x00ff0000, {}},
        {"0", 0, {}},
        {"", std::nullopt, Kind::Empty},
        {"   ", std::nullopt, Kind::Empty},
        {"0x", std::nullopt, Kind::Empty},
        {"1fffe0000", std::nullopt, Kind::TooWide},
        {"0x000000001", std::nullopt, Kind::TooWide},
        {"0xg", std::nullopt, Kind::NotHexadecimal},
        {"+1", std::nullopt, Kind::NotHexadecimal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_version_mask(c.text);
        if (c.value) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.error);
        }
    }
    EXPECT_EQ(VersionMaskError{Kind::TooWide}.message(), "version mask must fit in 32 bits");
    EXPECT_EQ(format_version_mask(0x1fffe000), "1fffe000");
    EXPECT_EQ(format_version_mask(0x00ff0000), "00ff0000");
}

TEST(V1Messages, DebugForms) {
    EXPECT_EQ(debug(SetDifficulty{512.0}), "SetDifficulty(512.0)");
    EXPECT_EQ(debug(Reconnect{"h", 3333, 0}), R"(Reconnect { host: "h", port: 3333, wait_seconds: 0 })");
    EXPECT_EQ(debug(Response{3, Json(true), std::nullopt}), "Response { id: 3, result: Some(Bool(true)), error: None }");
    EXPECT_EQ(debug(Response{4, Json(nullptr), Json::array({21, "stale"})}),
              R"(Response { id: 4, result: Some(Null), error: Some(Array [Number(21), String("stale")]) })");
    EXPECT_EQ(debug(Ping{5}), "Ping(5)");
    EXPECT_EQ(debug(Unknown{"x"}), R"(Unknown("x"))");
}

}  // namespace

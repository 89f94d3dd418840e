/*
 * Pins down how strictly the JSON replies of the accessory are decoded into records. Missing
 * fields take their defaults and unknown ones are skipped, but a wrong type, a repeated field or
 * broken JSON refuses the whole reply. A decoder returns either a record or an error text, so the
 * tests compare the record directly or search the text for a record's name.
 */
#include <brovand_bridge/records.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace brovand_bridge::records;

// Comparing the result with a plain record is true only if decoding succeeded and the values
// match, so no separate success check is needed. The last case also allows a newline after the
// object.
TEST(BridgeRecords, EmptyObjectGivesEveryDefault) {
    EXPECT_EQ(decode_pair_response("{}"), PairResponse{});
    EXPECT_EQ(decode_heartbeat_response("{}"), HeartbeatResponse{});
    EXPECT_EQ(decode_health_response("{}"), HealthResponse{});
    EXPECT_EQ(decode_telemetry("{}"), BridgeTelemetry{});
    EXPECT_EQ(decode_telemetry("{\"temperature\":{}}\n"), BridgeTelemetry{});
}

TEST(BridgeRecords, TelemetryReadsNestedRecords) {
    // The unknown "extra" holds nested arrays, objects and a null, all of which must be skipped
    // without losing the fields after it. The whole number 21 is accepted for a float field.
    const auto t = decode_telemetry(R"({"ok":true,"firmware_version":"0.4.2","extra":{"a":[1,{"b":null}]},
        "temperature":{"sensor":"sht","present":true,"status":"ok","external_temperature_c":21,"last_sample_age_ms":5000},
        "accessories":{"temperature_feedback":{"enabled":true}},"pairing":{"paired":true}})");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_TRUE(t->ok);
    EXPECT_EQ(t->firmware_version, "0.4.2");
    EXPECT_EQ(t->temperature.external_temperature_c, 21.0F);
    EXPECT_EQ(t->temperature.last_sample_age_ms, 5000U);
    EXPECT_TRUE(t->accessories.temperature_feedback.enabled);
    EXPECT_TRUE(t->pairing.paired);
}

TEST(BridgeRecords, HeartbeatForms) {
    struct Case {
        const char* body;
        bool decodes;
        HeartbeatResponse value;
    };
    // The value lists ok first, then paired. Names match by exact case, so "Paired" is an unknown
    // field and leaves the default. An array fills the fields in order and may be short, but not
    // long. Malformed JSON fails even inside a skipped field, as in "other".
    const Case cases[] = {
        {R"({"ok":true})", true, {true, false}},
        {R"({"paired":true})", true, {false, true}},
        {R"({"Paired":true})", true, {false, false}},
        {"[true]", true, {true, false}},
        {"[true,true]", true, {true, true}},
        {"[true,true,true]", false, {}},
        {R"({"ok":true,"ok":true})", false, {}},
        {R"({"paired":null})", false, {}},
        {R"({"paired":"true"})", false, {}},
        {R"({"other":[1,2})", false, {}},
        {"{} x", false, {}},
        {"", false, {}},
        {"null", false, {}},
        {"true", false, {}},
        {R"({"ok":tr)", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = decode_heartbeat_response(c.body);
        ASSERT_EQ(r.has_value(), c.decodes);
        // Refused bodies have no value to compare, so the empty record in their rows is never
        // looked at.
        if (r) {
            EXPECT_EQ(*r, c.value);
        }
    }
}

TEST(BridgeRecords, TypeErrorsFailTheWholeDecode) {
    // An age must be written as a plain unsigned integer: 1e3 is refused although it equals 1000.
    // 18446744073709551616 is 2^64, one more than 64 bits can hold, and it is an error rather than
    // a wrapped zero. The largest value that fits is checked after the loop.
    const char* failing[] = {
        R"({"temperature":null})",
        R"({"temperature":{"external_temperature_c":"21"}})",
        R"({"temperature":{"last_sample_age_ms":1.5}})",
        R"({"temperature":{"last_sample_age_ms":-1}})",
        R"({"temperature":{"last_sample_age_ms":1e3}})",
        R"({"temperature":{"last_sample_age_ms":18446744073709551616}})",
        R"({"accessories":{"temperature_feedback":{"enabled":1}}})",
        R"({"bridge_name":5})",
    };
    for (const char* body : failing) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(decode_telemetry(body).has_value());
    }
    const auto max = decode_telemetry(R"({"temperature":{"last_sample_age_ms":18446744073709551615}})");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->temperature.last_sample_age_ms, 18446744073709551615ULL);
    const auto health = decode_health_response(R"({"uptime_s":-1})");
    ASSERT_FALSE(health.has_value());
    const auto named = decode_health_response("5");
    ASSERT_FALSE(named.has_value());
    EXPECT_NE(named.error().find("struct HealthResponse"), std::string::npos) << named.error();
    const auto nested = decode_health_response(R"({"miner":7})");
    ASSERT_FALSE(nested.has_value());
    // The error names the record in which the type was wrong, here the inner one, not the outer
    // HealthResponse.
    EXPECT_NE(nested.error().find("struct HealthMiner"), std::string::npos) << nested.error();
}

TEST(BridgeRecords, ArrayFormFollowsDeclaredOrder) {
    const auto p = decode_pair_response(R"([true,"name","/p"])");
    ASSERT_TRUE(p.has_value());
    // The fourth field was not in the array and stays empty. The extra parentheses keep the macro
    // from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(*p, (PairResponse{true, "name", "/p", ""}));
    EXPECT_FALSE(decode_pair_response(R"([true,"n","p","t",1])").has_value());
}

}  // namespace

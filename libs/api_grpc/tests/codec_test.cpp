/*
 * Pins the codec's wire format byte by byte: encoders are compared with hand-written messages, and
 * decoders are fed such messages, sound and broken. The first test covers what is written and what
 * is left out, the second how requests are read, the third the exact error texts. A key in the
 * byte lists is the field number times 8 plus the wire type, so 0x12 is field 2 holding a
 * length-delimited value.
 */
#include <brovand_api_grpc/codec.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace grpc = brovand_api_grpc;
namespace codec = brovand_api_grpc::codec;

// Takes ints so that values above 0x7f can be listed without a cast at each one. Zero bytes
// survive, because every value is pushed on its own rather than read as a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A successful decode gives "decoded", so a case that should have failed shows as a text mismatch,
// and error() is not asked of a result that has none.
template <class T>
std::string failure(const codec::Decoded<T>& decoded) {
    return decoded ? std::string("decoded") : decoded.error().text();
}

TEST(GrpcCodec, DefaultsStayOutAndPresentMessagesGoIn) {
    // An all-default reply is an empty message: the frame is five zero bytes.
    EXPECT_EQ(codec::frame(codec::encode(grpc::RebootResult{})), bytes({0, 0, 0, 0, 0}));

    grpc::MinerStatus status;
    // Negative zero is left out although its sign bit is set, as it compares equal to 0.0. NaN
    // compares equal to nothing, so it is written: one key byte and eight of payload.
    status.hashrate_ths = -0.0;
    EXPECT_EQ(codec::encode(status), "");
    status.hashrate_ths = std::numeric_limits<double>::quiet_NaN();
    const std::string nan = codec::encode(status);
    ASSERT_EQ(nan.size(), 9U);
    EXPECT_EQ(nan[0], 0x21);  // field 4, 64-bit

    grpc::TunerConstraints constraints;
    EXPECT_EQ(codec::encode(constraints), "");
    // A sub-message goes by presence, not content: all its fields are default, yet its key and a
    // zero length are written. An unset one gives no bytes, as above.
    constraints.frequency_band = grpc::FrequencyBand{};
    EXPECT_EQ(codec::encode(constraints), bytes({0x12, 0x00}));
    constraints.mode = grpc::OperatingModeHint::Home;
    EXPECT_EQ(codec::encode(constraints), bytes({0x12, 0x00, 0x28, 0x02}));

    grpc::SetTunerModeResult result;
    result.acknowledged = true;
    EXPECT_EQ(codec::encode(result), bytes({0x08, 0x01}));
    result.active_mode = grpc::TunerMode{};
    EXPECT_EQ(codec::encode(result), bytes({0x08, 0x01, 0x1a, 0x00}));

    grpc::FanState fans;
    // The all-default fan still takes an element (0x0a 0x00), or the second fan would move to
    // index 0. The second is 9 bytes long, with 3000 as the varint 0xb8 0x17: 56 + 23 * 128.
    fans.fans = {{0, 0, 0, false}, {1, 3000, 40, true}};
    EXPECT_EQ(codec::encode(fans),
              bytes({0x0a, 0x00, 0x0a, 0x09, 0x08, 0x01, 0x10, 0xb8, 0x17, 0x18, 0x28, 0x20, 0x01}));
}

TEST(GrpcCodec, RequestsDecodeByProto3Rules) {
    // manual_pwm twice: the last wins; a varint past 32 bits keeps its low bits.
    auto fan = codec::decode_set_fan_mode_request(bytes({0x10, 40, 0x10, 20}));
    ASSERT_TRUE(fan.has_value());
    EXPECT_EQ(fan->manual_pwm, 20U);
    // The five bytes hold 5 + 2^32 = 4294967301, whose low 32 bits are 5.
    fan = codec::decode_set_fan_mode_request(bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}));
    ASSERT_TRUE(fan.has_value());
    EXPECT_EQ(fan->manual_pwm, 5U);

    // A bool is true for a varint of 2 as well, not just for 1.
    auto locate = codec::decode_locate_request(bytes({0x10, 0x02}));
    ASSERT_TRUE(locate.has_value());
    EXPECT_TRUE(locate->off);

    // Two copies of `mode` merge field by field.
    auto tuner = codec::decode_set_tuner_mode_request(
        bytes({0x0a, 0x0a, 0x0a, 0x06, 'm', 'a', 'n', 'u', 'a', 'l', 0x20, 0x64, 0x0a, 0x03, 0x28, 0xb8, 0x6b}));
    // The first copy sets "manual" and 100, the second carries nothing but field 5 (0xb8 0x6b = 56
    // + 107 * 128 = 13752). Replacing instead of merging would lose the first two.
    ASSERT_TRUE(tuner.has_value());
    ASSERT_TRUE(tuner->mode.has_value());
    EXPECT_EQ(*tuner->mode, (grpc::TunerMode{"manual", 0, 0.0, 100, 13752}));
    tuner = codec::decode_set_tuner_mode_request("");
    ASSERT_TRUE(tuner.has_value());
    EXPECT_FALSE(tuner->mode.has_value());

    auto pools = codec::decode_set_pools_request("");
    ASSERT_TRUE(pools.has_value());
    EXPECT_TRUE(pools->pools.empty());
    // Three elements: url "a", an empty one, and priority 2. The empty one counts, so the priority
    // is found at index 2.
    pools = codec::decode_set_pools_request(bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x02, 0x20, 0x02}));
    ASSERT_TRUE(pools.has_value());
    ASSERT_EQ(pools->pools.size(), 3U);
    EXPECT_EQ(pools->pools[0].url, "a");
    EXPECT_EQ(pools->pools[2].priority, 2U);

    // Empty skips whatever fields it gets, groups included.
    EXPECT_TRUE(codec::decode_empty(bytes({0x08, 0x01, 0x12, 0x01, 'x', 0x1b, 0x08, 0x01, 0x1c, 0x25, 1, 2, 3, 4}))
                    .has_value());
}

TEST(GrpcCodec, DecodeFailuresNameTheMessageAndField) {
    struct Case {
        std::string name;
        std::string data;
        std::string text;
        int which;  // 0 fan, 1 tuner, 2 empty, 3 pools
    };
    const std::string prefix = "failed to decode Protobuf message: ";
    // 101 start-group tags for field 1, none of them closed: the depth limit has to stop the
    // decoder before it notices that the data has run out.
    std::string deep;
    for (int i = 0; i < 101; ++i) deep += bytes({0x0b});
    // Error paths read from the inside out: the inner message's field comes first, then the field
    // that holds it. Two rows differ in where the bytes stop: in {0x0a, 0x01, 0x10, 0x05} the
    // value lies beyond the declared length but inside the buffer, so the length is exceeded; in
    // {0x0a, 0x02, 0x20, 0x80} the buffer itself ends in the middle of a varint.
    const Case cases[] = {
        {"declared field, other wire type", bytes({0x12, 0x01, 0x00}),
         "SetFanModeRequest.manual_pwm: invalid wire type: LengthDelimited (expected Varint)", 0},
        {"inner field of a sub-message", bytes({0x0a, 0x03, 0x12, 0x01, 0x00}),
         "TunerMode.power_target_watts: SetTunerModeRequest.mode: invalid wire type: LengthDelimited (expected "
         "Varint)",
         1},
        {"field number 0", bytes({0x00}), "invalid tag value: 0", 2},
        {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296", 2},
        {"wire type 6", bytes({0x0e}), "invalid wire type value: 6", 2},
        {"varint of eleven bytes", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "invalid varint", 2},
        {"length past the end", bytes({0x0a, 0x05, 'a'}), "SetFanModeRequest.mode: buffer underflow", 0},
        {"double short of eight bytes", bytes({0x0a, 0x03, 0x19, 0x00, 0x00}),
         "TunerMode.hashrate_target_ths: SetTunerModeRequest.mode: buffer underflow", 1},
        {"sub-message past its own length", bytes({0x0a, 0x01, 0x10, 0x05}),
         "SetTunerModeRequest.mode: delimited length exceeded", 1},
        {"groups nested past the limit", deep, "recursion limit reached", 2},
        {"end group outside a group", bytes({0x0c}), "unexpected end group tag", 2},
        {"string not UTF-8", bytes({0x0a, 0x01, 0xff}),
         "SetFanModeRequest.mode: invalid string value: data is not UTF-8 encoded", 0},
        {"pool field", bytes({0x0a, 0x02, 0x20, 0x80}), "Pool.priority: SetPoolsRequest.pools: invalid varint", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in place if `which` matches none of the four decoders, so a mistyped row fails
        // instead of passing unnoticed.
        std::string text = "decoded";
        if (c.which == 0) text = failure(codec::decode_set_fan_mode_request(c.data));
        if (c.which == 1) text = failure(codec::decode_set_tuner_mode_request(c.data));
        if (c.which == 2) text = failure(codec::decode_empty(c.data));
        if (c.which == 3) text = failure(codec::decode_set_pools_request(c.data));
        EXPECT_EQ(text, prefix + c.text);
    }
}

}  // namespace

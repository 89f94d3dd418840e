/*
 * Checks the gRPC reflection answers without a network: each test encodes a request by hand,
 * passes its bytes to answer() and looks into the encoded reply. service() builds the reflection
 * from two embedded descriptor sets, request() writes a query of one field, and member() picks the
 * answering field out of the reply. A lookup that finds nothing is still a successful reply,
 * carrying the error member, while an undecodable or oversized request makes answer() itself fail
 * with a status code. The tests share no state, as each builds its own service.
 */
#include <brovand_api_grpc/codec.hpp>
#include <brovand_api_grpc/descriptors.hpp>
#include <brovand_api_grpc/reflection.hpp>

#include <gtest/gtest.h>

#include <array>

namespace {

namespace grpc = brovand_api_grpc;
namespace codec = brovand_api_grpc::codec;
using codec::FieldSpec;
using codec::WireType;

// Both sets go in, so the reflection service can describe its own file as well as the brova one.
grpc::reflection::ReflectionService service() {
    auto built = grpc::reflection::ReflectionService::build(
        {grpc::descriptors::brova_v1_set(), grpc::descriptors::reflection_v1_set()});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
}

// Encodes a single length-delimited field. Two results joined with + still form one message, since
// protobuf fields simply follow one another; the size test relies on that.
std::string request(std::uint32_t field, std::string_view text) {
    codec::Writer w;
    w.bytes_field(field, text);
    return w.take();
}

// The reply's oneof member: its field number and bytes.
std::pair<std::uint32_t, std::string> member(const std::string& reply) {
    // The callback gets an index into this table, not a field number: index 2 is field 4, because
    // the table has no 3.
    static constexpr std::array<FieldSpec, 6> FIELDS{{{1, WireType::LengthDelimited, "valid_host"},
                                                      {2, WireType::LengthDelimited, "original_request"},
                                                      {4, WireType::LengthDelimited, "file"},
                                                      {5, WireType::LengthDelimited, "ext"},
                                                      {6, WireType::LengthDelimited, "list"},
                                                      {7, WireType::LengthDelimited, "error"}}};
    // Protobuf has no field 0, so a 0 in the result means the reply held no answer.
    std::pair<std::uint32_t, std::string> out{0, {}};
    codec::Reader reader(reply);
    codec::OnField on = [&](std::size_t i, const codec::FieldValue& v, codec::Reader&,
                            int) -> std::expected<void, codec::DecodeError> {
        // Fields 1 and 2 echo the host and the request, so they are passed over. The bytes are
        // copied into the result, which therefore outlives the reader.
        if (FIELDS[i].number > 2) out = {FIELDS[i].number, std::string(v.bytes)};
        return {};
    };
    EXPECT_TRUE(codec::read_fields(reader, "ServerReflectionResponse", FIELDS, on, 100).has_value());
    return out;
}

TEST(GrpcReflection, ListsTheSixServicesInMountOrder) {
    const auto reflection = service();
    EXPECT_EQ(reflection.services(),
              (std::vector<std::string>{"brova.v1.MinerService", "brova.v1.TunerService", "brova.v1.PoolService",
                                        "brova.v1.FanService", "brova.v1.LocateService",
                                        "grpc.reflection.v1.ServerReflection"}));
    // The query is chosen by which field is present; its text is empty here.
    auto reply = reflection.answer(request(7, ""));
    ASSERT_TRUE(reply.has_value());
    auto [field, bytes] = member(*reply);
    EXPECT_EQ(field, 6U);
    EXPECT_NE(bytes.find("brova.v1.LocateService"), std::string::npos);
}

TEST(GrpcReflection, FilesAndSymbolsAnswerTheirFileOrNotFound) {
    const auto reflection = service();
    struct Case {
        std::uint32_t field;
        std::string_view query;
        std::uint32_t member;
        std::string_view in_reply;
    };
    // Fields 3, 4 and 6 ask for a file name, a symbol and a type's extension numbers. Protobuf
    // scopes an enum value beside its enum, not inside it, so brova.v1.MODE_HOME is found and
    // brova.v1.OperatingMode.MODE_HOME is not. A bare package is no symbol, and only a message can
    // have extensions, so the enum is refused as a type.
    const Case cases[] = {
        {3, "brova_v1.proto", 4, "brova_v1.proto"},
        {3, "reflection_v1.proto", 4, "grpc.reflection.v1"},
        {3, "brova.v1.proto", 7, "File not found."},
        {4, "brova.v1.OperatingMode", 4, "brova_v1.proto"},
        {4, "brova.v1.MODE_HOME", 4, "brova_v1.proto"},
        {4, "brova.v1.OperatingMode.MODE_HOME", 7, "Symbol not found."},
        {4, "brova.v1.FanState.home_cap_pwm", 4, "brova_v1.proto"},
        {4, "brova.v1.LocateService.LocateDevice", 4, "brova_v1.proto"},
        {4, "grpc.reflection.v1.ServerReflectionRequest.message_request", 4, "reflection_v1.proto"},
        {4, "brova.v1", 7, "Symbol not found."},
        {6, "brova.v1.TunerMode", 5, "brova.v1.TunerMode"},
        {6, "brova.v1.OperatingMode", 7, "Type not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = reflection.answer(request(c.field, c.query));
        ASSERT_TRUE(reply.has_value());
        auto [field, bytes] = member(*reply);
        EXPECT_EQ(field, c.member);
        EXPECT_NE(bytes.find(c.in_reply), std::string::npos);
    }
}

TEST(GrpcReflection, ServesTheFileBytesExactlyAsEmbedded) {
    const auto reflection = service();
    auto reply = reflection.answer(request(3, "brova_v1.proto"));
    ASSERT_TRUE(reply.has_value());
    auto [field, response] = member(*reply);
    ASSERT_EQ(field, 4U);
    // FileDescriptorResponse{file_descriptor_proto} carries the set's only
    // file entry unchanged: the set is that same field 1 around the file.
    EXPECT_EQ(response, std::string(grpc::descriptors::brova_v1_set()));
}

// The answer echoes the request: an oversized one is refused before it is
// built, so a client that never reads cannot make the daemon hold it twice
// per stream.
TEST(GrpcReflection, ARequestOverEightKilobytesIsRefusedBeforeItsAnswerIsBuilt) {
    const auto reflection = service();
    const std::string symbol = request(4, "brova.v1.MinerService");
    // The 3 is the host field's tag byte plus a two-byte length. The symbol query takes 23 bytes,
    // so the host gets 8192 - 23 - 3 = 8166 characters and the sum lands exactly on the limit,
    // which is still served.
    const std::string at_limit = request(1, std::string(8192 - symbol.size() - 3, 'h')) + symbol;
    ASSERT_EQ(at_limit.size(), 8192U);
    auto served = reflection.answer(at_limit);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_EQ(member(*served).first, 4U);

    // A host this long needs a four-byte length: 1 + 4 + 4190000 + 23 gives the 4190028 bytes
    // named in the message. Code 8 is RESOURCE_EXHAUSTED.
    auto refused = reflection.answer(request(1, std::string(4'190'000, 'h')) + symbol);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, 8);
    EXPECT_EQ(refused.error().message, "reflection request of 4190028 bytes is over the 8192-byte limit");
}

TEST(GrpcReflection, ARequestThatDoesNotDecodeIsInvalidArgument) {
    const auto reflection = service();
    // 0x1a is the tag of field 3 as length-delimited; the length says 5 but two bytes follow. The
    // literal is split because "\x05ab" would read as one long hex escape.
    auto reply = reflection.answer(std::string("\x1a\x05" "ab", 4));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, 3);
    EXPECT_EQ(reply.error().message,
              "failed to decode Protobuf message: ServerReflectionRequest.file_by_filename: buffer underflow");
}

}  // namespace

/*
 * Drives the router without a network: a path goes in, and a Route comes out that is either a
 * finished answer, a unary call or the reflection stream. The tests check the order of the
 * decisions, from service lookup through the gate and the exact method to write control, and then
 * what a unary call does with its messages. The numeric codes are standard gRPC ones: 3 is
 * INVALID_ARGUMENT, 12 UNIMPLEMENTED, 14 UNAVAILABLE and 16 UNAUTHENTICATED.
 */
#include <brovand_api_grpc/codec.hpp>
#include <brovand_api_grpc/descriptors.hpp>
#include <brovand_api_grpc/dispatcher.hpp>

#include <gtest/gtest.h>

namespace {

namespace grpc = brovand_api_grpc;
namespace codec = brovand_api_grpc::codec;
using brovand_common::runtime::Task;

// Its presence in the slot is what opens the write calls. No test here runs a write to its end, so
// the default outcomes are not looked at.
class AcceptingDelegate final : public grpc::GrpcWriteDelegate {
public:
    Task<grpc::GrpcWriteResult> set_pools(grpc::SetPoolsRequest) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> set_fan_mode(grpc::SetFanModeRequest) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> set_tuner_mode(grpc::TunerMode) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> reboot() override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> locate_device(grpc::LocateRequest) override { co_return grpc::GrpcWriteOutcome{}; }
};

// A router with a scripted gate. The gate captures `this`, so a Fixture must stay where it was
// built; a copy or move would leave the gate counting in the old object. `slots` must be declared
// before `router`, whose initializer reads it.
struct Fixture {
    int gate_calls = 0;
    bool refuse = false;
    std::shared_ptr<grpc::InstallSlots> slots = std::make_shared<grpc::InstallSlots>();
    grpc::Router router;

    explicit Fixture(bool write_control = true)
        : router(grpc::brova_dispatchers({slots, "bm1370", false},
                                         [this](const grpc::Metadata&) -> std::optional<grpc::GrpcStatus> {
                                             // Counts before looking at `refuse`, so refused calls
                                             // are counted too. `refuse` is read on each call and
                                             // can be set after the router exists.
                                             ++gate_calls;
                                             if (refuse) return grpc::GrpcStatus{16, "refused"};
                                             return std::nullopt;
                                         }),
                 *grpc::reflection::ReflectionService::build({grpc::descriptors::brova_v1_set(),
                                                              grpc::descriptors::reflection_v1_set()})) {
        // Installed after the router is built, which works because both share the same slots
        // object. With false the slot stays empty and write calls are turned down.
        if (write_control) {
            EXPECT_TRUE(slots->install_write_delegate(std::make_unique<AcceptingDelegate>()));
        }
    }
};

// `count` empty pool elements: two bytes each.
std::string empty_pools(std::size_t count) {
    std::string out;
    // The length is passed explicitly because the literal contains a zero byte, at which a C
    // string would end.
    for (std::size_t i = 0; i < count; ++i) out += std::string("\x0a\x00", 2);
    return out;
}

TEST(GrpcRouting, GateFirstThenTheExactPath) {
    struct Case {
        std::string path;
        bool refuse;
        grpc::Route::Kind kind;
        int code;  // for answers
        int gate_calls;
    };
    using K = grpc::Route::Kind;
    // The refusing rows show the order. An unknown method of a known service asks the gate first
    // and gets 16, not 12; an unknown service gets 12 with the gate not asked at all. Reflection
    // v1 is routed without the gate, and v1alpha is not served. A query string is ignored, the
    // method's case matters, and a method name counts only under its own service.
    const Case cases[] = {
        {"/brova.v1.MinerService/GetStatus", false, K::Unary, 0, 1},
        {"/brova.v1.MinerService/GetStatus?probe=1", false, K::Unary, 0, 1},
        {"/brova.v1.MinerService/getStatus", false, K::Answer, 12, 1},
        {"/brova.v1.MinerService/GetStatus", true, K::Answer, 16, 1},
        {"/brova.v1.MinerService/Nope", true, K::Answer, 16, 1},
        {"/brova.v1.MinerService/", false, K::Answer, 12, 1},
        {"/brova.v2.MinerService/GetStatus", true, K::Answer, 12, 0},
        {"/brova.v1.TunerService/GetStatus", false, K::Answer, 12, 1},
        {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", true, K::Reflection, 0, 0},
        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", true, K::Answer, 12, 0},
        {"/", false, K::Answer, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new Fixture for each row, so the gate count starts at 0.
        Fixture f;
        f.refuse = c.refuse;
        grpc::Route route = f.router.route(c.path, {});
        EXPECT_EQ(route.kind, c.kind);
        if (c.kind == K::Answer) {
            EXPECT_EQ(route.status.code, c.code);
            if (c.code == 12) {
                EXPECT_EQ(route.status.message, "");
            }
        }
        EXPECT_EQ(f.gate_calls, c.gate_calls);
    }
}

TEST(GrpcRouting, AUnaryCallKeepsTheFirstMessageAndDecodesTheRest) {
    Fixture f;
    // Routes again for each use, since a call object collects the messages of one request. The
    // call is moved out of the temporary Route.
    auto call = [&] { return std::move(f.router.route("/brova.v1.TunerService/GetConstraints", {}).call); };

    auto none = call();
    // run() returns a variant; std::get throws if it doesn't hold a CallResult, which would fail
    // the test.
    auto missing = std::get<grpc::CallResult>(none->run());
    EXPECT_EQ(missing.error(), (grpc::GrpcStatus{3, "Missing request message."}));

    auto two = call();
    // An empty message is a complete request here, so the reply succeeds, whereas no message at
    // all was refused above.
    EXPECT_FALSE(two->on_message("").has_value());
    EXPECT_FALSE(two->on_message(std::string("\x08\x01", 2)).has_value());
    auto reply = std::get<grpc::CallResult>(two->run());
    ASSERT_TRUE(reply.has_value());
    // The model name given to the router in Fixture. Protobuf stores strings as plain bytes, so it
    // can be searched for without decoding the reply.
    EXPECT_NE(reply->find("bm1370"), std::string::npos);

    auto bad_second = std::move(f.router.route("/brova.v1.FanService/SetFanMode", {}).call);
    EXPECT_FALSE(bad_second->on_message(std::string("\x10\x28", 2)).has_value());
    // The first message was valid (manual_pwm 40), yet the call still fails: a later message is
    // not used, but it must decode. 0x12 is field 2 with a length-delimited value where a varint
    // belongs.
    auto failed = bad_second->on_message(std::string("\x12\x00", 2));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code, 3);  // INVALID_ARGUMENT: the client's bytes, not the server
    EXPECT_EQ(failed->message,
              "failed to decode Protobuf message: SetFanModeRequest.manual_pwm: invalid wire type: LengthDelimited "
              "(expected Varint)");
}

// A write call without write control is refused at routing, before a byte
// of its request is read; with it, a pool list longer than a configuration
// holds is refused while decoding, however long the message.
TEST(GrpcRouting, WriteCallsCheckAuthorityBeforeDecodingAndBoundPoolLists) {
    // No delegate is installed and the gate lets everything through, so the refusals below come
    // from the missing write control alone.
    Fixture closed(false);
    for (std::string_view path : {grpc::paths::SET_POOLS, grpc::paths::SET_FAN_MODE, grpc::paths::REBOOT,
                                  grpc::paths::SET_TUNER_MODE, grpc::paths::LOCATE_DEVICE}) {
        SCOPED_TRACE(path);
        grpc::Route route = closed.router.route(path, {});
        EXPECT_EQ(route.kind, grpc::Route::Kind::Answer);
        EXPECT_EQ(route.status, (grpc::GrpcStatus{14,
                                                  "gRPC writes unavailable: no write control in this run "
                                                  "(BROVA_GRPC_WRITE_CONTROL is off, or the mode has no live state "
                                                  "to act on)"}));
        // Without a call object there is nothing to hand the request's bytes to.
        EXPECT_EQ(route.call, nullptr);
    }
    // Reads don't depend on the delegate.
    EXPECT_EQ(closed.router.route(grpc::paths::GET_POOLS, {}).kind, grpc::Route::Kind::Unary);

    Fixture open;
    const std::string too_many = "failed to decode Protobuf message: SetPoolsRequest.pools: more than 3 pools; a "
                                 "configuration holds at most 3";
    struct Case {
        const char* name;
        std::string message;
        std::optional<grpc::GrpcStatus> status;
    };
    // Three and four pools mark the limit from both sides. The last row is 2 * 1024 * 1024
    // elements of two bytes, 4 MiB in all, and must give the same status as four pools.
    const Case cases[] = {
        {"three pools", empty_pools(3), std::nullopt},
        {"four pools", empty_pools(4), grpc::GrpcStatus{3, too_many}},
        {"4 MiB of pools", empty_pools(2 * 1024 * 1024), grpc::GrpcStatus{3, too_many}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = std::move(open.router.route(grpc::paths::SET_POOLS, {}).call);
        ASSERT_NE(call, nullptr);
        // on_message gives nullopt for an accepted message, so the optionals are compared
        // directly.
        EXPECT_EQ(call->on_message(c.message), c.status);
    }
}

}  // namespace

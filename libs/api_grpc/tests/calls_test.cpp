/*
 * Checks the functions behind the gRPC calls directly, with no server or connection between. Each
 * test fills an InstallSlots, calls one function and compares its reply or status. The read calls
 * take their data from a watch channel whose receiver the slots hold, so a test publishes on the
 * sender and then reads. The write calls are coroutines that end in a delegate: run() drives them
 * to their end, and a scripted delegate records what reached it and returns the result set
 * beforehand.
 */
#include <brovand_api_grpc/calls.hpp>

#include <brovand_common/sim/run_until.hpp>

#include <gtest/gtest.h>

namespace {

namespace grpc = brovand_api_grpc;
namespace calls = brovand_api_grpc::calls;
namespace watch = brovand_common::sync::watch;
using brovand_common::runtime::Task;

// The family is trimmed and lower-cased, then matched whole: " BM1370\n" finds bm1370, while
// "bm13700" does not match by its prefix and gets the bm1362 row, as does an empty name.
TEST(GrpcConstraints, TableFamiliesAndTheFallback) {
    struct Case {
        std::string family;
        std::string chip;
        grpc::FrequencyBand band;
        bool voltage;
        std::string source;
    };
    const std::string table = "silicon-profiles:freq-band-only-voltage-envelope-not-validated";
    // The last row starts with a no-break space in UTF-8 (c2 a0), which is trimmed like plain
    // white space. Its literal is split in two because a hex escape takes every hex digit after
    // it, and the b of bm1366 is one.
    const Case cases[] = {
        {"bm1387", "bm1387", {250, 750, 50}, false, table},
        {"bm1397", "bm1397", {575, 765, 5}, false, table},
        {"bm1398", "bm1398", {580, 730, 5}, false, table},
        {"bm1366", "bm1366", {540, 685, 5}, false, table},
        {"bm1368", "bm1368", {480, 590, 5}, false, table},
        {" BM1370\n", "bm1370", {480, 585, 5}, false, table},
        {"BM1362", "bm1362", {145, 645, 25}, true, "silicon-profiles"},
        {"", "bm1362", {145, 645, 25}, true, "silicon-profiles"},
        {"bm13700", "bm1362", {145, 645, 25}, true, "silicon-profiles"},
        {"\xc2\xa0" "bm1366", "bm1366", {540, 685, 5}, false, table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const grpc::TunerConstraints reply = calls::get_constraints(c.family, false);
        EXPECT_EQ(reply.chip_family, c.chip);
        EXPECT_EQ(reply.frequency_band, c.band);
        EXPECT_EQ(reply.voltage_envelope.has_value(), c.voltage);
        if (c.voltage) {
            EXPECT_EQ(reply.voltage_envelope, (grpc::VoltageEnvelope{11880, 14500}));
        }
        EXPECT_EQ(reply.source, c.source);
        EXPECT_EQ(reply.fan_envelope, (grpc::FanEnvelope{0, 100}));
        EXPECT_EQ(reply.mode, grpc::OperatingModeHint::Standard);
    }
    // The home flag lowers the fan ceiling from 100 to 30 and changes the mode hint; the loop
    // above covers the same chip with the flag off.
    const grpc::TunerConstraints home = calls::get_constraints("bm1398", true);
    EXPECT_EQ(home.fan_envelope, (grpc::FanEnvelope{0, 30}));
    EXPECT_EQ(home.mode, grpc::OperatingModeHint::Home);
}

// Two states come before the first answer: no receiver installed, and a receiver whose channel
// still holds nullopt. Both must give UNAVAILABLE rather than a reply with default values.
TEST(GrpcReadCalls, AnswerFromOneWholeSnapshot) {
    grpc::InstallSlots slots;
    EXPECT_EQ(calls::get_status(slots).error().code, calls::UNAVAILABLE);
    auto [tx, rx] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    slots.install_read_snapshot(rx);
    EXPECT_EQ(calls::get_fan_state(slots).error(),
              (grpc::GrpcStatus{calls::UNAVAILABLE, std::string(calls::SNAPSHOT_UNAVAILABLE)}));

    grpc::GrpcReadSnapshot snapshot;
    snapshot.status.mining_state = "mining";
    snapshot.pools = {{"stratum+tcp://a:1", "w", 0},
                      {"stratum+tcp://b:1", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq.rig1", 1}};
    snapshot.fan_state.control_mode = "auto";
    snapshot.fan_state.home_cap_pwm = 30;
    tx.send_replace(snapshot);
    EXPECT_EQ(calls::get_status(slots)->mining_state, "mining");
    const auto pools = calls::get_pools(slots);
    ASSERT_EQ(pools->pools.size(), 2U);
    EXPECT_EQ(pools->pools[1].url, "stratum+tcp://b:1");
    EXPECT_EQ(pools->pools[1].priority, 1U);
    // A payout worker is shortened, as the REST pool routes show it.
    EXPECT_EQ(pools->pools[0].worker, "w");
    // The first six characters, an ellipsis (U+2026) and rig1 remain, so the full payout address
    // never reaches a reader.
    EXPECT_EQ(pools->pools[1].worker, "bc1qar\u2026rig1");
    EXPECT_TRUE(pools->pools[1].password.empty());
    const auto fans = calls::get_fan_state(slots);
    EXPECT_TRUE(fans->fans.empty());
    EXPECT_EQ(fans->home_cap_pwm, 30U);

    // The second snapshot replaces the first as a whole: the emptied pool list must come back
    // empty, with nothing left over from the earlier two pools.
    snapshot.status.mining_state = "idle";
    snapshot.pools.clear();
    tx.send_replace(snapshot);
    EXPECT_EQ(calls::get_status(slots)->mining_state, "idle");
    EXPECT_TRUE(calls::get_pools(slots)->pools.empty());
}

// Records the arguments; answers what the test scripted.
class ScriptedDelegate final : public grpc::GrpcWriteDelegate {
public:
    // Returned by all five methods and kept between calls, so a test that wants another answer
    // must set it again before its next call.
    grpc::GrpcWriteResult result = grpc::GrpcWriteOutcome{};
    std::vector<grpc::SetFanModeRequest> fan_requests;
    std::vector<grpc::TunerMode> tuner_requests;
    std::vector<grpc::SetPoolsRequest> pool_requests;
    // Published between the request and the outcome.
    std::optional<grpc::ReadSnapshotSender> publish_during;

    Task<grpc::GrpcWriteResult> set_pools(grpc::SetPoolsRequest request) override {
        pool_requests.push_back(std::move(request));
        co_return result;
    }
    Task<grpc::GrpcWriteResult> set_fan_mode(grpc::SetFanModeRequest request) override {
        fan_requests.push_back(request);
        co_return result;
    }
    Task<grpc::GrpcWriteResult> set_tuner_mode(grpc::TunerMode request) override {
        tuner_requests.push_back(request);
        // The snapshot goes out before the co_return, so a caller that reads the channel after
        // awaiting this method finds "heater" there.
        if (publish_during) {
            grpc::GrpcReadSnapshot later;
            later.tuner_mode.mode = "heater";
            publish_during->send_replace(later);
        }
        co_return result;
    }
    Task<grpc::GrpcWriteResult> reboot() override { co_return result; }
    Task<grpc::GrpcWriteResult> locate_device(grpc::LocateRequest) override { co_return result; }
};

// Both wrappers around the task's value must be filled. A gRPC error status is no failure here: it
// lies inside T and goes back to the test, which can look at its error().
template <class T>
T run(Task<T> task) {
    boost::asio::io_context io;
    auto ended = brovand_common::sim::run_until(io, std::move(task));
    EXPECT_TRUE(ended.has_value() && ended->has_value());
    return std::move(**ended);
}

struct WriteFixture {
    std::shared_ptr<grpc::InstallSlots> slots = std::make_shared<grpc::InstallSlots>();
    ScriptedDelegate* delegate = nullptr;

    // The raw pointer is taken before the move, which leaves owned null. The slots own the
    // delegate from then on, so the pointer may be used only while they hold it.
    WriteFixture() {
        auto owned = std::make_unique<ScriptedDelegate>();
        delegate = owned.get();
        EXPECT_TRUE(slots->install_write_delegate(std::move(owned)));
    }
};

TEST(GrpcWriteCalls, WithoutADelegateEachCallIsUnavailable) {
    auto slots = std::make_shared<grpc::InstallSlots>();
    const grpc::GrpcStatus expected{calls::UNAVAILABLE, std::string(calls::NO_DELEGATE)};
    EXPECT_EQ(run(calls::reboot(slots)).error(), expected);
    EXPECT_EQ(run(calls::set_tuner_mode(slots, {})).error(), expected);
    EXPECT_EQ(run(calls::set_pools(slots, {})).error(), expected);
    EXPECT_EQ(run(calls::set_fan_mode(slots, {"manual", 50}, false)).error(), expected);
    EXPECT_EQ(run(calls::locate_device(slots, {10, false})).error(), expected);
}

// In home mode the delegate gets the smaller of the request and 30: 80 becomes 30, 30 and 29 stay.
// Outside it even 150 is passed on unchanged.
TEST(GrpcWriteCalls, TheHomeModeFanCap) {
    struct Case {
        std::uint32_t requested;
        bool home;
        std::uint32_t passed;
    };
    for (const Case& c : {Case{80, true, 30}, Case{30, true, 30}, Case{29, true, 29}, Case{150, false, 150}}) {
        SCOPED_TRACE(c.requested);
        // A new fixture for each case keeps the recorded requests at exactly one.
        WriteFixture f;
        f.delegate->result = grpc::GrpcWriteOutcome{true, "ok", std::nullopt, std::nullopt};
        const auto reply = run(calls::set_fan_mode(f.slots, {"manual", c.requested}, c.home));
        ASSERT_EQ(f.delegate->fan_requests.size(), 1U);
        EXPECT_EQ(f.delegate->fan_requests[0].manual_pwm, c.passed);
        EXPECT_EQ(reply->applied_pwm, 0U);  // the outcome gave none
    }
}

// A refusal in the outcome is still a normal reply carrying false and its text; only an unexpected
// status becomes the call's error, with code and message unchanged.
TEST(GrpcWriteCalls, RepliesFromTheOutcomeOrTheDelegatesStatus) {
    WriteFixture f;
    f.delegate->result = grpc::GrpcWriteOutcome{false, "no LED", std::nullopt, std::nullopt};
    EXPECT_EQ(*run(calls::locate_device(f.slots, {5, true})), (grpc::LocateResult{false, "no LED", ""}));
    f.delegate->result = std::unexpected(grpc::GrpcStatus{3, "bad pools"});
    EXPECT_EQ(run(calls::set_pools(f.slots, {})).error(), (grpc::GrpcStatus{3, "bad pools"}));
    // The empty pool list did reach the delegate, so the error above is the delegate's own and not
    // an earlier check's.
    ASSERT_EQ(f.delegate->pool_requests.size(), 1U);
    EXPECT_TRUE(f.delegate->pool_requests[0].pools.empty());
    f.delegate->result = grpc::GrpcWriteOutcome{true, "restarting", std::nullopt, std::nullopt};
    EXPECT_EQ(*run(calls::reboot(f.slots)), (grpc::RebootResult{true, "restarting"}));
}

TEST(GrpcWriteCalls, SetTunerModeAnswersTheModeInForce) {
    WriteFixture f;
    f.delegate->result = grpc::GrpcWriteOutcome{false, "unrecognized tuner mode ''", std::nullopt, std::nullopt};
    // No snapshot: the mode it sent, an empty one when the request had none.
    auto reply = run(calls::set_tuner_mode(f.slots, {}));
    // The delegate keeps every request of this test: at(0) is this call, at(1) the later one.
    EXPECT_EQ(f.delegate->tuner_requests.at(0), grpc::TunerMode{});
    EXPECT_EQ(reply->active_mode, grpc::TunerMode{});
    EXPECT_FALSE(reply->acknowledged);

    // A snapshot published while the delegate worked: the one read after.
    auto [tx, rx] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    f.slots->install_read_snapshot(rx);
    // The sender moves into the delegate while the channel still holds nullopt, so the only
    // snapshot the call can find is the one published during its own run.
    f.delegate->publish_during.emplace(std::move(tx));
    grpc::SetTunerModeRequest request;
    request.mode = grpc::TunerMode{"efficiency", 0, 0.0, 0, 0};
    reply = run(calls::set_tuner_mode(f.slots, request));
    EXPECT_EQ(f.delegate->tuner_requests.at(1).mode, "efficiency");
    // "efficiency" was sent but "heater" is answered: the published snapshot wins over the
    // request, even though the scripted outcome is still the refusal set at the start.
    EXPECT_EQ(reply->active_mode->mode, "heater");
}

}  // namespace

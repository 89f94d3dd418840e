/*
 * Exercises the slots through which a running mode hands its read snapshots and its write delegate
 * to the gRPC side. A snapshot travels from a watch channel's sender through the installed
 * receiver to read_snapshot, which gives nothing until a value is published. The two slots differ
 * in how they treat a later install: the read slot takes a new receiver once the old publisher has
 * ended, while the write slot keeps its first delegate. Channel closure and a count of live
 * delegates show whether a refused object was really let go.
 */
#include <brovand_api_grpc/control.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace grpc = brovand_api_grpc;
namespace watch = brovand_common::sync::watch;
using brovand_common::runtime::Task;

// Counts its live instances so a test sees a refused delegate released.
class CountingDelegate final : public grpc::GrpcWriteDelegate {
public:
    // Holds a reference to the counter, so the counter must outlive the delegate. The tests
    // declare it before the slots, which are therefore destroyed first, together with the delegate
    // they own.
    explicit CountingDelegate(std::atomic<int>& live, int id) : m_live(live), m_id(id) { ++m_live; }
    ~CountingDelegate() override { --m_live; }
    int id() const { return m_id; }

    // The tests here don't call the write operations; they are defined so that the class can be
    // instantiated.
    Task<grpc::GrpcWriteResult> set_pools(grpc::SetPoolsRequest) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> set_fan_mode(grpc::SetFanModeRequest) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> set_tuner_mode(grpc::TunerMode) override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> reboot() override { co_return grpc::GrpcWriteOutcome{}; }
    Task<grpc::GrpcWriteResult> locate_device(grpc::LocateRequest) override { co_return grpc::GrpcWriteOutcome{}; }

private:
    std::atomic<int>& m_live;
    int m_id;
};

// Equal arguments give equal snapshots, so a test can build the expected value afresh instead of
// keeping the one it sent.
grpc::GrpcReadSnapshot snapshot(std::string state, double ths) {
    grpc::GrpcReadSnapshot s;
    s.status.mining_state = std::move(state);
    s.status.hashrate_ths = ths;
    s.tuner_mode.mode = "performance";
    s.pools.push_back({"stratum+tcp://pool:3333", "w1", 0});
    s.fan_state.fans.push_back({0, 3000, 30, false});
    return s;
}

TEST(GrpcInstallSlots, ReadSnapshotIsAbsentUntilInstalledAndPublished) {
    grpc::InstallSlots slots;
    EXPECT_FALSE(grpc::read_snapshot(slots).has_value());

    auto [tx, rx] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    grpc::install_read_snapshot(slots, rx);
    // Still absent, now for another reason: a receiver is installed, but its channel holds
    // nullopt.
    EXPECT_FALSE(grpc::read_snapshot(slots).has_value());

    tx.send_replace(snapshot("mining", 95.0));
    const auto first = grpc::read_snapshot(slots);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, snapshot("mining", 95.0));
    // Reading doesn't consume the value: a second read with no send in between gives the same
    // snapshot.
    EXPECT_EQ(grpc::read_snapshot(slots), first);

    tx.send_replace(snapshot("idle", 0.0));
    EXPECT_EQ(grpc::read_snapshot(slots), snapshot("idle", 0.0));
    // The copy the caller holds is its own.
    EXPECT_EQ(first->status.mining_state, "mining");
}

TEST(GrpcInstallSlots, SecondReadInstallKeepsTheFirstAndReleasesTheSecond) {
    grpc::InstallSlots slots;
    auto [tx1, rx1] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    auto [tx2, rx2] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    // Both receivers are moved in, so the test keeps none, and is_closed() on a sender tells
    // whether the slot kept that channel's receiver.
    grpc::install_read_snapshot(slots, std::move(rx1));
    grpc::install_read_snapshot(slots, std::move(rx2));

    tx2.send_replace(snapshot("second", 1.0));
    // The first publisher is alive but has sent nothing. That is enough to hold the slot: the
    // second one's snapshot must not show through.
    EXPECT_FALSE(grpc::read_snapshot(slots).has_value());
    // The second channel has no receiver left, so its publisher would end.
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx1.is_closed());
    tx1.send_replace(snapshot("first", 2.0));
    EXPECT_EQ(grpc::read_snapshot(slots)->status.mining_state, "first");
}

// A run that ended (a failed mode, the unit management-only after it) shows
// nothing of its last figures, and the publisher started after it fills the
// slot.
TEST(GrpcInstallSlots, ReadSlotWhosePublisherEndedServesNothingAndTakesTheNext) {
    grpc::InstallSlots slots;
    auto [tx1, rx1] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    grpc::install_read_snapshot(slots, std::move(rx1));
    tx1.send_replace(snapshot("mining", 95.0));
    EXPECT_TRUE(slots.read_publisher_live());
    { auto gone = std::move(tx1); }
    EXPECT_FALSE(slots.read_publisher_live());
    // The 95.0 sent earlier was not withdrawn by anyone; the end of its publisher alone hides it.
    EXPECT_FALSE(grpc::read_snapshot(slots).has_value());

    auto [tx2, rx2] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
    grpc::install_read_snapshot(slots, std::move(rx2));
    // An open channel shows that the slot kept this receiver, unlike the second install in the
    // test above, where the first publisher was still alive.
    EXPECT_FALSE(tx2.is_closed());
    tx2.send_replace(snapshot("stopped", 0.0));
    EXPECT_EQ(grpc::read_snapshot(slots)->status.mining_state, "stopped");
    EXPECT_TRUE(slots.read_publisher_live());
}

TEST(GrpcInstallSlots, WriteDelegateInstallsOnceAndReleasesLaterOnes) {
    std::atomic<int> live{0};
    grpc::InstallSlots slots;
    EXPECT_EQ(slots.write_delegate(), nullptr);
    EXPECT_TRUE(grpc::install_write_delegate(slots, std::make_unique<CountingDelegate>(live, 1)));
    EXPECT_FALSE(grpc::install_write_delegate(slots, std::make_unique<CountingDelegate>(live, 2)));
    EXPECT_FALSE(grpc::install_write_delegate(slots, std::make_unique<CountingDelegate>(live, 3)));
    // Both refused delegates are already destroyed, so a refusal doesn't hand the object back or
    // park it.
    EXPECT_EQ(live.load(), 1);
    // The count alone would also be 1 if a later delegate had replaced the first; the id rules
    // that out. The slots remain the owner of the pointer.
    auto* installed = dynamic_cast<CountingDelegate*>(slots.write_delegate());
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->id(), 1);
}

TEST(GrpcInstallSlots, RacingInstallersExactlyOneWins) {
    std::atomic<int> live{0};
    grpc::InstallSlots slots;
    std::atomic<int> wins{0};
    {
        // The jthreads join when the vector is destroyed at the end of this block, so the counts
        // below are read after all eight installers have finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            // `i` is captured by value because the loop changes it while the threads run; the
            // other captures outlive the block.
            threads.emplace_back([&, i] {
                if (grpc::install_write_delegate(slots, std::make_unique<CountingDelegate>(live, i))) ++wins;
            });
        }
    }
    EXPECT_EQ(wins.load(), 1);
    // Seven losing delegates were released and the winner is still held.
    EXPECT_EQ(live.load(), 1);
    EXPECT_NE(slots.write_delegate(), nullptr);
}

}  // namespace

#include <brovand_hal/watchdog.hpp>

#include <cerrno>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>

namespace brovand_hal::watchdog {
namespace {

using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

constexpr std::string_view OPENED = "Watchdog opened — countdown started";
constexpr std::string_view DISABLED = "Watchdog disabled via magic close";
constexpr std::string_view DROPPED = "Watchdog dropped WITHOUT magic close — system will reboot if not reopened";

struct WatchdogFixture : ::testing::Test {
    std::shared_ptr<sim::FakeWatchdog> node = sim::FakeWatchdog::create();
    HwEnv env = [this] {
        HwEnv e;
        e.watchdogs = node;
        return e;
    }();
    CaptureSubscriber logs;
};

using SimWatchdog = WatchdogFixture;

TEST_F(SimWatchdog, OpensTheNodeThroughTheSeamAndKicksOneZeroBytePerCall) {
    auto dog = Watchdog::open(env);
    ASSERT_TRUE(dog) << dog.error().to_string();
    EXPECT_EQ(node->opened_paths(), std::vector<std::string>{"/dev/watchdog"});
    EXPECT_TRUE(node->is_open());
    ASSERT_EQ(logs.with_message(OPENED).size(), 1u);
    EXPECT_EQ(logs.with_message(OPENED)[0].level, Level::Info);
    EXPECT_EQ(logs.with_message(OPENED)[0].target, "brovand_hal::watchdog");

    ASSERT_TRUE(dog->kick());
    ASSERT_TRUE(dog->kick());
    EXPECT_EQ(node->bytes_written(), (std::vector<std::uint8_t>{0x00, 0x00}));
    ASSERT_TRUE(std::move(*dog).disable());
}

TEST_F(SimWatchdog, MissingNodeFailsWithDeviceOpenAndLogsNothing) {
    node->fail_open(ENOENT);
    auto dog = Watchdog::open(env);
    ASSERT_FALSE(dog);
    EXPECT_EQ(dog.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(dog.error().to_string(), "failed to open device /dev/watchdog: No such file or directory (os error 2)");
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(SimWatchdog, TimeoutLogsWhatTheDriverAppliedAndARefusalKeepsTheHandleUsable) {
    node->apply_timeout([](int requested) { return requested + 2; });
    auto dog = Watchdog::open(env);
    ASSERT_TRUE(dog);
    ASSERT_TRUE(dog->set_timeout(30));
    const auto set = logs.with_message("Watchdog timeout set to 32s");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].field("requested"), "30");
    EXPECT_EQ(set[0].field("actual"), "32");
    EXPECT_EQ(node->timeout(), 32);

    node->reject_timeout(EINVAL);
    const auto refused = dog->set_timeout(7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HalError::Kind::Watchdog);
    EXPECT_EQ(refused.error().to_string(),
              "watchdog error: WDIOC_SETTIMEOUT(7) ioctl failed: Invalid argument (os error 22)");
    EXPECT_EQ(node->timeout(), 32);
    EXPECT_TRUE(node->is_open());
    EXPECT_TRUE(dog->kick());
    EXPECT_EQ(node->bytes_written(), std::vector<std::uint8_t>{0x00});
    ASSERT_TRUE(std::move(*dog).disable());
}

TEST_F(SimWatchdog, FailedKickIsReturnedAndTheHandleStaysUsable) {
    auto dog = Watchdog::open(env);
    ASSERT_TRUE(dog);
    node->fail_writes(EIO);
    const auto kicked = dog->kick();
    ASSERT_FALSE(kicked);
    EXPECT_EQ(kicked.error().to_string(), "watchdog error: kick failed: Input/output error (os error 5)");
    node->fail_writes(0);
    EXPECT_TRUE(dog->kick());
    ASSERT_TRUE(std::move(*dog).disable());
}

// Disarming consumes the handle: one "V", the node closed, no drop warning.
TEST_F(SimWatchdog, DisableWritesTheMagicCloseAndClosesWithoutTheDropWarning) {
    {
        auto dog = Watchdog::open(env);
        ASSERT_TRUE(dog);
        const auto disabled = std::move(*dog).disable();
        ASSERT_TRUE(disabled);
        EXPECT_FALSE(node->is_open());
        EXPECT_EQ(node->closes(), 1);
    }
    EXPECT_EQ(node->bytes_written(), std::vector<std::uint8_t>{'V'});
    EXPECT_EQ(logs.with_message(DISABLED).size(), 1u);
    EXPECT_FALSE(logs.contains(DROPPED));
    EXPECT_EQ(node->closes(), 1);
}

TEST_F(SimWatchdog, ReleaseWithoutDisableWarnsOnceAndWritesNothing) {
    {
        auto dog = Watchdog::open(env);
        ASSERT_TRUE(dog);
        // A moved-from handle owns nothing and stays silent.
        Watchdog owner = std::move(*dog);
    }
    EXPECT_TRUE(node->bytes_written().empty());
    EXPECT_FALSE(node->is_open());
    const auto dropped = logs.with_message(DROPPED);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, Level::Warn);
}

TEST_F(SimWatchdog, FailedMagicCloseReturnsTheErrorClosesAndStillWarns) {
    {
        auto dog = Watchdog::open(env);
        ASSERT_TRUE(dog);
        node->fail_writes(EIO);
        const auto disabled = std::move(*dog).disable();
        ASSERT_FALSE(disabled);
        EXPECT_EQ(disabled.error().to_string(), "watchdog error: magic close failed: Input/output error (os error 5)");
        EXPECT_FALSE(node->is_open());
    }
    EXPECT_FALSE(logs.contains(DISABLED));
    EXPECT_EQ(logs.with_message(DROPPED).size(), 1u);
    EXPECT_EQ(node->closes(), 1);
}

TEST(SimWatchdogHost, HostOpenerResolvesTheNodeUnderTheRoot) {
    TempRoot root;
    root.write("/dev/watchdog", "");
    CaptureSubscriber logs;
    auto opener = host_watchdogs(root.root());
    auto dog = Watchdog::open(*opener);
    ASSERT_TRUE(dog) << dog.error().to_string();
    ASSERT_TRUE(dog->kick());
    ASSERT_TRUE(std::move(*dog).disable());
    EXPECT_EQ(root.read("/dev/watchdog"), std::string("\0V", 2));
}

}  // namespace
}  // namespace brovand_hal::watchdog

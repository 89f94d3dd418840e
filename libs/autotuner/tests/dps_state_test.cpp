/*
 * Saves a power governor's state below a temporary root and checks the exact text, the case
 * without a path and two failures. The content goes to a `.tmp` neighbour first, which takes the
 * target's place only after its flush, so a failure leaves the target as it was. File hooks count
 * the writes or make a flush fail, and the log capture shows that saving reports nothing.
 */
#include <brovand_autotuner/config/dps_state.hpp>

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/toml.hpp>

namespace brovand_autotuner::config {
namespace {

using brovand_common::sim::TempRoot;

// Counts writes (a test can tell none was made) and fails the flush of one path.
struct Recorder : brovand_common::fs::FsHooks {
    int writes = 0;
    // The path whose flush answers EIO. It has to name the temporary file, since that is the file
    // being flushed before the target is touched.
    std::string fail_fsync;
    int before_write(std::string_view, std::string_view) override {
        ++writes;
        return 0;
    }
    int before_fsync(std::string_view path) override { return path == fail_fsync ? EIO : 0; }
};

class DpsStateTest : public ::testing::Test {
protected:
    // Declared ahead of the clock that is built on it, and so destroyed after it.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    TempRoot temp;
    brovand_common::sim::CaptureSubscriber capture;
};

TEST_F(DpsStateTest, WritesTheFiveKeysIntoAMissingDirectory) {
    DpsGovernor g{"/data/brova/dps/state.toml", DpsState::Shutdown, 943, 120};
    save_dps_state(temp.root(), &clock, g);
    // The time stamp comes from the test clock handed in, which is what makes a comparison of the
    // whole text possible.
    EXPECT_EQ(temp.read("/data/brova/dps/state.toml"),
              "version = 1\nsaved_at_unix_s = 1767225600\nstate = \"shutdown\"\n"
              "scaled_power_target_watts = 943\nshutdown_elapsed_secs = 120\n");
    EXPECT_FALSE(temp.exists("/data/brova/dps/state.toml.tmp"));
    auto doc = brovand_common::toml::parse(temp.read("/data/brova/dps/state.toml"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->entries.size(), 5u);
    EXPECT_TRUE(capture.events().empty());

    const std::pair<DpsState, std::string_view> texts[] = {{DpsState::Normal, "normal"},
                                                           {DpsState::ScalingDown, "scaling_down"},
                                                           {DpsState::Shutdown, "shutdown"},
                                                           {DpsState::ScalingUp, "scaling_up"}};
    for (const auto& [state, text] : texts) EXPECT_EQ(dps_state_text(state), text);
}

TEST_F(DpsStateTest, NoPathTouchesNothing) {
    // Shared with the root, so the test can still read the counter after the save.
    auto rec = std::make_shared<Recorder>();
    save_dps_state(temp.root().with_hooks(rec), &clock, DpsGovernor{});
    EXPECT_EQ(rec->writes, 0);
}

TEST_F(DpsStateTest, FailuresAreSilentAndKeepTheOldFile) {
    temp.write("/data/dps.toml", "old");
    DpsGovernor g{"/data/dps.toml", DpsState::ScalingDown, 1500, 0};

    auto rec = std::make_shared<Recorder>();
    rec->fail_fsync = "/data/dps.toml.tmp";
    save_dps_state(temp.root().with_hooks(rec), &clock, g);
    EXPECT_EQ(temp.read("/data/dps.toml"), "old");

    // A directory with an entry in it cannot be replaced by a file. This failure comes after the
    // write and the flush, which is why the temporary file is still there afterwards and the
    // directory keeps its content.
    temp.mkdir("/data/busy.toml/x");
    g.state_path = "/data/busy.toml";
    save_dps_state(temp.root(), &clock, g);
    EXPECT_TRUE(temp.exists("/data/busy.toml/x"));
    EXPECT_TRUE(temp.exists("/data/busy.toml.tmp"));
    EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace brovand_autotuner::config

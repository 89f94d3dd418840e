/*
 * Exercises the NAND backup that precedes a restore to stock, from its text checks up to whole
 * runs. The volume table parser and the handling of partial directories are tested directly. The
 * fixture then runs backup_nand against a fake runner whose dd writes chosen bytes, so a test
 * steers the gates through the image, the free space and the scripted ubinfo answers. A run passes
 * the space check before any command, then dumps and checks images in a ".partial" directory, and
 * yields the path of the finished backup.
 */
#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;
using brovand_common::sim::FakeCommandRunner;

TEST(RestoreLebMirror, VolumeTableAgainstTheLayout) {
    const std::vector<rts::UbiVolume> layout = {{"kernel", 25}, {"rootfs", 166}, {"rootfs_data", 525}};
    // Builds one volume entry in the form ubinfo prints. The size is text, so that a row can also
    // pass a signed or malformed count.
    auto block = [](std::string name, std::string size) {
        return "Volume ID:   0 (on ubi0)\nName:        " + name + "\nSize:        " + size + " LEBs (1 bytes)\n";
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<bool> expected;  // none: the no-volume error
    };
    // An error means that no entry could be read, while false means entries were read but do not
    // match. "+25" is a valid count, "25x" is not and leaves the kernel without one, which is a
    // mismatch and no error. Extra volumes are ignored, and when a name appears twice the later
    // count stands: 1 and then 525 passes.
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"names without a size", "Name: kernel\nName: rootfs\n", std::nullopt},
        {"all match, one extra, CR LF, size first",
         block("kernel", "+25") + "Volume ID: 1\r\nSize: 166 LEBs\r\nName: rootfs\r\n" + block("rootfs_data", "525") +
             block("extra", "9"),
         true},
        {"one count off", block("kernel", "25") + block("rootfs", "166") + block("rootfs_data", "524"), false},
        {"bad sizes leave the count unset",
         block("kernel", "25x") + block("rootfs", "166") + block("rootfs_data", "525"), false},
        {"a later device decides", block("kernel", "25") + block("rootfs", "166") + block("rootfs_data", "1") +
                                       block("rootfs_data", "525"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = rts::leb_mirror_check(c.text, layout);
        if (!c.expected) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "ubinfo -a produced no parseable volume entries \u2014 slot may not be attached");
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.expected);
        }
    }
    brovand_common::sim::CaptureSubscriber log;
    // The rootfs volume is missing and rootfs_data is also wrong, 1 against 525, yet only the
    // missing volume is logged.
    EXPECT_EQ(rts::leb_mirror_check(block("kernel", "25") + block("rootfs_data", "1"), layout), false);
    EXPECT_EQ(log.with_message("LEB-mirror missing volume in ubinfo output").size(), 1u);
    EXPECT_TRUE(log.with_message("LEB-mirror mismatch").empty());
}

TEST(RestorePartials, SweepAndGuard) {
    brovand_common::sim::TempRoot tmp;
    tmp.write("/data/restore-backup-1.partial/mtd4.img", "x");
    tmp.write("/data/restore-backup-2/mtd4.img", "kept");
    tmp.write("/data/other-3.partial/x", "kept");
    // The name fits the pattern but it is no directory. The sweep leaves it, logs one warning and
    // carries on, so the final count covers only the one directory removed.
    tmp.write("/data/restore-backup-4.partial", "a plain file");
    brovand_common::sim::CaptureSubscriber log;
    rts::sweep_orphan_partials(tmp.root());
    EXPECT_FALSE(tmp.exists("/data/restore-backup-1.partial"));
    EXPECT_TRUE(tmp.exists("/data/restore-backup-2/mtd4.img"));
    EXPECT_TRUE(tmp.exists("/data/other-3.partial/x"));
    EXPECT_TRUE(tmp.exists("/data/restore-backup-4.partial"));
    EXPECT_EQ(log.with_message("Wave-11 W11-A (R3''-Q12): could not remove orphan partial dir; continuing").size(), 1u);
    ASSERT_EQ(log.with_message("Wave-11 W11-A (R3''-Q12): orphan-partial sweep complete").size(), 1u);
    EXPECT_EQ(log.with_message("Wave-11 W11-A (R3''-Q12): orphan-partial sweep complete")[0].field("count"), "1");

    tmp.write("/data/p.partial/f", "x");
    { rts::PartialBackupDirGuard armed(tmp.root(), "/data/p.partial"); }
    EXPECT_FALSE(tmp.exists("/data/p.partial"));
    tmp.write("/data/q.partial/f", "x");
    {
        // Disarming is how a finished backup keeps its files; a guard still armed at the end of
        // its scope deletes the directory and its contents.
        rts::PartialBackupDirGuard kept(tmp.root(), "/data/q.partial");
        kept.disarm();
    }
    EXPECT_TRUE(tmp.exists("/data/q.partial/f"));
}

// Runs backups on the route fixture's state, loop and clock. Tests change image, the free space or
// the runner's queue before calling backup(), which reads them afresh on each run.
class RestoreBackup : public brovand_api::test::RouteCallFixture {
protected:
    RestoreBackup() {
        state->runner = runner;
        // Stands in for dd: the second argument is the output operand, and dropping its
        // three-character "of=" leaves the path. Every dump gets the same bytes, and other
        // programs only go through the runner's own answers.
        runner->on_run([this](const brovand_common::process::Command& c) {
            if (c.program != "dd") return;
            const std::string of = c.args[1].substr(3);
            std::filesystem::create_directories(std::filesystem::path(of).parent_path());
            FILE* f = std::fopen(of.c_str(), "wb");
            std::fputs(image.c_str(), f);
            std::fclose(f);
        });
        // Room enough for the space check by default, so only the test of that gate has to think
        // about it.
        free(1ULL << 30);
        tmp.mkdir("/data");
    }
    void free(std::uint64_t bytes) {
        state->restore_to_stock->free_space = [bytes](const brovand_common::fs::Root&, std::string_view) {
            return std::expected<std::uint64_t, std::string>(bytes);
        };
    }
    // Drives the coroutine on the simulated clock until it ends, then hands out its result: the
    // committed directory, or the error of the step that failed.
    std::expected<std::string, rts::RestoreError> backup(const char* signature, rts::SlotPlan plan = {}) {
        auto done = brovand_common::sim::run_until(io, *clock, rts::backup_nand(state, plan, rts::lookup_profile(signature)));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    // Starts with the four bytes "UBI#", which the shape check on slot images accepts.
    std::string image = "UBI#data";
};

TEST_F(RestoreBackup, FreeSpaceGateIsInclusive) {
    // One byte below 250 * 1024 * 1024. The message rounds down, hence 249 MB, and the empty call
    // list shows that the check comes before any command is run.
    free(262'144'000 - 1);
    auto r = backup("zynq-am1-bm1387");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "nand backup failed at free_space_precheck: Only 249 MB free at /data, need at least "
                                   "250 MB (zynq-am1-bm1387 dump)");
    EXPECT_TRUE(runner->calls().empty());
    free(262'144'000);
    EXPECT_TRUE(backup("zynq-am1-bm1387").has_value());
}

TEST_F(RestoreBackup, CommittedDirectoryHoldsImagesAndDigests) {
    tmp.write("/usr/sbin/real_fw_setenv", "fw");
    // The tool's usual path is only a link here, although its target exists and could be read.
    std::filesystem::create_symlink(tmp.path("/usr/sbin/real_fw_setenv"), tmp.path("/usr/sbin/fw_setenv"));
    auto r = backup("amlogic-a113d-bm1368", {"1", "b", "/dev/mtd8"});
    ASSERT_TRUE(r) << r.error().display();
    const std::string sums = tmp.read(*r + "/SHA256SUMS");
    EXPECT_NE(sums.find("  nand_env.img\n"), std::string::npos);
    EXPECT_NE(sums.find("  mtd5.img\n"), std::string::npos);
    // Each line holds 64 hex digits, two blanks and a name, so the total is 132 + 22 = 154 bytes.
    // With both names found above, the exact size leaves no room for a third entry.
    EXPECT_EQ(sums.size(), 2 * (64 + 2 + 0) + std::string("nand_env.img\nmtd5.img\n").size());
    // A link is never copied as the recovery tool.
    EXPECT_FALSE(tmp.exists(*r + "/fw_setenv"));
    // The status must say that the backup lacks the tool, in line with the file not being there.
    EXPECT_EQ(state->restore_to_stock->read_status().last_backup_fw_setenv_present, false);
    // No UBI layout: no ubinfo gate, only the snapshot run.
    std::size_t ubinfo = 0;
    for (const auto& c : runner->calls()) ubinfo += c.program == "ubinfo" ? 1 : 0;
    EXPECT_EQ(ubinfo, 1u);
}

TEST_F(RestoreBackup, GatesOnTheSlotImages) {
    image = "UBI";  // three bytes
    auto r = backup("zynq-am1-bm1387", {"b", "a", "/dev/mtd7"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("nand backup failed at ubi_shape_check /dev/mtd7: "));
    // A failed run must clear away its partial directory, or its unfinished images would take up
    // space.
    EXPECT_FALSE(tmp.exists("/data/restore-backup-1767225600.partial"));

    // Long enough and with the right start, so this run gets past the shape check and reaches the
    // ubinfo probe, whose scripted failure must surface with exit status and error text.
    image = "UBI#ok";
    runner->push_output("ubinfo", 1, "", "ubinfo: error!\n");
    r = backup("zynq-am1-bm1387", {"b", "a", "/dev/mtd7"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("nand backup failed at leb_mirror_probe /dev/mtd7: LEB-mirror probe "
                                                "failed on inactive slot /dev/mtd7: ubinfo -a exit exit status: 1: "
                                                "ubinfo: error!"));
    // An inactive slot that names no MTD number skips the gate.
    EXPECT_TRUE(backup("zynq-am1-bm1387", {"x", std::nullopt, std::nullopt}).has_value());
}

}  // namespace

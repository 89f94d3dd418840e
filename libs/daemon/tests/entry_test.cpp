#include <brovand/entry/entry.hpp>
#include <brovand/entry/main.hpp>

#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brovand::main {
namespace {

using brovand_common::runtime::DEFAULT_MAX_BLOCKING_THREADS;
using brovand_common::sim::TempRoot;

TEST(RuntimeSettings, OnlyTheElevenTargetsGetTheReducedBudget) {
    struct Case {
        std::optional<std::string> marker;  // none: no file
        bool constrained;
    };
    const std::vector<Case> cases = {
        {"am2-s17pro\n", true},
        {"  am2-s17p\t\r\n", true},
        {"am1-s17", true},
        {"am2-s17", true},
        {"am2-t17", true},
        {"am2-s17plus", true},
        {"am2-t17plus", true},
        {"x17-s17e-dspic-planned", true},
        {"x17-t17e-pic16-planned", true},
        {"bcb100-s19-lab", true},
        {"bcb100-s19jpro-lab\n\n", true},
        {std::nullopt, false},
        {"", false},
        {"\n", false},
        {"AM2-S17PRO", false},
        {"am2-s17pro-rev2", false},
        {"am2-s17pr", false},
        {"am2-s19jpro", false},
        {"am2-s17pro\nam2-s17", false},
        {"\xff\xfe" "am2-s17pro", false},  // not UTF-8: read as empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.marker));
        TempRoot root;
        if (c.marker) root.write("/etc/brovaos/board_target", *c.marker);
        const brovand_common::runtime::RuntimeConfig config = runtime_settings(root.root());
        if (c.constrained) {
            EXPECT_EQ(config.worker_threads, std::optional<std::size_t>(2));
            EXPECT_EQ(config.max_blocking_threads, 4U);
        } else {
            EXPECT_EQ(config.worker_threads, std::nullopt);
            EXPECT_EQ(config.max_blocking_threads, DEFAULT_MAX_BLOCKING_THREADS);
        }
    }
}

TEST(RuntimeSettings, AnUnreadableMarkerIsAnOrdinaryUnit) {
    TempRoot root;
    root.write("/etc/brovaos/board_target", "am2-s17pro\n");
    root.make_unreadable("/etc/brovaos/board_target");
    if (!root.permissions_enforced()) GTEST_SKIP() << "running with CAP_DAC_OVERRIDE";
    EXPECT_EQ(runtime_settings(root.root()).worker_threads, std::nullopt);
}

TEST(ExitStatus, EveryOutcomeMapsToItsStatus) {
    struct Case {
        const char* name;
        MainOutcome outcome;
        int status;
        std::string stderr_text;
    };
    brovand_common::Error chained =
        brovand_common::Error("voltage rail did not come up").context("stock FPGA mode failed");
    const std::vector<Case> cases = {
        {"clean stop or management-only end", 0, 0, ""},
        {"unrecognised flag", 2, 2, ""},
        {"recipe guard", 78, 78, ""},
        {"one-shot's own status", 1, 1, ""},
        {"plain error", std::unexpected(brovand_common::Error("serial mode refused")), 1,
         "Error: serial mode refused\n"},
        {"error with a cause", std::unexpected(chained), 1,
         "Error: stock FPGA mode failed\n\nCaused by:\n    voltage rail did not come up\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(exit_status_of(c.outcome, err), c.status);
        EXPECT_EQ(err, c.stderr_text);
    }
}

TEST(VerifyBundle, AMissingOrFlagLikePathIsAUsageError) {
    const std::string usage =
        "usage: brovand --verify-bundle <sysupgrade.tar|extracted-dir>\n"
        "  Verifies the bundle's ed25519 signature + MANIFEST against the compile-time-pinned\n"
        "  OTA key (and /etc/brovaos/release_ed25519.pub if present). Read-only; never flashes.\n";
    TempRoot root;
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("--get-fan")}) {
        SCOPED_TRACE(::testing::PrintToString(path));
        std::string out;
        std::string err;
        EXPECT_EQ(cmd_verify_bundle(root.root(), path, out, err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, usage);
    }
}

TEST(VerifyBundle, AFailedVerificationGivesTheReasonAndStatusOne) {
    TempRoot root;
    root.write("/tmp/bundle/MANIFEST.json", "{}");
    struct Case {
        const char* path;
        const char* reason;
    };
    // A single dash is a path, not a flag.
    const std::vector<Case> cases = {
        {"/tmp/bundle", "OTA bundle is missing sysupgrade-* payload directory"},
        {"-", "OTA bundle: failed to read extracted root '-': No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out;
        std::string err;
        EXPECT_EQ(cmd_verify_bundle(root.root(), std::string(c.path), out, err), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, std::string("FAIL: sysupgrade bundle verification failed: ") + c.reason + "\n");
    }
}

// The same signed bundle: refused without the unit's pinned key (there is no
// built-in one), verified with it, refused when the embedded key differs.
TEST(VerifyBundle, OnlyTheUnitsPinnedKeyVerifiesABundle) {
    TempRoot root;
    const brovand_common::sim::TestSigningKey key;
    root.write("/tmp/b.tar", brovand_common::sim::bundle_tar("sysupgrade-s9", brovand_common::sim::signed_members(key)));
    std::string out;
    std::string err;
    EXPECT_EQ(cmd_verify_bundle(root.root(), std::string("/tmp/b.tar"), out, err), 1);
    EXPECT_EQ(err,
              "FAIL: sysupgrade bundle verification failed: OTA bundle: no trusted OTA public key is available in "
              "firmware or /etc/brovaos/release_ed25519.pub\n");
    root.write("/etc/brovaos/release_ed25519.pub", key.public_pem());
    out.clear();
    err.clear();
    EXPECT_EQ(cmd_verify_bundle(root.root(), std::string("/tmp/b.tar"), out, err), 0);
    EXPECT_EQ(out,
              "OK: sysupgrade bundle verified (ed25519 signature + MANIFEST): /tmp/b.tar [pinned against "
              "/etc/brovaos/release_ed25519.pub]\n");
    EXPECT_EQ(err, "");
    root.write("/etc/brovaos/release_ed25519.pub", brovand_common::sim::TestSigningKey().public_pem());
    out.clear();
    EXPECT_EQ(cmd_verify_bundle(root.root(), std::string("/tmp/b.tar"), out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("does not match pinned /etc/brovaos/release_ed25519.pub - rejecting bundle"), std::string::npos);
}

// The one-shots run from async main write through the seams' sinks and end
// with their own status.
TEST(OneShotDispatch, EachCommandRunsWithItsArgumentsAndGivesItsStatus) {
    struct Case {
        const char* name;
        OneShot shot;
        bool fan_block;
        int status;
        std::string out_prefix;
        std::string err;
        std::uint32_t duty_after = 0;  // fan register 0x10 afterwards
    };
    const std::vector<Case> cases = {
        {"get-fan with a fan block", {OneShotKind::GetFan, std::nullopt, false, 8000}, true, 0,
         "brovand --get-fan: uio=3 variant=Am1S9 requested_pwm=none ", ""},
        {"get-fan without one", {OneShotKind::GetFan, std::nullopt, false, 8000}, false, 1, "",
         "brovand --get-fan: no 'fan-control' UIO found under /sys/class/uio\n"},
        {"set-fan missing its value", {OneShotKind::SetFan, std::nullopt, false, 8000}, true, 2, "",
         "brovand --set-fan: missing PWM argument (usage: --set-fan <0-100> [--allow-loud])\n"},
        {"set-fan clamped", {OneShotKind::SetFan, "45", false, 8000}, true, 0,
         "brovand --set-fan: uio=3 variant=Am1S9 requested_pwm=30 commanded_pwm=30 ",
         "brovand --set-fan: clamped requested PWM 45 -> 30 (allow_loud=false; PWM_SAFETY_MAX=30, PWM_MAX=100)\n", 30},
        {"hold-fan with an invalid value", {OneShotKind::HoldFan, "--allow-loud", true, 8000}, true, 2, "",
         "brovand --hold-fan: invalid PWM '--allow-loud' \u2014 must be a non-negative integer 0-255\n"},
        {"sweep list missing", {OneShotKind::FanSweep, std::nullopt, false, 250}, true, 2, "",
         "brovand --fan-sweep: missing PWM list (usage: --fan-sweep 0,5,10,15,20,25,30 [--dwell-ms 8000])\n"},
        {"verify-bundle", {OneShotKind::VerifyBundle, "/tmp/b.tar", false, 8000}, false, 1, "",
         "FAIL: sysupgrade bundle verification failed: OTA bundle: failed to read extracted root '/tmp/b.tar': No such "
         "file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        std::optional<brovand_hal::sim::UioPage> fan;
        if (c.fan_block) fan.emplace(root, 3, "fan-control");
        boost::asio::io_context io;
        std::string out;
        std::string err;
        MainSeams seams{.root = root.root(),
                        .clock = std::make_shared<brovand_common::sim::TestClock>(io),
                        .signals = std::make_shared<brovand_common::sim::FakeSignalSource>(),
                        .runner = std::make_shared<brovand_common::sim::FakeCommandRunner>(),
                        .out = [&out](std::string_view text) { out += text; },
                        .err = [&err](std::string_view text) { err += text; },
                        .init_logging = false,
                        .hw = std::nullopt,
                        .board = nullptr,
                        .thermal_supervisor = {}};
        const auto ended = brovand_common::sim::run_until(io, run_one_shot(c.shot, std::move(seams)));
        ASSERT_TRUE(ended.has_value());
        ASSERT_TRUE(ended->has_value());
        EXPECT_EQ(**ended, c.status);
        EXPECT_THAT(out, ::testing::StartsWith(c.out_prefix));
        if (c.out_prefix.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(err, c.err);
        if (fan) {
            EXPECT_EQ(fan->read(0x10), c.duty_after);
        }
    }
}

}  // namespace
}  // namespace brovand::main

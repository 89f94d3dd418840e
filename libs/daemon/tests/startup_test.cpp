#include <brovand/board/board_targets.hpp>
#include <brovand/entry/startup.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using brovand::main::ModeFlags;
using brovand::main::StartupFlags;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

TEST(StartupDetection, ModeDetectionTable) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Files files;
        ModeFlags cli;
        bool am3_bb_auto;
        bool s19j_hybrid_auto;
        bool s19j_hybrid;
        const char* platform;
    };
    const Files am2_pro = {{"/etc/rur_platform", "zynq-bm3-am2\n"}, {"/etc/brovaos/board_target", "am2-s19jpro\n"}};
    const std::vector<Case> cases = {
        {"nothing to read", {}, {}, false, false, false, ""},
        {"am2 s19j pro selects hybrid", am2_pro, {}, false, true, true, "zynq-bm3-am2:am2-s19jpro"},
        {"plain am2-s19j too",
         {{"/etc/brovaos/platform", "zynq-bm3-am2"}, {"/etc/brovaos/board_target", "am2-s19j"}},
         {},
         false,
         true,
         true,
         "zynq-bm3-am2:am2-s19j"},
        {"am2-s19jx is not an s19j target",
         {{"/etc/rur_platform", "zynq-bm3-am2"}, {"/etc/brovaos/board_target", "am2-s19jx"}},
         {},
         false,
         false,
         false,
         "zynq-bm3-am2:am2-s19jx"},
        {"relay flag keeps detection from choosing hybrid",
         am2_pro,
         {.stratum_proxy = true},
         false,
         true,
         false,
         "zynq-bm3-am2:am2-s19jpro"},
        {"serial flag too", am2_pro, {.serial_mining = true}, false, true, false, "zynq-bm3-am2:am2-s19jpro"},
        {"the hybrid flag always wins", {}, {.s19j_hybrid_cli = true, .tap_mode = true}, false, false, true, ""},
        {"rur marker is read before the brovaos one",
         {{"/etc/rur_platform", "amlogic"},
          {"/etc/brovaos/platform", "zynq-bm3-am2"},
          {"/etc/brovaos/board_target", "am2-s19jpro"}},
         {},
         false,
         false,
         false,
         "amlogic:am2-s19jpro"},
        {"beaglebone by board target, device tree unreadable",
         {{"/etc/brovaos/board_target", " am3-bb-s19jpro\n"}},
         {},
         true,
         false,
         false,
         ":am3-bb-s19jpro"},
        {"beaglebone by device tree",
         {{"/proc/device-tree/compatible", std::string("ti,am335x-bone\0ti,am33xx", 24)},
          {"/proc/device-tree/model", "TI AM335x S19J_IO_BOARD_V2_0"}},
         {},
         true,
         false,
         false,
         ""},
        {"device tree model without the I/O board",
         {{"/proc/device-tree/compatible", "ti,am335x-bone"}, {"/proc/device-tree/model", "TI AM335x BeagleBone"}},
         {},
         false,
         false,
         false,
         ""},
        {"a detected beaglebone keeps hybrid off",
         {{"/etc/rur_platform", "zynq-bm3-am2"},
          {"/etc/brovaos/board_target", "am2-s19jpro"},
          {"/proc/device-tree/compatible", "am335x"},
          {"/proc/device-tree/model", "S19J_IO_BOARD"}},
         {},
         true,
         true,
         false,
         "zynq-bm3-am2:am2-s19jpro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        for (const auto& [path, content] : c.files) tmp.write(path, content);
        const StartupFlags flags = brovand::main::detect_modes(tmp.root(), c.cli);
        EXPECT_EQ(flags.am3_bb_auto, c.am3_bb_auto);
        EXPECT_EQ(flags.am3_bb, c.am3_bb_auto || c.cli.am3_bb_cli);
        EXPECT_EQ(flags.s19j_hybrid_auto, c.s19j_hybrid_auto);
        EXPECT_EQ(flags.s19j_hybrid, c.s19j_hybrid);
        EXPECT_EQ(flags.platform, c.platform);
        EXPECT_EQ(flags.stratum_proxy, c.cli.stratum_proxy);
    }
}

TEST(StartupDetection, AutoSelectionNoticeOnlyWithoutTheFlag) {
    StartupFlags flags;
    flags.s19j_hybrid = flags.s19j_hybrid_auto = true;
    flags.platform = "zynq-bm3-am2:am2-s19jpro";
    {
        CaptureSubscriber capture;
        brovand::main::log_auto_selection(flags);
        EXPECT_TRUE(capture.contains(
            "auto-enabled s19j-hybrid from /etc/rur_platform=zynq-bm3-am2:am2-s19jpro (no --s19j-hybrid CLI flag "
            "passed)"));
    }
    flags.s19j_hybrid_cli = true;
    CaptureSubscriber capture;
    brovand::main::log_auto_selection(flags);
    EXPECT_TRUE(capture.events().empty());
}

TEST(StartupSteps, CapabilityMarker) {
    TempRoot tmp;
    brovand::main::write_capability_marker(tmp.root());
    EXPECT_EQ(tmp.read("/data/brovaos/caps/verify-bundle"), "1\n");

    TempRoot blocked;
    blocked.write("/data/brovaos", "a file where the directory should be");
    CaptureSubscriber capture;
    brovand::main::write_capability_marker(blocked.root());
    const auto events = capture.with_message("could not write verify-bundle capability sentinel (non-fatal)");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Debug);
}

TEST(StartupSteps, SiliconProfilesLoadOrWarn) {
    using brovand_silicon_profiles::registry::SharedProfileRegistry;
    const std::string_view info = "silicon-profile registry loaded from disk (REST /api/profiles/silicon/*)";
    // No directory is an empty registry, not a failure; a file that does
    // not parse is skipped.
    struct Case {
        const char* name;
        bool bad_file;
        const char* skipped;
    };
    for (const Case& c : {Case{"no directory", false, "0"}, Case{"one bad file", true, "1"}}) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        if (c.bad_file) tmp.write("/etc/brovand/profiles.d/bad.json", "{");
        SharedProfileRegistry profiles;
        CaptureSubscriber capture;
        brovand::main::load_silicon_profiles(tmp.root(), profiles);
        const auto loaded = capture.with_message(info);
        ASSERT_EQ(loaded.size(), 1U);
        EXPECT_EQ(loaded[0].field("dir"), "/etc/brovand/profiles.d");
        EXPECT_EQ(loaded[0].field("loaded"), "0");
        EXPECT_EQ(loaded[0].field("skipped"), c.skipped);
    }
    TempRoot blocked;
    blocked.write("/etc/brovand/profiles.d", "a file where the directory should be");
    SharedProfileRegistry profiles;
    CaptureSubscriber capture;
    brovand::main::load_silicon_profiles(blocked.root(), profiles);
    const auto warned = capture.with_message("silicon-profile registry load failed — continuing with empty registry");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("dir"), "/etc/brovand/profiles.d");
    EXPECT_EQ(warned[0].field("error"),
              "io error reading /etc/brovand/profiles.d: Not a directory (os error 20)");
}

TEST(StartupSteps, GrpcAddressAndChipLabel) {
    TempRoot tmp;
    brovand::config::BrovandConfig config;
    EXPECT_FALSE(brovand::main::prepare_grpc(config, tmp.root()).has_value());  // disabled

    config.api.grpc.enabled = true;
    config.api.grpc.bind = "localhost";
    {
        CaptureSubscriber capture;
        EXPECT_FALSE(brovand::main::prepare_grpc(config, tmp.root()).has_value());
        const auto errors = capture.with_message("invalid [api.grpc] bind/port — gRPC server NOT started");
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].field("bind"), "localhost");
        EXPECT_EQ(errors[0].field("port"), "50051");
    }

    config.api.grpc.bind = "::1";  // unbracketed IPv6 joined with a colon is not a socket address
    EXPECT_FALSE(brovand::main::prepare_grpc(config, tmp.root()).has_value());

    config.api.grpc.bind = "127.0.0.1";
    config.mining.serial_chip_type = "bm1362";
    config.mode.active = "HOME";
    const auto args = brovand::main::prepare_grpc(config, tmp.root());
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->addr.to_string(), "127.0.0.1:50051");
    EXPECT_EQ(args->chip_label, "bm1362");
    EXPECT_EQ(args->mode, brovand_api_types::OperatingMode::Home);

    config.mining.serial_chip_type.reset();
    EXPECT_EQ(brovand::main::grpc_chip_label(config, "am2-s19jpro"), "BM1362");
}

TEST(StartupSteps, BoardTargetGateList) {
    EXPECT_EQ(brovand::board_identity::display_name_for_board_target("am2-s17pro\n"), "Antminer S17 / S17 Pro");
    EXPECT_TRUE(brovand::board_identity::display_name_for_board_target("AM3-T19").has_value());
    EXPECT_TRUE(brovand::board_identity::display_name_for_board_target("amlogic-xp-s19").has_value());
    for (const char* promoted : {"", "am2-s19jpro", "am3-bb-s19jpro", "am2-s19j", "am2-s17pro-x"}) {
        EXPECT_FALSE(brovand::board_identity::display_name_for_board_target(promoted).has_value()) << promoted;
    }
}

TEST(StartupSteps, BannerHasFourteenLines) {
    const auto lines = brovand::main::banner_lines();
    ASSERT_EQ(lines.size(), 14U);
    EXPECT_TRUE(lines[7].starts_with("  brovand v0.9.0  —  "));
    for (std::size_t blank : {0U, 6U, 10U, 13U}) EXPECT_EQ(lines[blank], "") << blank;
}

}  // namespace

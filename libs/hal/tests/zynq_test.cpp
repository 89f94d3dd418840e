#include <brovand_hal/platform/zynq.hpp>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace brovand_hal::platform::zynq {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using std::chrono::milliseconds;

using Devices = std::vector<std::pair<int, std::string>>;

void lay_out(const TempRoot& root, const Devices& devices) {
    root.mkdir("/sys/class/uio");
    for (const auto& [index, name] : devices) {
        root.write(fmt::format("/sys/class/uio/uio{}/name", index), name + "\n");
    }
}

// Four blocks per chain, then the fixed blocks.
Devices named_chains(std::vector<int> chain_ids, std::vector<std::string> extra) {
    Devices out;
    int n = 0;
    for (int id : chain_ids) {
        for (const char* part : {"common", "work-rx", "work-tx", "cmd"}) {
            out.emplace_back(n++, fmt::format("chain{}-{}", id, part));
        }
    }
    for (auto& name : extra) out.emplace_back(n++, std::move(name));
    return out;
}

Devices x9_board() { return named_chains({6, 7, 8}, {"fan-control"}); }
Devices s19_board() {
    return named_chains({1, 2, 3, 4}, {"fan-control", "board-control", "miner-glitch-monitor"});
}
// `count` anonymous blocks and a fan controller at the end.
Devices anonymous(int count) {
    Devices out;
    for (int i = 0; i + 1 < count; ++i) out.emplace_back(i, fmt::format("axi-block-{}", i));
    out.emplace_back(count - 1, "fan-control");
    return out;
}

TEST(SimZynqDetectTest, VariantDecision) {
    struct Case {
        const char* name;
        std::optional<std::string> board_target;
        std::optional<std::string> model;
        Devices devices;
        std::optional<ZynqVariant> variant;  // none: refused
        std::string message;                 // the deciding event
        std::string source;
    };
    const Case cases[] = {
        {"am2-s17 is an S19 board", "am2-s17", std::nullopt, s19_board(), ZynqVariant::S19, "Zynq variant detected",
         "board_target"},
        {"am2-s17p is S17", "am2-s17p\n", std::nullopt, x9_board(), ZynqVariant::S17, "Zynq variant detected",
         "board_target"},
        {"am2-s17plus is S17, blanks trimmed", "  am2-s17plus \n", "Antminer S9", x9_board(), ZynqVariant::S17,
         "Zynq variant detected", "board_target"},
        {"am1-s9", "am1-s9", std::nullopt, x9_board(), ZynqVariant::S9, "Zynq variant detected", "board_target"},
        {"upper-case target falls through to the model", "AM2-S17", "Antminer T17", x9_board(), ZynqVariant::S17,
         "Zynq variant detected", "device_tree"},
        {"unknown target falls through to the names", "am3-bb-s19jpro", std::nullopt, s19_board(), ZynqVariant::S19,
         "Zynq variant detected: S19", "uio_chain1"},
        {"chain1 with chain6 is S19 with a warning", std::nullopt, "Antminer S9",
         named_chains({1, 2, 3, 4, 6}, {"fan"}), ZynqVariant::S19,
         "Zynq variant detected as S19 from am2 chain UIO names despite mixed chain evidence",
         "uio_chain1_conflict"},
        {"19 devices beat an S9 model", std::nullopt, "Antminer S9", anonymous(19), ZynqVariant::S19,
         "Zynq variant detected: S19", "uio_count"},
        {"NUL-padded model", std::nullopt, std::string("Antminer S9\0\0", 13), x9_board(), ZynqVariant::S9,
         "Zynq variant detected", "device_tree"},
        {"am2 in the model wins over the family needles", std::nullopt, "Zynq AM2 control board (S9 chains)",
         anonymous(16), ZynqVariant::S19, "Zynq variant detected", "device_tree"},
        {"model with S17 plus", std::nullopt, "Antminer S17+", x9_board(), ZynqVariant::S17, "Zynq variant detected",
         "device_tree"},
        {"chain6 names alone give S9", std::nullopt, std::nullopt, x9_board(), ZynqVariant::S9,
         "Zynq variant detected: S9", "uio_chain6"},
        {"model without a needle falls to chain6", std::nullopt, "Xilinx ZC702", x9_board(), ZynqVariant::S9,
         "Zynq variant detected: S9", "uio_chain6"},
        {"nothing decides: refused", std::nullopt, std::nullopt, anonymous(13), std::nullopt,
         "Zynq variant detection inconclusive; refusing default route", ""},
        {"blank target and unknown model: refused", " \n", "Xilinx ZC702", anonymous(13), std::nullopt,
         "Zynq variant detection inconclusive; refusing default route", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        lay_out(root, c.devices);
        if (c.board_target) root.write("/etc/brovaos/board_target", *c.board_target);
        if (c.model) root.write("/proc/device-tree/model", *c.model);
        CaptureSubscriber capture;
        auto detected = ZynqPlatform::detect(root.root());
        if (c.variant) {
            ASSERT_TRUE(detected) << detected.error().to_string();
            EXPECT_EQ(detected->variant, *c.variant);
            auto events = capture.with_message(c.message);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].field("source"), c.source);
            if (c.message == "Zynq variant detected") {
                EXPECT_EQ(events[0].field("variant"), std::string(to_string(*c.variant)));
            }
        } else {
            ASSERT_FALSE(detected);
            EXPECT_EQ(detected.error().to_string(),
                      "platform error: Zynq variant detection inconclusive; refusing to default to S9");
            EXPECT_EQ(capture.with_message(c.message).size(), 1u);
        }
    }
}

TEST(SimZynqDetectTest, NulPaddedModelIsShownTrimmed) {
    TempRoot root;
    lay_out(root, x9_board());
    root.write("/proc/device-tree/model", std::string("Antminer S9\0\0", 13));
    CaptureSubscriber capture;
    ASSERT_TRUE(ZynqPlatform::detect(root.root()));
    auto events = capture.with_message("Zynq variant detected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("model"), "Antminer S9");
}

TEST(SimZynqDetectTest, FullS19BoardRecord) {
    TempRoot root;
    lay_out(root, s19_board());
    CaptureSubscriber capture;
    auto p = ZynqPlatform::detect(root.root());
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->chain_uio_bases, (std::map<std::uint8_t, std::uint8_t>{{1, 0}, {2, 4}, {3, 8}, {4, 12}}));
    EXPECT_EQ(p->fan_uio, 16);
    EXPECT_EQ(p->board_control_uio, std::optional<std::uint8_t>(17));
    EXPECT_EQ(p->glitch_monitor_uio, std::optional<std::uint8_t>(18));
    EXPECT_EQ(capture.with_message("Mapped chain to UIO devices").size(), 4u);
    ASSERT_EQ(capture.with_message("Discovered UIO devices").size(), 1u);
    EXPECT_EQ(capture.with_message("Discovered UIO devices")[0].field("count"), "19");
    EXPECT_EQ(capture.with_message("UIO device").size(), 19u);
    EXPECT_EQ(capture.with_message("Detected Zynq sub-platform")[0].field("variant"), "S19");
}

TEST(SimZynqDetectTest, ChainMapping) {
    struct Case {
        const char* name;
        std::optional<std::string> board_target;
        Devices devices;
        std::map<std::uint8_t, std::uint8_t> bases;  // empty: refused
        std::vector<std::pair<int, int>> incomplete;  // chain id, found
        const char* fallback_warning;
    };
    Devices three_of_chain7 = named_chains({6}, {"chain7-a", "chain7-b", "chain7-c"});
    for (auto& d : named_chains({8}, {"fan"})) three_of_chain7.emplace_back(d.first + 7, d.second);
    Devices three_each = {{0, "chain6-a"}, {1, "chain6-b"}, {2, "chain6-c"}, {3, "chain7-a"}, {4, "chain7-b"},
                          {5, "chain7-c"}, {6, "chain8-a"}, {7, "chain8-b"}, {8, "chain8-c"}, {9, "x"},
                          {10, "y"},       {11, "fan"}};
    Devices eleven = three_each;
    eleven.pop_back();
    eleven.back() = {10, "fan"};
    // Bases are the lowest index even when the blocks are not consecutive.
    Devices scattered = {{3, "chain6-b"}, {9, "chain6-a"}, {1, "chain6-c"}, {12, "chain6-d"}, {5, "fan"}};
    const Case cases[] = {
        {"a chain with three blocks is not mapped, the others are", "am1-s9", three_of_chain7,
         {{6, 0}, {8, 7}}, {{7, 3}}, nullptr},
        {"no chain complete, 12 devices: S9 positional", "am1-s9", three_each,
         {{6, 0}, {7, 4}, {8, 8}},
         {{6, 3}, {7, 3}, {8, 3}},
         "Name-based UIO discovery failed, using S9 positional fallback"},
        {"S17 positional", "am1-s17", three_each, {{6, 0}, {7, 4}, {8, 8}}, {{6, 3}, {7, 3}, {8, 3}},
         "Name-based UIO discovery failed, using S17 positional fallback"},
        {"S19 positional needs 16 devices", "am2-s19", anonymous(16), {{1, 0}, {2, 4}, {3, 8}, {4, 12}},
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, "Name-based UIO discovery failed, using S19 positional fallback"},
        {"S19 with 15 devices: no chain", "am2-s19", anonymous(15), {}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, nullptr},
        {"S9 with 11 devices: no chain", "am1-s9", eleven, {}, {{6, 3}, {7, 3}, {8, 3}}, nullptr},
        {"lowest index of scattered blocks", "am1-s9", scattered, {{6, 1}}, {{7, 0}, {8, 0}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        lay_out(root, c.devices);
        if (c.board_target) root.write("/etc/brovaos/board_target", *c.board_target);
        CaptureSubscriber capture;
        auto p = ZynqPlatform::detect(root.root());
        if (c.bases.empty()) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().to_string(), "platform error: no hash chain UIO devices found");
        } else {
            ASSERT_TRUE(p) << p.error().to_string();
            EXPECT_EQ(p->chain_uio_bases, c.bases);
        }
        auto warnings = capture.with_message("Incomplete chain UIO devices");
        ASSERT_EQ(warnings.size(), c.incomplete.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].field("chain_id"), std::to_string(c.incomplete[i].first));
            EXPECT_EQ(warnings[i].field("found"), std::to_string(c.incomplete[i].second));
        }
        if (c.fallback_warning) {
            EXPECT_EQ(capture.with_message(c.fallback_warning).size(), 1u);
        }
    }
}

TEST(SimZynqDetectTest, UioDirectoryEntries) {
    TempRoot root;
    // uio+3 is index 3; uio256, the bare prefix and other names are skipped;
    // uio5 has no readable name and so matches neither "fan" nor a chain.
    Devices devices = named_chains({6}, {});
    lay_out(root, devices);
    root.write("/sys/class/uio/uio+3/name", "chain6-late\n");
    root.write("/sys/class/uio/uio256/name", "fan\n");
    root.write("/sys/class/uio/uio/name", "fan\n");
    root.write("/sys/class/uio/uiox/name", "fan\n");
    root.write("/sys/class/uio/eth0/name", "fan\n");
    root.mkdir("/sys/class/uio/uio5");
    {
        auto p = ZynqPlatform::detect(root.root());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), "platform error: fan controller UIO not found");
    }
    root.write("/sys/class/uio/uio7/name", "  fan-control\t\n");
    CaptureSubscriber capture;
    auto p = ZynqPlatform::detect(root.root());
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->fan_uio, 7);
    EXPECT_EQ(p->chain_uio_bases, (std::map<std::uint8_t, std::uint8_t>{{6, 0}}));
    EXPECT_EQ(capture.with_message("Discovered UIO devices")[0].field("count"), "7");  // 0-3, +3, 5, 7
    bool saw_fallback_name = false;
    for (const auto& e : capture.with_message("UIO device")) {
        if (e.field("uio") == "5") saw_fallback_name = e.field("name") == "uio5";
    }
    EXPECT_TRUE(saw_fallback_name);
}

TEST(SimZynqDetectTest, FixedBlocksAndAm2Warnings) {
    const char* no_board_control =
        "am2 variant detected but no 'board-control' UIO device found — reset pulses and PSU hardware-enable will "
        "be unavailable";
    const char* no_glitch =
        "am2 variant detected but no 'miner-glitch-monitor' UIO device found — UART/I2C glitch telemetry will be "
        "unavailable";
    {
        TempRoot root;
        lay_out(root, named_chains({1, 2, 3, 4}, {"fan-control", "uart-glitch"}));
        CaptureSubscriber capture;
        auto p = ZynqPlatform::detect(root.root());
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->board_control_uio);
        EXPECT_EQ(p->glitch_monitor_uio, std::optional<std::uint8_t>(17));  // "glitch" fallback
        EXPECT_EQ(capture.with_message(no_board_control).size(), 1u);
        EXPECT_TRUE(capture.with_message(no_glitch).empty());
    }
    {
        TempRoot root;
        lay_out(root, named_chains({1, 2, 3, 4}, {"fan-control", "glitch-x", "miner-glitch-monitor"}));
        auto p = ZynqPlatform::detect(root.root());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->glitch_monitor_uio, std::optional<std::uint8_t>(18));  // the full name first
    }
    {
        // An S9 board says nothing about missing am2 blocks.
        TempRoot root;
        lay_out(root, x9_board());
        CaptureSubscriber capture;
        auto p = ZynqPlatform::detect(root.root());
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->board_control_uio);
        EXPECT_FALSE(p->glitch_monitor_uio);
        EXPECT_TRUE(capture.with_message(no_board_control).empty());
        EXPECT_TRUE(capture.with_message(no_glitch).empty());
    }
}

TEST(SimZynqDetectTest, MissingUioClassIsDeviceOpen) {
    TempRoot root;
    auto p = ZynqPlatform::detect(root.root());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(p.error().to_string(), "failed to open device /sys/class/uio: No such file or directory (os error 2)");
}

TEST(ZynqVariantTest, BoardTargetTableIsExact) {
    EXPECT_EQ(variant_for_board_target("am2-s17"), ZynqVariant::S19);
    EXPECT_EQ(variant_for_board_target("x17-t17e-pic16-planned"), ZynqVariant::S17);
    EXPECT_EQ(variant_for_board_target("am2-s19jpro-zynq"), ZynqVariant::S19);
    EXPECT_FALSE(variant_for_board_target("am2-s17 "));
    EXPECT_FALSE(variant_for_board_target("Am2-s17"));
    EXPECT_FALSE(variant_for_board_target(""));
}

struct GateFixture {
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    brovand_common::fs::Root root = sysfs->root();
};

TEST(SimZynqGateTest, EnableExportsWaitsThenDrivesTheLine) {
    GateFixture f;
    CaptureSubscriber capture;
    ASSERT_TRUE(ZynqPlatform::enable_psu_output_gate(f.root, *f.clock));
    auto writes = f.sysfs->writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].path, "/sys/class/gpio/export");
    EXPECT_EQ(writes[0].bytes, "907");
    EXPECT_EQ(writes[0].at, milliseconds(0));
    EXPECT_EQ(writes[1].path, "/sys/class/gpio/gpio907/direction");
    EXPECT_EQ(writes[1].bytes, "out");
    EXPECT_EQ(writes[1].at, milliseconds(50));
    EXPECT_EQ(writes[2].path, "/sys/class/gpio/gpio907/value");
    EXPECT_EQ(writes[2].bytes, "1");
    EXPECT_TRUE(ZynqPlatform::psu_output_gate_enabled(f.root));
    ASSERT_EQ(capture.with_message("am2-s17 PSU output gate enabled").size(), 1u);
    EXPECT_EQ(capture.with_message("am2-s17 PSU output gate enabled")[0].field("gpio"), "907");

    // Exported now: no export, no wait.
    f.sysfs->clear_writes();
    f.clock->clear_sleeps();
    ASSERT_TRUE(ZynqPlatform::disable_psu_output_gate(f.root, *f.clock));
    EXPECT_EQ(f.sysfs->writes().size(), 2u);
    EXPECT_TRUE(f.clock->sleeps().empty());
    EXPECT_FALSE(ZynqPlatform::psu_output_gate_enabled(f.root));
    EXPECT_EQ(capture.with_message("am2-s17 PSU output gate disabled").size(), 1u);
}

TEST(SimZynqGateTest, EachFailedStepNamesItselfAndLogsNothing) {
    struct Case {
        const char* name;
        void (*fault)(sim::FakeSysfs&);
        const char* error;
    };
    const Case cases[] = {
        {"export refused", [](sim::FakeSysfs& s) { s.fail_export(907, EBUSY); },
         "platform error: failed to export GPIO 907: Device or resource busy (os error 16)"},
        {"direction refused",
         [](sim::FakeSysfs& s) { s.fail_writes("/sys/class/gpio/gpio907/direction", EINVAL); },
         "platform error: GPIO 907 direction: Invalid argument (os error 22)"},
        {"value refused", [](sim::FakeSysfs& s) { s.fail_writes("/sys/class/gpio/gpio907/value", EIO); },
         "platform error: GPIO 907 value: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateFixture f;
        c.fault(*f.sysfs);
        CaptureSubscriber capture;
        auto r = ZynqPlatform::enable_psu_output_gate(f.root, *f.clock);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_TRUE(capture.with_message("am2-s17 PSU output gate enabled").empty());
    }
}

TEST(SimZynqGateTest, GateQueryReadsTheValueFileOnly) {
    struct Case {
        const char* name;
        std::optional<const char*> value;
        bool enabled;
    };
    const Case cases[] = {
        {"one with line end", "1\n", true}, {"zero", "0", false},    {"empty", "", false},
        {"missing line", std::nullopt, false}, {"other text", "10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateFixture f;
        if (c.value) {
            f.sysfs->add_gpio(907);
            f.temp.write("/sys/class/gpio/gpio907/value", *c.value);
        }
        EXPECT_EQ(ZynqPlatform::psu_output_gate_enabled(f.root), c.enabled);
        EXPECT_TRUE(f.sysfs->writes().empty());  // never exports for a query
    }
}

}  // namespace
}  // namespace brovand_hal::platform::zynq

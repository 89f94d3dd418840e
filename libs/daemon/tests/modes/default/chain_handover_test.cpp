#include <brovand/modes/default/chain_handover.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>
#include <brovand_hal/uio.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

constexpr std::string_view FINGERPRINT_LINE = "Hashboard EEPROM fingerprint collected from sysfs";

std::string bytes(std::size_t n, std::uint8_t fill) { return std::string(n, static_cast<char>(fill)); }

// 0x00, 0x01, ... 0x0F: a known answer from an independent SHA-256.
std::string counting(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

std::string eeprom(int bus, int address) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/sys/bus/i2c/devices/%d-%04x/eeprom", bus, address);
    return buf;
}

TEST(SimDaemonChainHandover, ColdBootWorkTimeFromTheChainBlock) {
    TempRoot tmp;
    const brovand_hal::sim::UioPage page(tmp, 3, "chain-3");
    page.write(0x14, 6699);
    auto block = brovand_hal::uio::UioDevice::open(tmp.root(), 3);
    ASSERT_TRUE(block.has_value());

    CaptureSubscriber capture;
    EXPECT_EQ(daemon::log_cold_boot_work_time(7, *block), 6699U);
    const auto events = capture.with_message("Cold boot WORK_TIME: 0x00001a2b");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(events[0].target, "brovand::daemon");
    EXPECT_EQ(events[0].field("chain_id"), "7");
    EXPECT_EQ(events[0].field("work_time"), "6699");

    page.write(0x14, 0);
    EXPECT_EQ(daemon::log_cold_boot_work_time(8, *block), 0U);
    EXPECT_TRUE(capture.contains("Cold boot WORK_TIME: 0x00000000"));
}

TEST(DaemonChainHandover, FingerprintFormat) {
    const std::string image = counting(16);
    const std::vector<std::uint8_t> data(image.begin(), image.end());
    EXPECT_EQ(daemon::eeprom_fingerprint(1, 0x50, data), "i2c1-0x50:sha256:be45cb2605bf36bebde684841a28f0fd");
    EXPECT_EQ(daemon::eeprom_fingerprint(0, 0x5a, data), "i2c0-0x5a:sha256:be45cb2605bf36bebde684841a28f0fd");
}

TEST(SimDaemonChainHandover, FingerprintsPerSlot) {
    TempRoot tmp;
    // Slot 0: blank on bus 1, a real image on bus 0.
    tmp.write(eeprom(1, 0x50), bytes(256, 0xFF));
    tmp.write(eeprom(0, 0x50), counting(16));
    // Slot 1: 15 bytes on bus 1, all zeros on bus 0: neither counts.
    tmp.write(eeprom(1, 0x51), counting(15));
    tmp.write(eeprom(0, 0x51), bytes(64, 0x00));
    // Slot 2: bus 1 wins over bus 0.
    tmp.write(eeprom(1, 0x52), counting(32));
    tmp.write(eeprom(0, 0x52), counting(16));

    CaptureSubscriber capture;
    const auto prints = daemon::collect_eeprom_fingerprints(tmp.root(), PicType::NoPic, 4);
    ASSERT_EQ(prints.size(), 4U);
    EXPECT_EQ(prints[0], "i2c0-0x50:sha256:be45cb2605bf36bebde684841a28f0fd");
    EXPECT_EQ(prints[1], std::nullopt);
    ASSERT_TRUE(prints[2].has_value());
    EXPECT_TRUE(prints[2]->starts_with("i2c1-0x52:sha256:"));
    EXPECT_EQ(prints[2]->size(), std::string("i2c1-0x52:sha256:").size() + 32);
    EXPECT_EQ(prints[3], std::nullopt);

    const auto lines = capture.with_message(FINGERPRINT_LINE);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].field("slot"), "0");
    EXPECT_EQ(lines[0].field("bus"), "0");
    EXPECT_EQ(lines[0].field("addr"), "0x50");
    EXPECT_EQ(lines[0].field("fingerprint"), prints[0]);
    EXPECT_EQ(lines[1].field("slot"), "2");
    EXPECT_EQ(lines[1].field("bus"), "1");
}

TEST(SimDaemonChainHandover, FingerprintsOnlyOnBoardsWithoutControllers) {
    TempRoot tmp;
    tmp.write(eeprom(1, 0x50), counting(32));
    for (const PicType kind : {PicType::Pic16F1704, PicType::DsPic33EP}) {
        SCOPED_TRACE(std::string(brovand_asic::debug_name(kind)));
        CaptureSubscriber capture;
        EXPECT_TRUE(daemon::collect_eeprom_fingerprints(tmp.root(), kind, 3).empty());
        EXPECT_FALSE(capture.contains(FINGERPRINT_LINE));
    }
    EXPECT_TRUE(daemon::collect_eeprom_fingerprints(tmp.root(), PicType::NoPic, 0).empty());
}

TEST(SimDaemonChainHandover, SlotsPastTheAddressRangeGetNoFingerprint) {
    TempRoot tmp;
    // 0x50 + 176 wraps to 0x00 in a byte: that device must never be read.
    tmp.write(eeprom(1, 0x00), counting(32));
    tmp.write(eeprom(1, 0xFF), counting(32));
    const auto prints = daemon::collect_eeprom_fingerprints(tmp.root(), PicType::NoPic, 177);
    ASSERT_EQ(prints.size(), 177U);
    EXPECT_TRUE(prints[175].has_value());  // 0x50 + 175 = 0xFF
    EXPECT_EQ(prints[176], std::nullopt);
}

}  // namespace

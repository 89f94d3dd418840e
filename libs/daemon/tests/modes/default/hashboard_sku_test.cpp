/*
 * Checks how a hashboard's SKU follows from the first two bytes of its EEPROM, first with the
 * plain lookups and then with classify_hashboard_skus on a temporary sysfs tree. The classifier
 * goes through the chain list by position, looks for an EEPROM at 0x50 plus that position on I2C
 * buses 0 and 1, and logs the result. It returns a map from chain id to profile index that holds
 * only boards with an index. Log events are therefore checked beside the map, since they alone
 * tell an unknown board from an unreadable one.
 */
#include <brovand/modes/default/hashboard_sku.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using Kind = daemon::HashboardSku::Kind;

constexpr std::string_view CLASSIFIED =
    "Wave K: hashboard SKU classified from EEPROM preamble (telemetry only — no profile selection, no voltage "
    "change)";
constexpr std::string_view UNAVAILABLE = "Wave K: hashboard EEPROM preamble unavailable — SKU unclassified";

// Builds the sysfs name with the address as four hex digits: bus 1 and 0x50 give
// /sys/bus/i2c/devices/1-0050/eeprom, which fits the buffer easily.
std::string eeprom(int bus, int address) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/sys/bus/i2c/devices/%d-%04x/eeprom", bus, address);
    return buf;
}

// The size must be at least 2, because both preamble bytes are written without a check. The filler
// is neither 0x00 nor 0xff, so the rest does not look blank.
std::string image(std::uint8_t b0, std::uint8_t b1, std::size_t size = 256) {
    std::string s(size, '\x5a');
    s[0] = static_cast<char>(b0);
    s[1] = static_cast<char>(b1);
    return s;
}

TEST(DaemonHashboardSku, SkuFromPreamble) {
    EXPECT_EQ(daemon::sku_from_preamble({0x04, 0x11}), daemon::HashboardSku(Kind::Bhb42601));
    EXPECT_EQ(daemon::sku_from_preamble({0x05, 0x11}), daemon::HashboardSku(Kind::Bhb56902));
    // The same two bytes in reverse order are no match, so the order of reading matters.
    EXPECT_EQ(daemon::sku_from_preamble({0x11, 0x04}), std::nullopt);
    EXPECT_EQ(daemon::sku_from_preamble({0x04, 0x12}), std::nullopt);
    EXPECT_EQ(daemon::sku_from_preamble({0x00, 0x00}), std::nullopt);
}

TEST(DaemonHashboardSku, SiliconProfileIndex) {
    // The indices do not follow the board numbers: Bhb42641 is 3 while Bhb42631 is 4. Sorting or
    // renumbering would pick another board's profile.
    const std::pair<Kind, std::optional<std::uint8_t>> cases[] = {
        {Kind::Bhb42601, 0},  {Kind::Bhb42603, 1},  {Kind::Bhb42621, 2},  {Kind::Bhb42641, 3},
        {Kind::Bhb42631, 4},  {Kind::Bhb42632, 5},  {Kind::Bhb42651, 6},  {Kind::Bhb42801, 7},
        {Kind::Bhb42811, 8},  {Kind::Bhb42821, 9},  {Kind::Bhb42831, 10}, {Kind::Bhb42803, 11},
        {Kind::Bhb42611, 12}, {Kind::Bhb42701, 13}, {Kind::Bhb42841, std::nullopt},
        {Kind::Bhb56902, std::nullopt}, {Kind::BhbS11, std::nullopt}, {Kind::BhbS17, std::nullopt},
        {Kind::BhbT15, std::nullopt},
    };
    for (const auto& [kind, index] : cases) {
        SCOPED_TRACE(brovand_hal::eeprom::debug(daemon::HashboardSku(kind)));
        EXPECT_EQ(daemon::silicon_profile_sku_index(daemon::HashboardSku(kind)), index);
    }
    // This SKU carries a value and is made by its own function, so it does not fit into the table
    // of plain kinds.
    EXPECT_EQ(daemon::silicon_profile_sku_index(daemon::HashboardSku::bhb_s9(2)), std::nullopt);
}

TEST(SimDaemonHashboardSku, ClassifiesEachSlot) {
    TempRoot tmp;
    // Slot 0: blank on bus 1, BHB42601 on bus 0.
    tmp.write(eeprom(1, 0x50), std::string(256, '\xff'));
    tmp.write(eeprom(0, 0x50), image(0x04, 0x11));
    // Slot 1: a NoPic board: logged, no index to store.
    tmp.write(eeprom(1, 0x51), image(0x05, 0x11, 2));
    // Slot 2: one byte counts as unreadable.
    tmp.write(eeprom(1, 0x52), std::string(1, '\x04'));
    // Slot 3: readable, unknown preamble.
    tmp.write(eeprom(0, 0x53), image(0x12, 0x34));

    // The position in this list selects the address, and the id is only the key of the result:
    // chain 6 is slot 0 and is read at 0x50.
    const std::vector<std::uint8_t> chain_ids{6, 7, 8, 9};
    CaptureSubscriber capture;
    const auto map = daemon::classify_hashboard_skus(tmp.root(), PicType::NoPic, chain_ids);
    // Only chain 6 has an entry, with index 0. Slot 1 is recognized but has no index, slot 2 is
    // unreadable and slot 3 unknown.
    EXPECT_EQ(map, (daemon::ChainSkuMap{{6, 0}}));

    struct Line {
        const char* slot;
        const char* preamble;
        const char* sku;
    };
    // An unknown but readable preamble is still logged as classified, with "none" as its SKU; slot
    // 2 is missing because it takes the other message.
    const Line lines[] = {{"0", "0x04 0x11", "Bhb42601"}, {"1", "0x05 0x11", "Bhb56902"}, {"3", "0x12 0x34", "none"}};
    const auto classified = capture.with_message(CLASSIFIED);
    // Has to stop the test on a mismatch, since the loop below indexes `lines` by the number of
    // captured events.
    ASSERT_EQ(classified.size(), std::size(lines));
    for (std::size_t i = 0; i < classified.size(); ++i) {
        SCOPED_TRACE(lines[i].slot);
        EXPECT_EQ(classified[i].field("slot"), lines[i].slot);
        EXPECT_EQ(classified[i].field("preamble"), lines[i].preamble);
        EXPECT_EQ(classified[i].field("sku"), lines[i].sku);
    }

    const auto unavailable = capture.with_message(UNAVAILABLE);
    ASSERT_EQ(unavailable.size(), 1U);
    EXPECT_EQ(unavailable[0].field("slot"), "2");
    EXPECT_EQ(unavailable[0].target, "brovand::daemon");
}

TEST(SimDaemonHashboardSku, BoardsWithControllersAreNotRead) {
    TempRoot tmp;
    // A valid image is in place, so an empty map can only mean that the board kind kept it from
    // being read.
    tmp.write(eeprom(1, 0x50), image(0x04, 0x11));
    const std::vector<std::uint8_t> chain_ids{1, 2, 3};
    for (const PicType kind : {PicType::Pic16F1704, PicType::DsPic33EP}) {
        CaptureSubscriber capture;
        EXPECT_TRUE(daemon::classify_hashboard_skus(tmp.root(), kind, chain_ids).empty());
        EXPECT_TRUE(capture.events().empty());
    }
}

TEST(SimDaemonHashboardSku, StopsWhereTheAddressLeavesTheByte) {
    TempRoot tmp;
    // 0x50 + 176 would wrap to 0x00.
    tmp.write(eeprom(1, 0x00), image(0x04, 0x11));
    // Slots 0 to 175 use the addresses 0x50 to 0xff; the 177th entry, slot 176, is the first that
    // no longer fits into a byte.
    std::vector<std::uint8_t> chain_ids(177);
    for (std::size_t i = 0; i < chain_ids.size(); ++i) chain_ids[i] = static_cast<std::uint8_t>(i);
    CaptureSubscriber capture;
    EXPECT_TRUE(daemon::classify_hashboard_skus(tmp.root(), PicType::NoPic, chain_ids).empty());
    // One message for each address that exists and none for slot 176: the walk ends there without
    // a log line.
    EXPECT_EQ(capture.with_message(UNAVAILABLE).size(), 176U);
    // The image planted at address 0x00 would show up here if the address wrapped around.
    EXPECT_TRUE(capture.with_message(CLASSIFIED).empty());
}

}  // namespace

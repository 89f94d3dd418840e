/*
 * Checks how a chip ID and an optional configured model become effective constants, and how these
 * reach the chain slots and the connector map. The table tests call resolve_profile on an empty
 * root and pass its result to slot_pic_for_chain. The ProfileRig tests run resolve_miner_profile
 * on a whole context, which rewrites the slots and logs what it chose. The connector tests use the
 * chip_spec already stored in the context, so it has to be set before the call. Expected lists
 * follow the order of the chain numbers or indices given.
 */
#include <brovand/modes/default/miner_profile.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand/modes/default/context.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand::daemon {
namespace {

using brovand_asic::drivers::chip_spec_for;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using Addrs = std::vector<std::uint8_t>;

std::optional<std::string> no_model() { return std::nullopt; }

// A root with no hash-board EEPROM and the EEPROM controller check off.
struct BareRoot {
    TempRoot temp;
    // Keeps the variable unset for as long as the root lives, so a value in the calling shell
    // can't change what the resolution finds.
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    brovand_hal::HwEnv env;
    BareRoot() { env.root = temp.root(); }
};

// A context with chain slots of the given chain numbers on a bare root.
struct ProfileRig {
    // Declared before ctx, so it is destroyed after it: the temporary directory is still there
    // while the context goes away.
    BareRoot bare;
    std::shared_ptr<DaemonContext> ctx;

    explicit ProfileRig(std::vector<std::uint8_t> chain_ids, std::optional<std::string> model = std::nullopt) {
        DaemonSeams seams;
        seams.hw.root = bare.env.root;
        seams.hw.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        config::BrovandConfig config;
        config.mining.model = std::move(model);
        ctx = DaemonContext::create(std::move(config), "test", brovand_common::sync::CancellationToken{},
                                    std::move(seams));
        for (const std::uint8_t id : chain_ids) {
            FpgaChainSlot slot;
            slot.chain_id = id;
            slot.pic_address = 0x7F;  // stale: resolution must overwrite it
            ctx->chains.push_back(std::move(slot));
        }
    }
    // Reads the slots back in the order of the chain_ids given to the constructor, so expected
    // addresses line up with chain numbers by index.
    [[nodiscard]] std::vector<std::optional<std::uint8_t>> addresses() const {
        std::vector<std::optional<std::uint8_t>> out;
        for (const auto& s : ctx->chains) out.push_back(s.pic_address);
        return out;
    }
};

TEST(MinerProfileResolve, EffectiveConstantsPerChipIdAndModel) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        std::optional<std::string> model;
        std::string_view row_model;  // empty: no row
        std::uint8_t chips;
        PicType pic_type;
        Addrs addrs;
        std::optional<std::string_view> runtime_profile;
        bool legacy;
    };
    // The chip ID finds the row and the model then replaces single values. For 0x1397 with "T17+"
    // the row stays Antminer S17, while 44 chips, Pic16F1704 and 0x50 to 0x52 come from the model.
    // "s17e" changes the runtime profile alone and keeps the row's 48 chips. Upper and lower case
    // both match, and an unknown model leaves the row as it is. Without a row the S9 values apply,
    // though "s17" still sets the controller kind.
    const Case cases[] = {
        {"S9", 0x1387, no_model(), "Antminer S9", 63, PicType::Pic16F1704, {0x55, 0x56, 0x57}, {}, false},
        {"S19 Pro", 0x1398, no_model(), "Antminer S19 Pro", 114, PicType::DsPic33EP, {0x20, 0x21, 0x22}, {}, false},
        {"0x1372 is the S23 row", 0x1372, no_model(), "Antminer S23", 90, PicType::NoPic, {}, {}, false},
        {"S19 XP row has no addresses", 0x1366, no_model(), "Antminer S19 XP", 110, PicType::NoPic, {}, {}, false},
        {"T17+ over the S17 row", 0x1397, "T17+", "Antminer S17", 44, PicType::Pic16F1704, {0x50, 0x51, 0x52},
         "x17-t17plus-pic16-44", true},
        {"T17", 0x1397, "t17", "Antminer S17", 30, PicType::Pic16F1704, {0x50, 0x51, 0x52}, "x17-t17-pic16-30",
         true},
        {"S17 keeps the row's addresses", 0x1397, "s17", "Antminer S17", 48, PicType::DsPic33EP,
         {0x20, 0x21, 0x22}, "x17-s17-dspic-48", false},
        {"S17e: row chips", 0x1397, "s17e", "Antminer S17", 48, PicType::DsPic33EP, {0x20, 0x21, 0x22},
         "x17-s17e-dspic-planned", false},
        {"T17e", 0x1397, "t17e", "Antminer S17", 48, PicType::Pic16F1704, {0x50, 0x51, 0x52},
         "x17-t17e-pic16-planned", true},
        {"entry without list or kind", 0x1398, "s19", "Antminer S19 Pro", 76, PicType::DsPic33EP,
         {0x20, 0x21, 0x22}, {}, false},
        {"entry's own list", 0x1362, "s19jproam2", "Antminer S19j Pro", 126, PicType::DsPic33EP,
         {0x20, 0x21, 0x22}, {}, false},
        {"entry's empty list wins over the row", 0x1398, "s21", "Antminer S19 Pro", 108, PicType::NoPic, {}, {},
         false},
        {"unknown model", 0x1387, "no-such-miner", "Antminer S9", 63, PicType::Pic16F1704, {0x55, 0x56, 0x57}, {},
         false},
        {"no row", 0x1391, no_model(), "", 63, PicType::Pic16F1704, {0x55, 0x56, 0x57}, {}, false},
        {"no row, x17 kind", 0x1391, "s17", "", 63, PicType::DsPic33EP, {0x55, 0x56, 0x57}, {}, false},
    };
    const BareRoot bare;
    const brovand_hal::HwEnv& env = bare.env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = resolve_profile(env, c.chip_id, c.model);
        ASSERT_TRUE(r);
        // An empty row_model stands for a chip ID without a row: the profile pointer must then be
        // null, yet the remaining constants below are still filled in.
        if (c.row_model.empty()) {
            EXPECT_EQ(r->profile, nullptr);
        } else {
            ASSERT_NE(r->profile, nullptr);
            EXPECT_EQ(r->profile->model, c.row_model);
        }
        EXPECT_EQ(r->chip_id, c.chip_id);
        EXPECT_EQ(r->chips_per_chain, c.chips);
        EXPECT_EQ(r->pic_type, c.pic_type);
        EXPECT_EQ(r->pic_addrs, c.addrs);
        EXPECT_EQ(r->runtime_profile, c.runtime_profile);
        EXPECT_EQ(r->legacy_x17_layered, c.legacy);
    }
    // Chip ID 0 gives no result at all, even with a model that is known: the model can't stand in
    // for the chip ID.
    EXPECT_FALSE(resolve_profile(env, 0, std::string("t17+")));
}

TEST(MinerProfileResolve, SlotsGetTheAddressOfTheirChainNumber) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        std::optional<std::string> model;
        std::uint8_t chain_id;
        std::optional<std::uint8_t> addr;
    };
    // A chain's index in the row's chain list picks the address. S9 chains are 6, 7, 8, so chain 8
    // has index 2 and gets 0x57, while chain 9 isn't listed and gets none. Being listed isn't
    // enough: L9 chain 4 has index 3, which is past the end of the address list.
    const Case cases[] = {
        {"S9 first", 0x1387, no_model(), 6, 0x55},      {"S9 last", 0x1387, no_model(), 8, 0x57},
        {"S9 chain 9", 0x1387, no_model(), 9, {}},      {"S19 Pro chain 2", 0x1398, no_model(), 2, 0x21},
        {"S19 Pro chain 6", 0x1398, no_model(), 6, {}}, {"S19 XP", 0x1366, no_model(), 1, {}},
        {"T17+ chain 3", 0x1397, "t17+", 3, 0x52},     {"L9 chain 4 past the list", 0x1489, no_model(), 4, {}},
        {"no row chain 7", 0x1391, no_model(), 7, 0x56}, {"no row chain 1", 0x1391, no_model(), 1, {}},
    };
    const BareRoot bare;
    const brovand_hal::HwEnv& env = bare.env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = resolve_profile(env, c.chip_id, c.model);
        ASSERT_TRUE(r);
        const SlotPic pic = slot_pic_for_chain(*r, c.chain_id);
        EXPECT_EQ(pic.pic_address, c.addr);
        // The controller kind belongs to the whole profile, so a slot gets it even when no address
        // was found for its chain.
        EXPECT_EQ(pic.pic_type, r->pic_type);
    }
}

TEST(MinerProfileResolve, ContextTakesTheRowAndLogsTheLegacyLayer) {
    // Chain 9 isn't in the row's list, so this one rig covers both a slot that gets an address and
    // a slot that loses its old one.
    ProfileRig rig({1, 2, 3, 9}, "T17+");
    rig.ctx->chip_id = 0x1397;
    CaptureSubscriber logs;

    resolve_miner_profile(*rig.ctx);

    EXPECT_EQ(rig.ctx->chip_spec, chip_spec_for(0x1397));
    // The last slot held 0x7F before the call. It must end up empty, because an address left over
    // from before could belong to a different controller.
    EXPECT_EQ(rig.addresses(),
              (std::vector<std::optional<std::uint8_t>>{0x50, 0x51, 0x52, std::nullopt}));
    for (const auto& s : rig.ctx->chains) EXPECT_EQ(s.pic_type, PicType::Pic16F1704);

    const auto info = logs.with_message("MinerProfile loaded — model-specific constants active for Antminer S17");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(info[0].target, "brovand::daemon");
    EXPECT_EQ(info[0].field("chip_id"), "0x1397");
    EXPECT_EQ(info[0].field("model"), "Antminer S17");
    // Fields are compared as text, so the format counts too: an optional is written as Some("...")
    // and addresses as two-digit hex in brackets.
    EXPECT_EQ(info[0].field("runtime_profile"), "Some(\"x17-t17plus-pic16-44\")");
    EXPECT_EQ(info[0].field("chips_per_chain"), "44");
    EXPECT_EQ(info[0].field("pic_type"), "Pic16F1704");
    EXPECT_EQ(info[0].field("pic_addrs"), "[0x50, 0x51, 0x52]");
    EXPECT_EQ(info[0].field("default_freq"), "500");
    const auto legacy =
        logs.with_message("Legacy x17 runtime profile is layered on top of a shared chip-family anchor profile");
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_EQ(legacy[0].level, brovand_common::log::Level::Warn);
    // The record carries the model as it was configured, in upper case, although the lookup itself
    // ignores case.
    EXPECT_EQ(legacy[0].field("config_model"), "T17+");
    EXPECT_EQ(legacy[0].field("anchor_profile"), "Antminer S17");
    EXPECT_EQ(legacy[0].field("effective_chips_per_chain"), "44");
    EXPECT_EQ(legacy[0].field("effective_pic_addrs"), "[0x50, 0x51, 0x52]");
}

TEST(MinerProfileResolve, ChipWithoutRowFallsBackToS9AndClearsTheProfile) {
    ProfileRig rig({6, 7, 8, 1});
    // A row from another chip is put in first, so the null check below proves that it was cleared
    // and not merely never set.
    rig.ctx->chip_spec = chip_spec_for(0x1398);
    rig.ctx->chip_id = 0x1391;
    // Made after the rig, so records from creating the context aren't captured. The last check
    // needs this, as it expects one event in total.
    CaptureSubscriber logs;

    resolve_miner_profile(*rig.ctx);

    EXPECT_EQ(rig.ctx->chip_spec, nullptr);
    EXPECT_EQ(rig.addresses(), (std::vector<std::optional<std::uint8_t>>{0x55, 0x56, 0x57, std::nullopt}));
    const auto warn = logs.with_message(
        "No MinerProfile for chip ID 0x1391 — using S9 defaults. This ASIC type may not be fully supported.");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(warn[0].field("chip_id"), "0x1391");
    EXPECT_EQ(logs.events().size(), 1u);
}

TEST(MinerProfileResolve, ChipIdZeroChangesNothing) {
    // chip_id isn't assigned here and keeps the value the context was created with. The spec, the
    // slots and the first slot's kind must all survive, including the old 0x7F.
    ProfileRig rig({6, 7});
    rig.ctx->chip_spec = chip_spec_for(0x1398);
    rig.ctx->chains[0].pic_type = PicType::DsPic33EP;
    CaptureSubscriber logs;

    resolve_miner_profile(*rig.ctx);

    EXPECT_EQ(rig.ctx->chip_spec, chip_spec_for(0x1398));
    EXPECT_EQ(rig.addresses(), (std::vector<std::optional<std::uint8_t>>{0x7F, 0x7F}));
    EXPECT_EQ(rig.ctx->chains[0].pic_type, PicType::DsPic33EP);
    EXPECT_TRUE(logs.events().empty());
}

// ---- connector map ------------------------------------------------------------

TEST(ConnectorMap, PositionsOfChainNumbers) {
    struct Case {
        const char* name;
        std::uint16_t row;  // 0: no profile
        std::vector<std::uint8_t> chain_ids;
        std::vector<std::uint32_t> positions;
    };
    // A chain number that isn't listed gets position 0, so two chains can share it. Without a
    // profile the list is 6, 7, 8, and {8, 6, 1} becomes {2, 0, 0}: chain 6 really is first, chain
    // 1 is just unknown.
    const Case cases[] = {
        {"S9 row", 0x1387, {6, 7, 8}, {0, 1, 2}},
        {"S19 Pro row", 0x1398, {1, 2, 3}, {0, 1, 2}},
        {"missing chain number shares position 0", 0x1387, {9, 8}, {0, 2}},
        {"no profile uses 6, 7, 8", 0, {8, 6, 1}, {2, 0, 0}},
        {"L9 fourth chain", 0x1489, {4}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileRig rig(c.chain_ids);
        rig.ctx->chip_spec = c.row != 0 ? chip_spec_for(c.row) : nullptr;
        std::vector<std::size_t> indices(c.chain_ids.size());
        // Three chains give the indices 2, 1, 0. The expected positions are reversed to match,
        // which shows that results follow the indices and not the slot order.
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = indices.size() - 1 - i;  // any order
        std::vector<std::uint32_t> expected(c.positions.rbegin(), c.positions.rend());
        EXPECT_EQ(map_chains_to_connectors(indices, *rig.ctx), expected);
    }
}

TEST(ConnectorMap, EmptyChainListMapsEverythingToPositionZero) {
    static constexpr std::array<std::uint8_t, 0> NONE{};
    // A copy of the row, so emptying its chain list doesn't touch the entry that chip_spec_for
    // hands to the other tests.
    brovand_asic::drivers::ChipSpec row = *chip_spec_for(0x1398);
    row.chain_ids = NONE;
    EXPECT_EQ(connector_position(&row, 1), 0u);
    // With its normal list 1, 2, 3 this row would put chain 3 at position 2.
    EXPECT_EQ(connector_position(&row, 3), 0u);
}

TEST(ConnectorMap, ControllerAddressOfPosition) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::uint16_t row;  // 0: no profile
        std::uint32_t position;
        std::uint8_t addr;
    };
    // The model's list is tried first, then the row's, then the defaults from 0x55. "t17+" on the
    // S9 row thus gives 0x50, not 0x55. Position 4 with neither model nor profile gives 0x55, not
    // 0x59, since a position past the end gets the first default. An empty model list is skipped
    // here, so "s21" reaches the row's 0x21, whereas resolve_profile keeps that empty list.
    const Case cases[] = {
        {"S9", no_model(), 0x1387, 1, 0x56},
        {"S19 Pro", no_model(), 0x1398, 2, 0x22},
        {"S19 XP without a model", no_model(), 0x1366, 0, 0x55},
        {"S19 XP third", no_model(), 0x1366, 2, 0x57},
        {"T17+ on the S9 row", "t17+", 0x1387, 0, 0x50},
        {"T17+ on the S19 row", "T17+", 0x1398, 2, 0x52},
        {"T17+ position 3 falls to the row", "t17+", 0x1489, 3, 0x55},
        {"T17+ position 3 without a row", "t17+", 0, 3, 0x55},
        {"S17 uses the row", "s17", 0x1397, 1, 0x21},
        {"entry list", "s19jproam2", 0x1387, 0, 0x20},
        {"entry's empty list falls through", "s21", 0x1398, 1, 0x21},
        {"no profile, no model, position 4", no_model(), 0, 4, 0x55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pic_address_for_position(c.position, c.model, c.row != 0 ? chip_spec_for(c.row) : nullptr),
                  c.addr);
    }
}

TEST(ConnectorMap, FilteredSequenceYieldsListedAddressesLazily) {
    ProfileRig rig({6, 7, 8});
    rig.ctx->chip_spec = chip_spec_for(0x1387);
    auto list = std::make_shared<InitPicList>();
    list->addrs = {0x57, 0x55};

    // The indices stand for 0x55, 0x56, 0x57, 0x55. Only 0x56 is missing from the list and drops
    // out. The order comes from the indices, not from the list, and the repeated index is kept.
    EXPECT_EQ(pic_addresses_for_chains({0, 1, 2, 0}, *rig.ctx, list).collect(), (Addrs{0x55, 0x57, 0x55}));

    auto seq = pic_addresses_for_chains({0, 1}, *rig.ctx, list);
    EXPECT_EQ(seq.next(), std::optional<std::uint8_t>(0x55));
    {
        // A sequence that still held this mutex after next() would block here for good, as both
        // run on one thread. The address added now is seen by the next step, so the list can't
        // have been copied at the start.
        std::lock_guard lock(list->mutex);  // not held between steps
        list->addrs.push_back(0x56);
    }
    EXPECT_EQ(seq.next(), std::optional<std::uint8_t>(0x56));
    EXPECT_EQ(seq.next(), std::nullopt);

    // An empty list lets nothing through; it doesn't mean that there is no filter.
    EXPECT_TRUE(pic_addresses_for_chains({0, 1, 2}, *rig.ctx, std::make_shared<InitPicList>()).collect().empty());
}

}  // namespace
}  // namespace brovand::daemon

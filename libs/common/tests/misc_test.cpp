#include <brovand_common/misc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace brovand_common::misc;
using namespace std::chrono_literals;

const Instant T0 = Instant{} + 1000s;

TEST(ChainSetpointRegistry, LaterRecordReplacesEarlierPerChain) {
    ChainSetpointRegistry reg;
    reg.record(2, 12000, false, T0);
    reg.record(2, 12500, true, T0 + 1s);
    reg.record(1, 13000, false, T0 + 2s);
    const auto all = reg.snapshot();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all.at(2), (ChainSetpoint{T0 + 1s, 12500, true}));
    EXPECT_EQ(all.at(1), (ChainSetpoint{T0 + 2s, 13000, false}));
}

TEST(ChainSetpointRegistry, FreshReadHonoursAgeAndRange) {
    ChainSetpointRegistry reg;
    reg.record(1, 12000, false, T0);
    reg.record(2, 0, false, T0);
    reg.record(3, 15141, false, T0);
    reg.record(4, 15140, true, T0);
    reg.record(5, 1, false, T0 + 200s);  // stamped after the reader's now

    // Out-of-range values are stored, only the reader skips them.
    EXPECT_EQ(reg.snapshot().size(), 5U);

    struct Case {
        Instant now;
        std::vector<std::uint8_t> ids;
    };
    const Case cases[] = {
        {T0, {1, 4, 5}},
        {T0 + 90s, {1, 4, 5}},
        {T0 + 90s + 1ns, {5}},
        {T0 + 91s, {5}},
        {T0 + 290s, {5}},
        {T0 + 290s + 1ns, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> got;
        for (const auto& [id, sp] : reg.fresh(c.now)) got.push_back(id);
        EXPECT_EQ(got, c.ids) << (c.now - T0).count() << " ns";
    }
}

TEST(ChainSetpointRegistry, ProcessWideRegistryIsSharedAndStampsNow) {
    auto& reg = chain_setpoint_registry();
    EXPECT_EQ(&reg, &chain_setpoint_registry());
    const auto before = std::chrono::steady_clock::now();
    record_chain_setpoint(200, 11111, true);
    const auto sp = reg.snapshot().at(200);
    EXPECT_EQ(sp.value_mv, 11111);
    EXPECT_TRUE(sp.fw_8a);
    EXPECT_GE(sp.recorded_at, before);
    EXPECT_LE(sp.recorded_at, std::chrono::steady_clock::now());
}

TEST(VoltageReplyErrors, DisplayTexts) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {BareVoltageReplyError::not_bare_shape(0x3A).to_string(),
         "reply not bare-shape (cmd_echo=0x3A != 0x3B); framed decode unsupported — readback unreliable"},
        {BareVoltageReplyError::not_bare_shape(0x0b).to_string(),
         "reply not bare-shape (cmd_echo=0x0B != 0x3B); framed decode unsupported — readback unreliable"},
        {BareVoltageReplyError::above_max(16000).to_string(),
         "decoded 16000 mV > dsPIC max 15140 mV — reply misframed, readback unreliable"},
        {FramedAdcReplyError::too_short(1).to_string(),
         "framed 0x3A ADC reply too short (1 bytes); need 2 raw ADC bytes"},
        {FramedAdcReplyError::below_zero(0xfff0).to_string(),
         "framed 0x3A ADC raw 0xFFF0 scales below 0 mV (above dead-rail band) — reply misframed / bus noise"},
        {FramedAdcReplyError::dead_rail(5).to_string(),
         "framed 0x3A ADC raw 0x0005 decodes to ~0 V — chip rail provably NOT energized (DEAD rail)"},
        {FramedAdcReplyError::above_max(0x3c, 70000).to_string(),
         "framed 0x3A ADC raw 0x003C decoded 70000 mV > dsPIC max 15140 mV — reply misframed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(static_cast<std::uint16_t>(FramedAdcReplyError::dead_rail(5).tag), 2);
}

TEST(ExtraHeartbeatChainIds, SecondaryOnlyWhenPresentAndDistinct) {
    EXPECT_EQ(extra_heartbeat_chain_ids(2, true, 2), std::vector<std::uint8_t>{});
    EXPECT_EQ(extra_heartbeat_chain_ids(2, true, 3), std::vector<std::uint8_t>{3});
    EXPECT_EQ(extra_heartbeat_chain_ids(2, false, 3), std::vector<std::uint8_t>{});
}

}  // namespace

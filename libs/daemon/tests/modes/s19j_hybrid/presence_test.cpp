#include <brovand/modes/s19j_hybrid/presence.hpp>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>

#include "chain_rig.hpp"

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using Body = std::vector<std::uint8_t>;

Body chip_reply(std::uint8_t addr) { return {0x13, 0x62, 0x03, 0x00, addr, 0x00, 0x00, 0x00, 0x00}; }

TEST(HybridPresence, SummaryClassifiesEveryBody) {
    EXPECT_EQ(summarize_presence_frames({}),
              "count=0 chipid_like=0 unique_chip_addrs=0 duplicate_chipid=0 nonce_like=0 other=0 malformed=0 "
              "chip_preview=none first=none");
    Body nonce = chip_reply(0x04);
    nonce[8] = 0x80;
    Body other = chip_reply(0x06);
    other[5] = 0x01;
    Body eleven = chip_reply(0x08);
    eleven.resize(11);
    const std::vector<Body> mixed = {chip_reply(0x02), chip_reply(0x02), nonce, other, eleven};
    EXPECT_EQ(summarize_presence_frames(mixed),
              "count=5 chipid_like=2 unique_chip_addrs=1 duplicate_chipid=1 nonce_like=1 other=1 malformed=1 "
              "chip_preview=02 first=[13, 62, 03, 00, 02, 00, 00, 00, 00]");
    // Ten chips in reverse order: the eight smallest, ascending.
    std::vector<Body> ten;
    for (int i = 9; i >= 0; --i) ten.push_back(chip_reply(static_cast<std::uint8_t>(2 * i)));
    const std::string s = summarize_presence_frames(ten);
    EXPECT_NE(s.find(" chip_preview=00,02,04,06,08,0A,0C,0E first=[13, 62, 03, 00, 12,"), std::string::npos) << s;
    EXPECT_EQ(parse_unique_chip_addrs(s), 10U);
}

TEST(HybridPresence, FieldExtractionTakesTheFirstMatchingToken) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    for (const Case& c : {Case{"read_error=timed out", 0}, Case{"unique_chip_addrs=", 0},
                          Case{"unique_chip_addrs=-1", 0}, Case{"unique_chip_addrs=4294967296", 0},
                          Case{"unique_chip_addrs=+7", 7}, Case{"count=3  unique_chip_addrs=12 x", 12},
                          Case{"unique_chip_addrs=x unique_chip_addrs=5", 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_unique_chip_addrs(c.text), c.value);
    }
    EXPECT_EQ(summary_field_u32("count=9 chipid_like=3", "count="), 9U);
}

TEST(HybridPresence, ProbesCountTheChipsOfAPtyChain) {
    test::HybridChainRig rig(5);
    rig.link->set_response_len(9);
    // A reply already waiting on the line counts in the snapshot probe.
    rig.peer->inject(std::vector<std::uint8_t>{0xAA, 0x55, 0x13, 0x62, 0x03, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00});
    const auto snapshot = check_chip_presence(*rig.link);
    EXPECT_EQ(parse_unique_chip_addrs(snapshot), 6U) << snapshot;

    const auto probe = probe_chip_presence(*rig.link);
    ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
    EXPECT_EQ(probe->unique_chips, 5U) << probe->summary;
    EXPECT_NE(probe->summary.find("chip_preview=00,33,66,99,CC "), std::string::npos) << probe->summary;
    EXPECT_EQ(summary_field_u32(probe->summary, "count="), 5U);

    // A freshly opened backend still cuts 7-byte bodies: all malformed.
    rig.link->set_response_len(7);
    const auto short_bodies = probe_chip_presence(*rig.link);
    ASSERT_TRUE(short_bodies.has_value());
    EXPECT_EQ(short_bodies->unique_chips, 0U);
    EXPECT_EQ(summary_field_u32(short_bodies->summary, "malformed="),
              summary_field_u32(short_bodies->summary, "count="));
    EXPECT_GT(summary_field_u32(short_bodies->summary, "count="), 0U);
}

TEST(HybridPresence, CheckpointProbesOnlyWhenSwitchedOn) {
    test::HybridChainRig rig(3);
    rig.link->set_response_len(9);
    {
        const EnvOverride off = EnvOverride::unset("BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE");
        const int before = rig.peer->good_frames();
        CaptureSubscriber logs;
        verify_presence_after_phase(*rig.link, "post_a8");
        EXPECT_TRUE(logs.events().empty());
        rig.peer->pump();
        EXPECT_EQ(rig.peer->good_frames(), before);
    }
    const EnvOverride on("BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE", "1");
    CaptureSubscriber logs;
    verify_presence_after_phase(*rig.link, "post_a8");
    const auto p1 = logs.with_message(
        "[AM2-ABLATION] phase=post_a8 total_responding=3 unique_chip_ids=3 duplicate_id_collisions=0 "
        "chip_preview=00,55,AA");
    ASSERT_EQ(p1.size(), 1U);
    EXPECT_EQ(p1[0].field("chip_preview"), "00,55,AA");
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

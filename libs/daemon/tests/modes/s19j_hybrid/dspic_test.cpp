#include <brovand/modes/s19j_hybrid/dspic.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus0_rig.hpp"

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sync::CancellationToken;
using Bytes = std::vector<std::uint8_t>;

TEST(HybridDspicVersion, ReplyClassesAndExtraction) {
    struct Case {
        Bytes reply;
        std::optional<std::uint8_t> fw;
        const char* cls;
    };
    const Case cases[] = {
        {{0x82}, 0x82, "valid-fw"},
        {{0x05, 0x17, 0x89}, 0x89, "valid-fw"},
        {{0x17, 0x89, 0x00, 0x00, 0x00}, 0x89, "valid-fw"},
        {{0x17, 0x00, 0x89}, 0x89, "valid-fw"},
        {{0x17, 0x82, 0x86, 0x00}, 0x86, "valid-fw"},
        {{0x89, 0x89, 0x89, 0x89, 0x89}, std::nullopt, "repeated-fw-byte-bus-noise"},
        {{0x01, 0x02, 0x04, 0x08, 0x10}, std::nullopt, "shift-left-bus-noise"},
        {{0x41, 0x82}, std::nullopt, "shift-left-bus-noise"},
        {{0x00}, std::nullopt, "all-zero"},
        {{0xFF}, std::nullopt, "all-ff"},
        {{0x17, 0x41, 0x42}, std::nullopt, "unknown"},
        {{0x88}, std::nullopt, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(brovand_common::text::debug_hex_bytes(c.reply));
        EXPECT_EQ(extract_dspic_fw_byte(c.reply), c.fw);
        EXPECT_EQ(classify_dspic_version_reply(c.reply), c.cls);
    }
}

// Bus 0 with simulated dsPIC33s behind the I2C service, on a virtual clock.
struct PicBench : test::Bus0Rig {
    EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
    EnvOverride framed4 = EnvOverride::unset("BROVA_AM2_GET_VERSION_FRAMED_4B");

    std::shared_ptr<brovand_asic::sim::SimDspic33> attach(std::uint8_t addr, std::uint8_t fw) const {
        auto pic = std::make_shared<brovand_asic::sim::SimDspic33>(clock, fw);
        bus0->attach(addr, pic);
        return pic;
    }
};

TEST(HybridDspicVersion, ProbeRetriesNoiseAndNamesTheNewestSamplesWhenItGivesUp) {
    {
        PicBench b;
        const auto pic = b.attach(0x20, 0x89);
        pic->set_noise(brovand_asic::sim::SimDspic33::Noise::AllFf, 2);
        CaptureSubscriber logs;
        const auto fw = pic_get_version(*b.service, *b.clock, 0x20);
        ASSERT_TRUE(fw.has_value()) << fw.error().message();
        EXPECT_EQ(*fw, 0x89);
        const auto ok = logs.with_message("PIC service GET_VERSION OK");
        ASSERT_EQ(ok.size(), 1U);
        EXPECT_EQ(ok[0].field("fw"), "0x89");
        EXPECT_FALSE(
            logs.with_message("PIC service GET_VERSION did not return a valid firmware reply; clean whole-frame retry")
                .empty());
    }
    // Nobody at 0x21: every transaction fails, both default variants run out.
    PicBench b;
    CaptureSubscriber logs;
    const auto fw = pic_get_version(*b.service, *b.clock, 0x21);
    ASSERT_FALSE(fw.has_value());
    EXPECT_EQ(logs.with_message("PIC service GET_VERSION transaction failed (hard EIO); clean whole-frame retry").size(),
              30U);
    const std::string& text = fw.error().message();
    EXPECT_TRUE(text.starts_with("PIC service GET_VERSION failed at 0x21: no valid framed/short 0x17 response after 15 "
                                 "clean whole-frame retries per variant"))
        << text;
    const auto samples = text.substr(text.find("recent samples: "));
    EXPECT_NE(samples.find("recent samples: short-55aa17-bytewise#15:transaction-error:"), std::string::npos);
    EXPECT_NE(samples.find(" | short-55aa17-bytewise#10:transaction-error:"), std::string::npos);
    EXPECT_EQ(samples.find("#9:"), std::string::npos);
    EXPECT_EQ(samples.find("framed-"), std::string::npos);
}

// A stop during the retries ends them before the next transaction, without
// the back-off, and says so.
TEST(HybridDspicVersion, AStopEndsTheRetriesBeforeTheNextTransaction) {
    PicBench b;
    const auto pic = b.attach(0x20, 0x89);
    pic->set_noise(brovand_asic::sim::SimDspic33::Noise::AllFf, 20);
    CaptureSubscriber logs;
    CancellationToken token;
    brovand_hal::HwClock::Duration slept_at_stop{};
    constexpr const char* RETRY =
        "PIC service GET_VERSION did not return a valid firmware reply; clean whole-frame retry";
    brovand_common::sim::StopWhenLogged stop(token, RETRY, 3, [&] { slept_at_stop = b.clock->slept(); });
    const auto fw = pic_get_version(*b.service, *b.clock, 0x20, [token] { return token.is_cancelled(); });
    ASSERT_TRUE(stop.fired());
    ASSERT_FALSE(fw.has_value());
    EXPECT_EQ(fw.error().message(), "PIC service GET_VERSION at 0x20 abandoned: a stop was requested");
    EXPECT_EQ(logs.with_message(RETRY).size(), 3U);
    EXPECT_EQ(b.clock->slept(), slept_at_stop);
}

TEST(HybridDspicDisable, EveryAddressIsSwitchedOffInItsOwnFraming) {
    PicBench b;
    const auto target = b.attach(0x20, 0x86);
    const auto other = b.attach(0x21, 0x89);
    CaptureSubscriber logs;
    const std::uint8_t addrs[] = {0x22, 0x20, 0x21};  // nobody at 0x22
    disable_pic_voltage_best_effort(*b.service, b.clock, addrs, 0x20, true, 0x86, "bm1362-init-failed");
    const Bytes bare_beat = {0x55, 0xAA, 0x16};
    const Bytes framed_beat = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    const Bytes t = target->received_bytes();
    const Bytes o = other->received_bytes();
    EXPECT_TRUE(std::equal(bare_beat.begin(), bare_beat.end(), t.begin())) << brovand_common::text::debug_hex_bytes(t);
    EXPECT_TRUE(std::equal(framed_beat.begin(), framed_beat.end(), o.begin()))
        << brovand_common::text::debug_hex_bytes(o);
    const auto done = logs.with_message("PIC voltage disabled during best-effort teardown");
    ASSERT_EQ(done.size(), 2U);
    EXPECT_EQ(done[0].field("fw_hint"), "0x86");
    EXPECT_EQ(done[1].field("fw_hint"), "auto");
    EXPECT_EQ(done[1].field("reason"), "bm1362-init-failed");
    const auto failed = logs.with_message("PIC voltage disable failed during best-effort teardown");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].field("addr"), "0x22");
    EXPECT_EQ(logs.with_message("PIC heartbeat before best-effort disable failed (continuing)").size(), 1U);

    CaptureSubscriber quiet;
    disable_pic_voltage_best_effort(*b.service, b.clock, {}, 0x20, true, 0x86, "run-scope-drop-dspic-disable");
    EXPECT_TRUE(quiet.events().empty());
}

// The rule that ends the run: the twentieth failed beat in a row cancels the
// run's token and records its text; the extra controllers' failures never do.
TEST(HybridPicHeartbeat, TwentiethFailedTargetBeatCancelsTheRun) {
    PicBench b;
    const auto extra = b.attach(0x21, 0x89);
    const CancellationToken run;
    const CancellationToken stop = run.child_token();
    std::optional<std::string> recorded;
    CaptureSubscriber logs;
    // Nobody at the target 0x20: the thread's body runs here on the virtual
    // clock until the rule stops it.
    service_heartbeat_thread(*b.service, b.clock, 0x20, 0x89, {0x21}, stop, run,
                             [&](std::string text) { recorded = std::move(text); });
    EXPECT_TRUE(run.is_cancelled());
    const std::string text =
        "PIC heartbeat dead for 20 consecutive ticks — cancelling run to cut chain voltage (load-bearing safety rule)";
    EXPECT_EQ(recorded, text);
    ASSERT_EQ(logs.with_message(text).size(), 1U);
    std::size_t warns = 0;
    for (const auto& e : logs.events()) warns += e.message.starts_with("PIC heartbeat fail (");
    EXPECT_EQ(warns, 5U);  // 1, 2, 3, 10 and 20
    // The extra controller was fed on every one of the nineteen full ticks.
    EXPECT_EQ(extra->heartbeats(), 19);

    // Two runs of twelve failures with one good beat between them: 24
    // failures, never 20 in a row, and the run survives.
    PicBench healthy;
    const auto target = healthy.attach(0x20, 0x89);
    const CancellationToken run2;
    const CancellationToken stop2 = run2.child_token();
    brovand_hal::sim::FakeHwClock* clock = healthy.clock.get();
    int ticks = 0;
    clock->on_sleep([&, clock, stop2](auto) {
        if (clock->sleeps().back() != std::chrono::seconds(1)) return;
        ++ticks;
        if (ticks == 1 || ticks == 14) target->nack_transfers(1, 1'000'000);
        if (ticks == 13 || ticks == 26) target->nack_transfers(1, 0);
        if (ticks == 30) stop2.cancel();
    });
    CaptureSubscriber recovered;
    service_heartbeat_thread(*healthy.service, healthy.clock, 0x20, 0x89, {}, stop2, run2, [](std::string) {});
    EXPECT_EQ(recovered.with_message("PIC heartbeat OK after 12 fails").size(), 2U);
    EXPECT_FALSE(run2.is_cancelled());
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

#include <brovand/modes/s19j_hybrid/chain.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/serial_chain.hpp>

#include "chain_rig.hpp"

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using Bytes = std::vector<std::uint8_t>;

// Every switch of the initialisation unset except the hot-start reset skip
// (its frames go out at the fast rates, which the model cannot read at
// 115200), plus the ones a case sets.
struct Switches {
    std::vector<EnvOverride> env;
    using Set = std::vector<std::pair<std::string, std::string>>;
    explicit Switches(Set set = {}) {
        for (const char* name :
             {"BROVA_AM2_USE_FPGA_CHAIN", "BROVA_AM2_BM1362_COLD_BROADCAST_BOSMINER", "BROVA_AM2_POST_RESET_SETTLE_MS",
              "BROVA_AM2_INIT_CHAIN_INACTIVE_FIRST", "BROVA_AM2_CONTINUE_PAST_ZERO_ENUM", "BROVA_AM2_SKIP_FAST_UART",
              "BROVA_AM2_SKIP_115200_PER_CHIP", "BROVA_AM2_FASTUART_SWITCH_HOST_FIRST", "BROVA_AM2_BAUD_JIG_PLL1_RECLOCK",
              "BROVA_AM2_SKIP_FAST_PER_CHIP_LOOP", "BROVA_AM2_FAST_UART_BAUD", "BROVA_AM2_FAST_UART_VALUE",
              "BROVA_AM2_FASTUART_SETTLE_MS", "BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE",
              "BROVA_AM2_BM1362_RE018_COLD_SEQUENCE", "BROVA_AM2_FPGA_UART_RELAY_COLD",
              "BROVA_BM1362_ENABLE_UART_RELAY_LAB", "BROVA_AM2_MISC_CTRL_POST_FAST_BOSMINER"}) {
            bool overridden = false;
            for (const auto& [k, v] : set) overridden |= k == name;
            if (!overridden) env.push_back(EnvOverride::unset(name));
        }
        env.emplace_back("BROVA_AM2_SKIP_HOTSTART_BAUD_RESET", "1");
        for (auto& [k, v] : set) env.emplace_back(k, v);
    }
};

// A pty refuses the built-in UARTs' custom divisor: the fast-rate cases
// reach the same line under a name the kernel driver switches with BOTHER.
constexpr std::string_view FAST_LINE = "/dev/ttyPS1";

// The line's clock: every reading moves it a small step and every pause
// passes in full, and both let the chips take in what the host wrote so far,
// at the rate the line runs at then (as a drained UART has sent it).
class LineClock final : public brovand_hal::HwClock {
public:
    explicit LineClock(brovand_hal::sim::ChainPtyPeer* peer) : m_peer(peer) {}
    [[nodiscard]] Instant now() const override {
        const Instant t = m_now;
        m_now += std::chrono::milliseconds(25);
        m_peer->pump();
        return t;
    }
    void sleep(Duration d) override {
        m_now += d;
        m_peer->pump();
    }

private:
    brovand_hal::sim::ChainPtyPeer* m_peer;
    mutable Instant m_now{};
};

struct InitRig {
    test::HybridChainRig rig;
    explicit InitRig(std::size_t chips) : rig(chips, true) {
        rig.peer->link(FAST_LINE);
        rig.env.clock = std::make_shared<LineClock>(rig.peer.get());
    }
};

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Each frame of `expected` found in `line`, in order, from `from`; the
// position after the last match, or none.
std::optional<std::size_t> find_in_order(const Bytes& line, const std::vector<Bytes>& expected, std::size_t from = 0) {
    for (const Bytes& frame : expected) {
        auto it = std::search(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), frame.begin(), frame.end());
        if (it == line.end()) return std::nullopt;
        from = static_cast<std::size_t>(it - line.begin()) + frame.size();
    }
    return from;
}

TEST(HybridChainInit, CanonicalOrderOnTheLineWithTheExactFrames) {
    Switches sw;
    InitRig ir(126);
    auto& rig = ir.rig;
    const std::size_t start = rig.peer->received().size();
    CaptureSubscriber logs;
    auto r = init_asic_chain(rig.env, FAST_LINE, 126, 525, false);
    ASSERT_TRUE(r.has_value()) << r.error().display_chain();
    EXPECT_EQ(r->chips, 126U);
    EXPECT_EQ(r->chain->baud(), 3125000U);
    rig.peer->pump();
    const Bytes line = rig.peer->received();
    const Bytes head(line.begin() + static_cast<std::ptrdiff_t>(start), line.end());
    const Bytes misc = hex("55 AA 51 09 00 18 FF 0F C1 00 00");
    const Bytes inactive = hex("55 AA 53 05 00 00 03");
    // The setup block opens the line: nothing before the first broadcast.
    const Bytes a8 = hex("55 AA 51 09 00 A8 00 07 00 00 03");
    ASSERT_GE(head.size(), a8.size());
    EXPECT_TRUE(std::equal(a8.begin(), a8.end(), head.begin()));
    const auto after_setup = find_in_order(
        head, {a8, misc, misc, misc, hex("55 AA 51 09 00 A4 90 00 FF FF 1C"), inactive, inactive, inactive,
               hex("55 AA 40 05 00 00 1C"), hex("55 AA 40 05 02 00 01"), hex("55 AA 52 05 00 00 0A")});
    ASSERT_TRUE(after_setup.has_value());
    const Bytes r70 = hex("55 AA 51 09 00 70 00 00 00 00 18");
    const Bytes slam = hex("55 AA 51 09 00 08 40 A8 02 65 0F");
    const auto after_slam = find_in_order(head, {r70, slam, r70, slam}, *after_setup);
    ASSERT_TRUE(after_slam.has_value());
    // The chips were clocked before the rate moved: the FastUART word after the slam.
    EXPECT_TRUE(find_in_order(head, {hex("55 AA 51 09 00 28 00 00 30 11")}, *after_slam).has_value());
    EXPECT_TRUE(logs.contains("=== BM1362 ASIC INIT (126 chips, 525 MHz) ==="));
    EXPECT_TRUE(logs.contains("Chain presence verified: all 126 chips replied"));
    EXPECT_FALSE(logs.contains(
        "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value"));
    EXPECT_TRUE(logs.contains("=== BM1362 INIT COMPLETE — 126 unique chip replies at 525 MHz ==="));
}

TEST(HybridChainInit, FailuresAndPartialChains) {
    {
        SCOPED_TRACE("silent chain");
        Switches sw;
        test::HybridChainRig rig(0);
        auto r = init_asic_chain(rig.env, "/dev/ttyS1", 126, 525, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(
            "Chain presence verification FAILED — 0 chips responded to GetAddress at 115200 on /dev/ttyS1 after the "
            "full 115200 setup block."));
        // Nothing clocked a silent chain.
        const Bytes line = rig.peer->received();
        const Bytes r70 = hex("55 AA 51 09 00 70 00 00 00 00 18");
        EXPECT_EQ(std::search(line.begin(), line.end(), r70.begin(), r70.end()), line.end());
    }
    {
        SCOPED_TRACE("partial chain");
        Switches sw;
        InitRig ir(100);
        auto& rig = ir.rig;
        CaptureSubscriber logs;
        auto r = init_asic_chain(rig.env, FAST_LINE, 126, 525, true);
        ASSERT_TRUE(r.has_value()) << r.error().display_chain();
        EXPECT_EQ(r->chips, 100U);
        EXPECT_TRUE(logs.contains("Chain presence: only some chips replied — continuing but expect partial yield"));
        EXPECT_TRUE(logs.contains("BM1362 post-per-chip fast-baud verification: only some chips replied — continuing "
                                  "but expect partial yield"));
        EXPECT_TRUE(logs.contains("BM1362 PLL ramp complete"));
    }
    {
        SCOPED_TRACE("no device");
        Switches sw;
        test::HybridChainRig rig(3);
        auto r = init_asic_chain(rig.env, "/dev/ttyS2", 3, 525, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Failed to open serial port at 115200");
    }
    {
        SCOPED_TRACE("FPGA-chain probe");
        Switches sw(Switches::Set{{"BROVA_AM2_USE_FPGA_CHAIN", "1"}});
        test::HybridChainRig rig(3);
        const std::size_t before = rig.peer->received().size();
        auto r = init_asic_chain(rig.env, "/dev/ttyS1", 3, 525, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with("BROVA_AM2_USE_FPGA_CHAIN=1 — FPGA-chain init sequence executed"));
        rig.peer->pump();
        EXPECT_EQ(rig.peer->received().size(), before);
    }
}

TEST(HybridChainInit, FastRateSwitches) {
    {
        SCOPED_TRACE("other fast baud: the post-per-chip text still reads 3.125M");
        Switches sw(Switches::Set{{"BROVA_AM2_FAST_UART_BAUD", "1000000"}});
        InitRig ir(4);
        auto& rig = ir.rig;
        auto r = init_asic_chain(rig.env, FAST_LINE, 4, 525, false);
        // The chips' FastUART word is still the 3.125M one: the host at
        // 1 M hears nothing after the switch.
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(
            "BM1362 immediate fast-baud verification FAILED — 0 chips responded to GetAddress at 1000000 baud on "
            "/dev/ttyPS1"))
            << r.error().message();
    }
    {
        SCOPED_TRACE("FastUART skipped, no per-chip loop");
        Switches sw(Switches::Set{{"BROVA_AM2_SKIP_FAST_UART", "1"}, {"BROVA_AM2_SKIP_115200_PER_CHIP", "1"}});
        InitRig ir(4);
        auto& rig = ir.rig;
        CaptureSubscriber logs;
        auto r = init_asic_chain(rig.env, FAST_LINE, 4, 500, false);
        ASSERT_TRUE(r.has_value()) << r.error().display_chain();
        EXPECT_EQ(r->chips, 4U);
        EXPECT_EQ(r->chain->baud(), 115200U);
        EXPECT_TRUE(logs.contains(
            "=== BM1362 INIT COMPLETE - 4 unique chip replies at 500 MHz (FastUART skipped; chain remains at 115200) "
            "==="));
        EXPECT_TRUE(logs.contains(
            "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value"));
    }
}

TEST(HybridChainInit, PllTableOfTheSerialMode) {
    struct Case {
        std::uint16_t mhz;
        std::uint32_t word;
        std::uint16_t table;
    };
    // Ties keep the lower entry; the broadcast step's 545 ends on 550.
    for (const Case& c : {Case{400, 0x50A00141, 400}, Case{406, 0x50A00141, 400}, Case{407, 0x50A50141, 412},
                          Case{525, 0x50D20141, 525}, Case{545, 0x50DC0141, 550}, Case{592, 0x50EB0141, 587},
                          Case{597, 0x50EF0141, 597}}) {
        SCOPED_TRACE(c.mhz);
        const auto e = brovand::serial_mining::bm1362_pll_for_mhz(c.mhz);
        EXPECT_EQ(e.word, c.word);
        EXPECT_EQ(e.mhz, c.table);
    }
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

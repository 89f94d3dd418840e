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
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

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
              "BROVA_BM1362_ENABLE_UART_RELAY_LAB", "BROVA_AM2_MISC_CTRL_POST_FAST_BOSMINER",
              "BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM", "BROVA_AM2_BOARD_CONTROL_BIT8", "BROVA_AM2_MCR_OUT2",
              "BROVA_AM2_DUAL_CHAIN_SECOND_UART", "BROVA_AM2_ZYNQ_BM1362_CLASS_RECIPE",
              "BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE", "BROVA_AM2_RE018_LOW_FREQ_PLL",
              "BROVA_AM2_RE018_WRITE_FASTUART_0X28", "BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL"}) {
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
    // The time, without the reading moving it.
    [[nodiscard]] Instant at() const { return m_now; }

private:
    brovand_hal::sim::ChainPtyPeer* m_peer;
    mutable Instant m_now{};
};

struct InitRig {
    test::HybridChainRig rig;
    std::shared_ptr<LineClock> line;
    explicit InitRig(std::size_t chips) : rig(chips, true) {
        rig.peer->link(FAST_LINE);
        line = std::make_shared<LineClock>(rig.peer.get());
        rig.env.clock = line;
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

// The switches that change the order or add steps: the companion UART, the
// board-control bit, the RE-018 branch (the first three only with the
// class recipe's fingerprint), the host-first fast switch and the jig
// re-clock. Each row: the unit around the chain, the switches, and what the
// line, the logs and the result show.
TEST(HybridChainInit, SwitchRows) {
    constexpr const char* COMPANION_HELD =
        "RANK-5: companion PL-UART opened + OUT2 asserted and HELD before primary enum (bosminer opens BOTH "
        "ttyS1+ttyS3; .25 fabric may gate the chain TX clock on both UARTs)";
    constexpr const char* COMPANION_FAILED = "RANK-5: companion UART open failed (non-fatal; proceeding single-UART)";
    constexpr const char* UNBOUND = "RANK-5: unbound chain3-work-tx (freed ttyS3 IRQ) for companion open";
    constexpr const char* BIT8_SET =
        "W2-diff board-control: +0x04 bit 8 (0x100) set — expect after=0x...134 (byte-identical to live "
        "bosminer-engaged)";
    constexpr const char* RE018 = "RE-018 cold-wake path selected (.25 standalone, byte-exact bosminer replay)";
    constexpr const char* ENUMERATED = "Enumeration: 4 chips (interval=64)";
    constexpr const char* HOST_FIRST =
        "BROVA_AM2_FASTUART_SWITCH_HOST_FIRST=1 - switching host UART immediately after FastUART before post-fast "
        "MiscCtrl";
    constexpr const char* JIG =
        "BROVA_AM2_BAUD_JIG_PLL1_RECLOCK=1 — applying BM1362 factory-jig set_chain_baud (PLL1 reclock RMW); reg 0x18 "
        "MiscCtrl skipped (jig does not write it in set_chain_baud)";
    const std::string a8 = "55 AA 51 09 00 A8 00 07 00 00 03";
    const std::string fast_word = "55 AA 51 09 00 28 00 00 30 11";
    const std::string post_fast_misc = "55 AA 51 09 00 18 00 C1 00 B0";
    const std::string probe = "55 AA 52 05 00 00 0A";
    struct Row {
        const char* name;
        Switches::Set env = {};
        bool recipe = false;
        bool board_control = false;
        bool work_tx_bound = false;
        bool companion_line = false;
        // Empty: the initialisation succeeds with all 4 chips.
        std::string error_prefix = {};
        std::vector<std::string> logged = {};
        std::vector<std::string> not_logged = {};
        std::vector<std::string> line_in_order = {};
        std::vector<std::string> not_on_line = {};
        std::optional<std::string> unbind = {};
        std::uint32_t baud = 3125000;
        // The chain's line (the fast-rate name unless the row stays at 115200).
        std::string_view device = FAST_LINE;
    };
    const Row rows[] = {
        {.name = "companion held open and never written; the work-TX device unbound first",
         .env = {{"BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM", "1"}},
         .recipe = true,
         .work_tx_bound = true,
         .companion_line = true,
         .logged = {UNBOUND, COMPANION_HELD},
         .unbind = "43c23000.chain3-work-tx"},
        {.name = "companion that cannot open: a warning, the chain goes on",
         .env = {{"BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM", "1"}},
         .recipe = true,
         .logged = {COMPANION_FAILED, ENUMERATED},
         .not_logged = {UNBOUND}},
        {.name = "companion equal to the chain: skipped without a line",
         .env = {{"BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM", "1"}, {"BROVA_AM2_DUAL_CHAIN_SECOND_UART", "/dev/ttyPS1"}},
         .recipe = true,
         .work_tx_bound = true,
         .not_logged = {UNBOUND, COMPANION_FAILED, COMPANION_HELD}},
        {.name = "companion, bit 8 and RE-018 without the class recipe: the standard path",
         .env = {{"BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM", "1"},
                 {"BROVA_AM2_BOARD_CONTROL_BIT8", "1"},
                 {"BROVA_AM2_BM1362_RE018_COLD_SEQUENCE", "1"}},
         .work_tx_bound = true,
         .logged = {ENUMERATED},
         .not_logged = {UNBOUND, COMPANION_FAILED, BIT8_SET, RE018},
         .line_in_order = {a8, fast_word}},
        {.name = "board-control bit 8 set before the enumeration",
         .env = {{"BROVA_AM2_BOARD_CONTROL_BIT8", "1"}},
         .recipe = true,
         .board_control = true,
         .logged = {BIT8_SET, ENUMERATED}},
        {.name = "board-control block missing",
         .env = {{"BROVA_AM2_BOARD_CONTROL_BIT8", "1"}},
         .recipe = true,
         .error_prefix = "W2-diff board-control: BoardControl::open(uio17) failed at pre-enum (init_asic_chain): ",
         .not_logged = {ENUMERATED},
         .not_on_line = {a8}},
        {.name = "RE-018 replaces the setup block, the gate, the PLL and the fast switch",
         .env = {{"BROVA_AM2_BM1362_RE018_COLD_SEQUENCE", "1"}, {"BROVA_AM2_MCR_OUT2", "1"}},
         .recipe = true,
         .logged = {RE018},
         .not_logged = {ENUMERATED, "Chain presence verification"},
         .not_on_line = {a8, fast_word},
         .baud = 115200,
         .device = "/dev/ttyS1"},
        {.name = "host switched first: the fast probe before the post-fast MiscCtrl",
         .env = {{"BROVA_AM2_FASTUART_SWITCH_HOST_FIRST", "1"}},
         .logged = {HOST_FIRST, "Baud upgraded using host-switch-first FastUART order"},
         .line_in_order = {fast_word, probe, post_fast_misc}},
        {.name = "canonical: the post-fast MiscCtrl before the host switch",
         .logged = {"Baud upgraded using traced BM1362 FastUART + MiscCtrl order"},
         .not_logged = {HOST_FIRST},
         .line_in_order = {fast_word, post_fast_misc, probe}},
        // The chain model's chips do not derive their rate from PLL1, so the
        // re-clocked chain falls silent at the fast rate: the row shows the
        // order (both readbacks first, no post-fast MiscCtrl) and the gate.
        {.name = "jig re-clock: PLL1 and FastUART from their readbacks, no post-fast MiscCtrl",
         .env = {{"BROVA_AM2_BAUD_JIG_PLL1_RECLOCK", "1"}},
         .error_prefix = "BM1362 immediate fast-baud verification FAILED — 0 chips responded to GetAddress at "
                         "3125000 baud on /dev/ttyPS1",
         .logged = {JIG},
         .line_in_order = {"55 AA 42 05 00 60", "55 AA 42 05 00 28", "55 AA 51 09 00 28"},
         .not_on_line = {post_fast_misc}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Switches sw(row.env);
        InitRig ir(4);
        auto& rig = ir.rig;
        if (row.recipe) {
            rig.temp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
            rig.temp.write("/etc/brovaos/board_target", "am2-s19j-xil-25\n");
        }
        std::optional<brovand_hal::sim::FanBlocks> blocks;
        if (row.board_control) {
            brovand_hal::sim::FanBlocks::Layout layout;
            layout.fan_control = 16;
            layout.board_control = 17;
            layout.board_control_04 = 0x34;
            blocks.emplace(rig.temp, layout);
        }
        if (row.work_tx_bound) {
            rig.temp.write("/sys/bus/platform/devices/43c23000.chain3-work-tx/driver", "");
            rig.temp.write("/sys/bus/platform/drivers/uio_pdrv_genirq/unbind", "");
        }
        std::unique_ptr<brovand_hal::sim::ChainPtyPeer> companion;
        if (row.companion_line) {
            companion = brovand_hal::sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS3");
            rig.mem->place(0x41021000, 4096, std::make_shared<brovand_hal::sim::Uart16550Model>());
        }
        const std::size_t start = rig.peer->received().size();
        CaptureSubscriber logs;
        auto r = init_asic_chain(rig.env, row.device, 4, 525, false);
        if (row.error_prefix.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display_chain();
            EXPECT_EQ(r->chips, 4U);
            EXPECT_EQ(r->chain->baud(), row.baud);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().message().starts_with(row.error_prefix)) << r.error().message();
        }
        for (const std::string& text : row.logged) EXPECT_TRUE(logs.contains(text)) << text;
        for (const std::string& text : row.not_logged) EXPECT_FALSE(logs.contains(text)) << text;
        rig.peer->pump();
        const Bytes all = rig.peer->received();
        const Bytes line(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
        std::vector<Bytes> in_order;
        for (const std::string& f : row.line_in_order) in_order.push_back(hex(f));
        EXPECT_TRUE(find_in_order(line, in_order).has_value());
        for (const std::string& f : row.not_on_line) {
            const Bytes frame = hex(f);
            EXPECT_EQ(std::search(line.begin(), line.end(), frame.begin(), frame.end()), line.end()) << f;
        }
        if (row.unbind) {
            EXPECT_EQ(rig.temp.read("/sys/bus/platform/drivers/uio_pdrv_genirq/unbind"), *row.unbind);
        }
        if (companion) {
            companion->pump();
            EXPECT_TRUE(companion->received().empty());
        }
        if (blocks) {
            EXPECT_EQ(blocks->board_control()->read(0x04), 0x134U);
        }
    }
}

// A stop during the chain initialisation: from the stop on not one frame
// more reaches the chips, no settle starts (the init spends well under
// 100 ms more), and the init ends with an error its caller reads as the stop.
TEST(HybridChainInit, AStopEndsTheInitWhereItStands) {
    struct Case {
        const char* at;  // the stop comes as this line is logged
        Switches::Set set;
        bool pll_ramp = false;
    };
    const Case cases[] = {
        {"Enumeration: 126 chips (interval=2)", {}},                // before the core registers
        {"Chain presence verified: all 126 chips replied", {}},    // before the PLL
        {"BM1362 PLL ramp engaged (Wave-6 hypothesis fix)", {}, true},
        {"BM1362 post-fast-baud-switch host settle delay resolved", {}},  // before the FastUART word
        {"FastUART (canonical): host UART backend baud transition", {}},  // before the 1 s settle at the fast rate
        {"Running BM1362 per-chip init loop at 115200 (skip-FastUART core activation)",
         {{"BROVA_AM2_SKIP_FAST_UART", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Switches sw(c.set);
        InitRig ir(126);
        auto& rig = ir.rig;
        CaptureSubscriber logs;
        brovand_common::sync::CancellationToken token;
        std::size_t sent_at_stop = 0;
        brovand_hal::HwClock::Instant stopped_at{};
        brovand_common::sim::StopWhenLogged stop(token, c.at, 1, [&] {
            rig.peer->pump();
            sent_at_stop = rig.peer->received().size();
            stopped_at = ir.line->at();
        });
        auto r = init_asic_chain(rig.env, FAST_LINE, 126, 525, c.pll_ramp, [token] { return token.is_cancelled(); });
        ASSERT_TRUE(stop.fired());
        EXPECT_FALSE(r.has_value());
        rig.peer->pump();
        EXPECT_EQ(rig.peer->received().size(), sent_at_stop);
        EXPECT_LT(ir.line->at() - stopped_at, std::chrono::milliseconds(100));
        const auto events = logs.events();
        EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                                 [](const auto& e) { return e.message.starts_with("=== BM1362 INIT COMPLETE"); }));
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

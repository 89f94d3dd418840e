/*
 * Tests how a chain's chip count and identifier are found by asking at one baud rate after another
 * until production chips answer. The same probe runs over two transports: the FPGA command FIFO,
 * played by a register engine with a chip model behind it, and a serial link whose far end is a
 * pty. A ChainView carries the chain into the probe and receives the result on success, while a
 * failure leaves its old values. Fake clocks stand in for real waiting and record each sleep, and
 * captured log events show which path was taken. Faults and chip rates have to be set on the model
 * before the probe runs.
 */
#include <brovand_asic/chain.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace {

using namespace std::chrono_literals;
namespace fc = brovand_hal::fpga_chain;
namespace chain = brovand_asic::chain;
using brovand_asic::AsicError;
using brovand_asic::sim::ChainModel;
using brovand_asic::sim::ChainModelConfig;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;

TEST(ChainIdentifier, BytesInArrivalOrderAndKnownFamilies) {
    EXPECT_EQ(chain::chip_id_from_reply(0x13, 0x97), 0x1397);
    EXPECT_EQ(chain::chip_id_from_reply(0x13, 0x87), 0x1387);
    // The pairs above put the first byte high, which would make this one 0x6200; the expected
    // 0x0062 shows that the order is not the same for all pairs.
    EXPECT_EQ(chain::chip_id_from_reply(0x62, 0x00), 0x0062);
    for (std::uint16_t id : {0x1387, 0x1397, 0x1398, 0x1362, 0x1366, 0x1368, 0x1370}) {
        EXPECT_TRUE(chain::is_production_chip_id(id)) << std::hex << id;
    }
    // Scaffold families count as noise even when their switches are on.
    brovand_common::sim::EnvOverride allow("BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS", "1");
    brovand_common::sim::EnvOverride confirm("BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS", "1");
    for (std::uint16_t id : {0x1373, 0x1391, 0x1489, 0x0062, 0x0000}) {
        EXPECT_FALSE(chain::is_production_chip_id(id)) << std::hex << id;
    }
}

// ---- over the FPGA command FIFO ---------------------------------------------------

struct FpgaRig {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    // Members are initialised in the order they are declared: the chain needs the engine and the
    // clock, and the view below needs the chain. Keep that order when adding members.
    fc::FpgaChain fpga = fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 2, clock);
    chain::ChainView view{2, fpga};
    std::shared_ptr<ChainModel> model;

    // With nullopt nothing is attached to the engine, so a test can attach its own model later or
    // run with no chips at all.
    explicit FpgaRig(std::optional<ChainModelConfig> config) {
        if (config) model = ChainModel::attach(engine, std::move(*config));
        // A record that already holds values: a failure must leave them.
        view.chip_count = 7;
        view.chip_id = 0xBEEF;
    }
    // Filters the engine's write log down to the baud register and keeps the order, so the result
    // lists the divisors in the order the probe tried them.
    std::vector<std::uint32_t> baud_writes() const {
        std::vector<std::uint32_t> out;
        for (const auto& a : engine->writes()) {
            if (a.block == fc::Block::Common && a.offset == fc::BAUD_REG) out.push_back(a.value);
        }
        return out;
    }
    // Counts sleeps of exactly 500 ms, the reply wait at each rate; a sleep of another length is
    // ignored.
    std::size_t sleeps_of_500ms() const {
        std::size_t n = 0;
        for (const auto d : clock->sleeps()) n += d == 500ms ? 1 : 0;
        return n;
    }
};

ChainModelConfig chips(std::uint16_t id, std::size_t n) { return ChainModelConfig::family(id, n); }

TEST(SimChainEnumFpga, ProbeStopsAtTheRateTheChipsKeep) {
    struct Case {
        const char* name;
        std::uint32_t chip_divisor;
        std::vector<std::uint32_t> baud_writes;
        const char* success_text;
        const char* warn;  // the probe's WARN, if any
    };
    // The expected writes are the probe order 108, 7, 3, cut off at the rate the chips keep. With
    // chips at divisor 7, 108 meets silence, 7 is answered and 3 is never written. The pairs fit
    // 12.5 MHz / (divisor + 1): 12.5 / 8 = 1.5625 and 12.5 / 4 = 3.125.
    const Case cases[] = {
        {"fresh chips", fc::BAUD_115200_CLASS, {108}, "Chain 2 enumeration: 63 chips at 115200 baud, ChipID 0x1387",
         nullptr},
        {"left at 1.5625 M", fc::BAUD_1_5625M, {108, 7},
         "Chain 2 enumeration: 63 chips at 1.5625M baud, ChipID 0x1387",
         "ASICs responded at 1.5 Mbaud -- previous firmware left them at this rate (voltage cycle did not fully "
         "power-cycle ASICs)"},
        {"left at 3.125 M", fc::BAUD_3_125M, {108, 7, 3}, "Chain 2 enumeration: 63 chips at 3.125M baud, ChipID 0x1387",
         "ASICs responded at 3.125 Mbaud -- previous firmware left them at max speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaRig rig(chips(0x1387, 63));
        rig.model->set_all_baud_divisors(c.chip_divisor);
        // Each case gets its own subscriber, so the message counts below start from zero.
        CaptureSubscriber logs;
        const auto r = chain::enumerate_with_baud_probe(rig.view);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, (chain::Enumeration{63, 0x1387}));
        // The result is both returned and stored in the view, replacing the 7 and 0xBEEF set by
        // the rig.
        EXPECT_EQ(rig.view.chip_count, 63);
        EXPECT_EQ(rig.view.chip_id, 0x1387);
        EXPECT_EQ(rig.baud_writes(), c.baud_writes);
        // The register must stay at the rate that worked, or later commands would not reach the
        // chips.
        EXPECT_EQ(rig.engine->peek(fc::Block::Common, fc::BAUD_REG), c.chip_divisor);
        EXPECT_EQ(rig.sleeps_of_500ms(), c.baud_writes.size());
        // Both dialects went out at every rate, as the words 0x554, 0x552.
        std::size_t get_address = 0;
        for (const auto& a : rig.engine->writes()) {
            if (a.block == fc::Block::CmdRx && a.offset == fc::CMD_TX_FIFO) {
                // The low byte is the command, 0x54 or 0x52, with 0x05 above it. The order within
                // a pair is fixed, so an even position must hold 0x554.
                EXPECT_EQ(a.value, get_address % 2 == 0 ? 0x554u : 0x552u);
                ++get_address;
            }
        }
        // The loop counts every word written to the command FIFO, so this also proves that the
        // probe sent nothing else.
        EXPECT_EQ(get_address, 2 * c.baud_writes.size());

        const auto done = logs.with_message(c.success_text);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("chain_id"), "2");
        EXPECT_EQ(done[0].field("chip_id"), "0x1387");
        EXPECT_EQ(done[0].field("chip_count"), "63");
        // The number of rates tried, less one, is the index of the rate that answered: two writes
        // mean entry 1.
        const auto first = logs.with_message(fmt::format("First chip responded at {} baud -- ChipID extracted",
                                                         chain::BAUD_PROBE[c.baud_writes.size() - 1].label));
        ASSERT_EQ(first.size(), 1u);
        // The first byte to arrive sits lowest: 0x13, then 0x87, reads as 0x8713 in the word and
        // becomes identifier 0x1387.
        EXPECT_EQ(first[0].field("raw_word0"), "0x00008713");
        // The notice for a miss must appear exactly when the next rate was tried, and be absent
        // otherwise.
        EXPECT_EQ(logs.contains("No response at 115200 baud -- trying 1.5 Mbaud (ASICs may retain baud from previous "
                                "firmware)"),
                  c.baud_writes.size() > 1);
        EXPECT_EQ(logs.contains("No response at 1.5 Mbaud either -- trying 3.125 Mbaud"), c.baud_writes.size() > 2);
        if (c.warn != nullptr) {
            const auto w = logs.with_message(c.warn);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].level, Level::Warn);
        } else {
            // Chips found at the first rate are the normal case, so not one warning may be logged.
            for (const auto& e : logs.events()) EXPECT_NE(e.level, Level::Warn) << e.body;
        }
    }
}

TEST(SimChainEnumFpga, CommandStatusIsLoggedAroundTheWait) {
    FpgaRig rig(chips(0x1397, 4));
    CaptureSubscriber logs;
    // Calls the step for a single rate directly, without the loop over the rates.
    ASSERT_TRUE(chain::try_enumerate_fpga_at_baud(rig.view, 108, "115200").has_value());
    const auto sending = logs.with_message("Sending GetAddress (BM1387 + BM1397+) at 115200 baud -- CMD_STAT: 0x05");
    ASSERT_EQ(sending.size(), 1u);
    EXPECT_EQ(sending[0].field("cmd_stat"), "0x05");
    EXPECT_EQ(sending[0].field("baud"), "115200");
    // The engine answers at once: replies wait before the 500 ms sleep.
    EXPECT_EQ(logs.with_message("CMD_STAT after write: TX_EMPTY=yes, RX_EMPTY=NO").size(), 1u);
    EXPECT_EQ(logs.with_message("CMD_STAT after 500ms wait: TX_EMPTY=yes, RX_EMPTY=NO").size(), 1u);
    // The single-rate step fills the view itself, so a caller that skips the probe gets the result
    // there as well.
    EXPECT_EQ(rig.view.chip_count, 4);
    EXPECT_EQ(rig.view.chip_id, 0x1397);
}

TEST(SimChainEnumFpga, DeadChainTriesAllThreeRatesAndFallsBackTo115200) {
    FpgaRig rig(chips(0x1362, 0));
    CaptureSubscriber logs;
    const auto r = chain::enumerate_with_baud_probe(rig.view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AsicError::no_chips_detected(2));
    EXPECT_EQ(r.error().to_string(), "no chips detected on chain 2");
    // The fourth write restores 115200 after all three rates failed. It is not another attempt,
    // which is why only three waits follow from four writes.
    EXPECT_EQ(rig.baud_writes(), (std::vector<std::uint32_t>{108, 7, 3, 108}));
    EXPECT_EQ(rig.sleeps_of_500ms(), 3u);
    const auto dead =
        logs.with_message("No chips responded at any baud rate (115200, 1.5M, 3.125M) -- chain is dead");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].level, Level::Warn);
    // The values set by the rig survive, so a failed probe does not wipe an earlier result.
    EXPECT_EQ(rig.view.chip_count, 7);
    EXPECT_EQ(rig.view.chip_id, 0xBEEF);
}

// Replies that cannot be a production chain fail their rate; every drain
// returns, also on an engine whose reply FIFO never reports empty.
TEST(SimChainEnumFpga, NoiseFailsEachRateAndEveryDrainReturns) {
    struct Case {
        const char* name;
        // Takes the whole rig, since a case may attach a model, change one or set a fault on the
        // engine itself.
        std::function<void(FpgaRig&)> setup;
        const char* error_text;
        std::size_t errors;
    };
    // The cases keep only pointers from c_str(), so these strings must outlive the table.
    const std::string rejected_1373 =
        "REJECTED: ChipID 0x1373 is not a known ASIC type -- likely noise on UART. Known types: BM1387, BM1397, "
        "BM1398, BM1362, BM1366, BM1368, BM1370";
    const std::string rejected_0062 =
        "REJECTED: ChipID 0x0062 is not a known ASIC type -- likely noise on UART. Known types: BM1387, BM1397, "
        "BM1398, BM1362, BM1366, BM1368, BM1370";
    const std::string too_many_115200 =
        "REJECTED: more than 255 replies at 115200 baud -- likely noise on UART or a stuck reply FIFO";
    // Each text is expected once although three rates are tried. The modelled chips answer at
    // 115200 only, and the FIFO that never empties fails at every rate, but its text names the
    // rate.
    const Case cases[] = {
        {"noise identity 0x0062",
         [](FpgaRig& r) {
             r.model = ChainModel::attach(r.engine, chips(0x1397, 4));
             // Makes the replies carry 0x0062, although the chips were configured as 0x1397.
             r.model->set_noise_identity(true);
         },
         rejected_0062.c_str(), 1},
        {"scaffold identifier", [](FpgaRig& r) { r.model = ChainModel::attach(r.engine, chips(0x1373, 4)); },
         rejected_1373.c_str(), 1},
        {"256 replies", [](FpgaRig& r) { r.model = ChainModel::attach(r.engine, chips(0x1397, 256)); },
         too_many_115200.c_str(), 1},
        {"reply FIFO never empty", [](FpgaRig& r) { r.engine->set_never_empty(true); }, too_many_115200.c_str(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaRig rig(std::nullopt);
        c.setup(rig);
        CaptureSubscriber logs;
        const auto r = chain::enumerate_with_baud_probe(rig.view);
        ASSERT_FALSE(r.has_value());
        // Rejected replies end in the same error as silence; only the log tells the two apart.
        EXPECT_EQ(r.error().kind(), AsicError::Kind::NoChipsDetected);
        const auto err = logs.with_message(c.error_text);
        ASSERT_EQ(err.size(), c.errors);
        EXPECT_EQ(err[0].level, Level::Error);
        EXPECT_EQ(err[0].field("chain_id"), "2");
        // The rejected identifier and count must not leak into the view, even though replies were
        // read.
        EXPECT_EQ(rig.view.chip_count, 7);
        EXPECT_EQ(rig.view.chip_id, 0xBEEF);
    }
}

// 255 is the highest count accepted; one more reply is treated as noise, as the test above shows
// for 256.
TEST(SimChainEnumFpga, CountsUpTo255AndSkipsMissingOrSilentChips) {
    struct Case {
        const char* name;
        std::size_t chips;
        std::function<void(ChainModel&)> fault;
        std::uint8_t count;
    };
    // A missing chip does not hide those behind it: four chips without chip 2 count as 3. In the
    // third case the last of 65 chips, index 64, is mute from the start, which leaves 64.
    const Case cases[] = {
        {"255 chips", 255, [](ChainModel&) {}, 255},
        {"missing chip", 4, [](ChainModel& m) { m.set_missing(2); }, 3},
        {"chip silent after 0 more commands", 65, [](ChainModel& m) { m.silence_after(64, 0); }, 64},
        // It hears the other dialect's GetAddress first, then nothing.
        {"chip that stops after one command", 3, [](ChainModel& m) { m.silence_after(0, 1); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaRig rig(chips(0x1370, c.chips));
        // The fault goes in before the first command, because silence_after counts the commands a
        // chip hears from then on.
        c.fault(*rig.model);
        const auto r = chain::enumerate_with_baud_probe(rig.view);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->chip_count, c.count);
        EXPECT_EQ(r->chip_id, 0x1370);
    }
}

// ---- over a serial link (the chain at the far end of a pty) -------------------------

struct SerialRig {
    // Declared first and so destroyed last: the peer's device path lies under this root and the
    // link opens it there.
    brovand_common::sim::TempRoot temp;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(temp, "/dev/ttyUSB3");
    // Each clock reading moves 100 ms, so a 500 ms reply window takes a
    // handful of reads.
    std::shared_ptr<brovand_hal::sim::SteppingClock> link_clock;
    // Removes the variable for the life of the rig, so a value set on the machine running the
    // tests has no say in the result.
    brovand_common::sim::EnvOverride prefer = brovand_common::sim::EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    // Kept apart from link_clock: this clock belongs to the FPGA chain and records the probe's
    // waits, while the other one times the reads on the link.
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    // The view needs an FPGA chain even when a serial link is used; the tests check that its
    // registers stay untouched.
    fc::FpgaChain fpga = fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 5, clock);
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;
    std::shared_ptr<ChainModel> model;

    explicit SerialRig(ChainModelConfig config, brovand_hal::HwClock::Duration step = 100ms)
        : link_clock(std::make_shared<brovand_hal::sim::SteppingClock>(step)) {
        // The model is attached before the peer starts, so the chips are in place when the first
        // bytes arrive.
        model = ChainModel::attach_pty(*peer, std::move(config));
        brovand_hal::HwEnv env;
        env.root = temp.root();
        env.clock = link_clock;
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 5, "/dev/ttyUSB3", 115200);
        // A constructor cannot use ASSERT, which returns from the function. A failed open is
        // recorded here and leaves link null, so each test has to check rig.link before using it.
        EXPECT_TRUE(opened.has_value());
        if (opened) link = std::move(*opened);
        peer->start();
    }
    // The destructor body runs before any member is destroyed, so the peer stops while the model
    // and the link still exist.
    ~SerialRig() { peer->stop(); }
};

TEST(SimChainEnumSerial, ProbeStopsAtTheRateTheChipsKeep) {
    struct Case {
        const char* name;
        std::uint32_t chip_divisor;
        const char* label;
        // The number of rates that stay silent before the one that answers, which is also that
        // rate's index in the probe table.
        std::size_t misses;
    };
    const Case cases[] = {
        {"fresh chips", fc::BAUD_115200_CLASS, "115200", 0},
        {"left at 1.5625 M", fc::BAUD_1_5625M, "1.5625M", 1},
        {"left at 3.125 M", fc::BAUD_3_125M, "3.125M", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialRig rig(chips(0x1397, 3));
        ASSERT_TRUE(rig.link);
        rig.model->set_all_baud_divisors(c.chip_divisor);
        CaptureSubscriber logs;
        // The link passed as third argument makes the probe go over serial. The pointer comes from
        // get(), so the rig keeps ownership and must outlive the view.
        chain::ChainView view(5, rig.fpga, rig.link.get());
        const auto r = chain::enumerate_with_baud_probe(view);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, (chain::Enumeration{3, 0x1397}));
        EXPECT_EQ(view.chip_count, 3);
        EXPECT_EQ(view.chip_id, 0x1397);
        // The host side must end on the rate the chips keep, as in the FPGA test.
        EXPECT_EQ(rig.model->link_divisor(), c.chip_divisor);
        const auto done =
            logs.with_message(fmt::format("Serial enumeration: 3 chips at {} baud, ChipID 0x1397", c.label));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("baud"), c.label);
        EXPECT_EQ(logs.with_message("Serial: sending GetAddress (BM1387 + BM1397+) at 115200 baud").size(), 1u);
        std::size_t misses = 0;
        // Adds up the misses over all labels, so one at an unexpected rate counts too. Chips at
        // 3.125M give two: 115200 and 1.5625M.
        for (const auto& row : chain::BAUD_PROBE) {
            misses += logs.with_message(fmt::format("No chips at {} baud via serial", row.label)).size();
        }
        EXPECT_EQ(misses, c.misses);
        // The FPGA was not touched.
        EXPECT_TRUE(rig.engine->writes().empty());
        // Only the 500 ms wait per rate sleeps on the chain's clock.
        EXPECT_EQ(rig.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>(c.misses + 1, 500ms));
    }
}

TEST(SimChainEnumSerial, LineFaultsEndInTheirWarningsOrAreReadThrough) {
    struct Case {
        const char* name;
        std::function<void(ChainModel&)> fault;
        bool found;
        const char* warn;
    };
    // The silent chain is a single chip taken away. Its warning names 3.125M, the last rate, and
    // so proves that the probe went through all of them.
    const Case cases[] = {
        {"garbage before each reply", [](ChainModel& m) { m.set_garbage_before_replies(true); }, true, nullptr},
        // Enumeration reads the identifier only; a reply's checksum is the
        // drivers' business.
        {"wrong reply CRC-5", [](ChainModel& m) { m.set_wrong_reply_crc(true); }, true, nullptr},
        {"noise identity", [](ChainModel& m) { m.set_noise_identity(true); }, false,
         "Serial: ChipID 0x0062 is not a known ASIC type -- trying next baud"},
        {"silent chain", [](ChainModel& m) { m.set_missing(0); }, false, "No chips at 3.125M baud via serial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialRig rig(chips(0x1387, 1));
        ASSERT_TRUE(rig.link);
        c.fault(*rig.model);
        CaptureSubscriber logs;
        chain::ChainView view(5, rig.fpga, rig.link.get());
        const auto r = chain::enumerate_with_baud_probe(view);
        EXPECT_EQ(r.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*r, (chain::Enumeration{1, 0x1387}));
        } else {
            EXPECT_EQ(r.error(), AsicError::no_chips_detected(5));
            // This view starts at zero, unlike the one in the FPGA rig, and a failure leaves it
            // there.
            EXPECT_EQ(view.chip_count, 0);
        }
        if (c.warn != nullptr) {
            const auto w = logs.with_message(c.warn);
            // Only presence is required here; how often the warning appears is left open.
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w[0].level, Level::Warn);
            EXPECT_EQ(w[0].field("chain_id"), "5");
        }
    }
}

// Transport errors are logged with their text and never end the probe
// early: a line that is no longer a tty fails every rate.
TEST(SimChainEnumSerial, TransportErrorsAreLoggedPerRate) {
    SerialRig rig(chips(0x1397, 2));
    ASSERT_TRUE(rig.link);
    // Finds the descriptor the link is using; a negative value would make the dup2 below fail.
    const int host_fd = rig.peer->find_host_fd();
    ASSERT_GE(host_fd, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Puts the read end of the pipe under the link's own descriptor number. The link keeps using
    // that number, but terminal calls on it now fail because a pipe is not a tty.
    ASSERT_GE(::dup2(pipe_fds[0], host_fd), 0);
    CaptureSubscriber logs;
    chain::ChainView view(5, rig.fpga, rig.link.get());
    const auto r = chain::enumerate_with_baud_probe(view);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AsicError::no_chips_detected(5));
    const auto failed = logs.with_message("Serial set_baud failed");
    // One failure for each of the three rates, in probe order, so the index below also picks the
    // label.
    ASSERT_EQ(failed.size(), 3u);
    for (std::size_t i = 0; i < failed.size(); ++i) {
        EXPECT_EQ(failed[i].level, Level::Warn);
        EXPECT_EQ(failed[i].field("baud"), chain::BAUD_PROBE[i].label);
        EXPECT_TRUE(failed[i].field("error").has_value());
    }
    // A rate that could not be set is given up at once, without the 500 ms wait.
    EXPECT_TRUE(rig.clock->sleeps().empty());
}

TEST(SimChainEnumSerial, MoreThan255RepliesFailEachRateAsNoise) {
    // Finer clock steps: the 2304 reply bytes need more reads than a
    // handful of chips do.
    SerialRig rig(chips(0x1397, 256), 40ms);
    ASSERT_TRUE(rig.link);
    CaptureSubscriber logs;
    chain::ChainView view(5, rig.fpga, rig.link.get());
    const auto r = chain::enumerate_with_baud_probe(view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AsicError::no_chips_detected(5));
    // The text names the rate, so it can match only the attempt at 115200, where these chips
    // listen.
    const auto noise = logs.with_message(
        "REJECTED: 256 replies at 115200 baud exceed the 255 chips a chain can hold -- likely noise on UART");
    ASSERT_EQ(noise.size(), 1u);
    EXPECT_EQ(noise[0].level, Level::Error);
    // 256 replies of 9 bytes make up the 2304 bytes, so all of them were read and counted before
    // the rejection.
    EXPECT_EQ(noise[0].field("replies"), "256");
    EXPECT_EQ(view.chip_count, 0);
}

}  // namespace

// Bring-up paths and faults of the chip drivers against the chain model:
// hot starts and the BM1398 hand-off, the MiscCtrl verdicts, the BM1387
// board sensor behind chip 0's relay, the BM1362 UART work frame over a pty,
// and faults that must end in the driver's error or log with every drain
// returning.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/bm1387.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include "driver_rig.hpp"

namespace {

using namespace std::chrono_literals;
namespace fc = brovand_hal::fpga_chain;
namespace drivers = brovand_asic::drivers;
using brovand_asic::sim::ChainModel;
using brovand_asic::sim::ChainModelConfig;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FpgaChainEngine;
using brovand_asic::test::genesis_header;
using brovand_asic::test::GENESIS_NONCE;

std::shared_ptr<const drivers::AsicDriver> driver_for(std::uint16_t id) {
    return drivers::DriverRegistry::with_production_drivers().get(id);
}

// Events whose message contains `text`.
std::vector<brovand_common::sim::CapturedEvent> containing(const CaptureSubscriber& logs, std::string_view text) {
    std::vector<brovand_common::sim::CapturedEvent> out;
    for (auto& e : logs.events()) {
        if (e.message.find(text) != std::string::npos) out.push_back(std::move(e));
    }
    return out;
}

// An addressed chain of one family behind the FPGA engine model.
struct Rig {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    fc::FpgaChain fpga = fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 3, clock);
    std::shared_ptr<ChainModel> model;

    Rig(std::uint16_t id, std::size_t chips) {
        model = ChainModel::attach(engine, ChainModelConfig::family(id, chips));
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        std::weak_ptr<ChainModel> weak = model;
        clock->on_sleep([weak](auto) {
            if (const auto m = weak.lock()) (void)m->process_work();
        });
    }
    // An earlier run left chips and engine at `divisor`.
    void left_at(std::uint32_t divisor) const {
        model->set_all_baud_divisors(divisor);
        engine->poke(fc::Block::Common, fc::BAUD_REG, divisor);
    }
};

// ---- restarts without a power cycle ---------------------------------------------

TEST(SimChainRestart, HotStartBringsChipsBackAndUpAgain) {
    struct Case {
        std::uint16_t id;
        std::uint32_t left;
        std::uint32_t fast;
        std::uint16_t mhz;
        const char* log;
    };
    const Case cases[] = {
        {0x1366, fc::BAUD_1M, fc::BAUD_1M, 500, "Hot start baud reset: sent MiscCtrl at current baud"},
        {0x1387, fc::BAUD_1_5625M, fc::BAUD_1_5625M, 650, "Hot start baud reset: sent MiscCtrl(not_set_baud=0"},
        {0x1397, fc::BAUD_3_125M, fc::BAUD_3_125M, 650, "Hot start baud reset: sent MiscCtrl(BT8D=26)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:04X}", c.id));
        Rig rig(c.id, 8);
        rig.left_at(c.left);
        const auto driver = driver_for(c.id);
        CaptureSubscriber logs;
        ASSERT_TRUE(driver->init_chain(rig.fpga, 8, c.mhz).has_value());
        EXPECT_EQ(containing(logs, c.log).size(), 1u);
        EXPECT_EQ(rig.engine->peek(fc::Block::Common, fc::BAUD_REG), c.fast);
        EXPECT_EQ(rig.model->baud_divisor(7), c.fast);
        // The slow part of the bring-up reached the chips: the final PLL
        // word is in place and reads back.
        const auto freq = driver->read_chip_frequency(rig.fpga, 0xFF, c.mhz);
        ASSERT_TRUE(freq.has_value()) << freq.error().to_string();
        EXPECT_EQ(*freq, std::optional<std::uint16_t>(c.mhz));
    }
}

TEST(SimChainRestart, Bm1398HandOffKeepsTheOperationalRate) {
    Rig rig(0x1398, 8);
    rig.left_at(fc::BAUD_3_125M);
    rig.engine->clear_log();
    const auto driver = driver_for(0x1398);
    CaptureSubscriber logs;
    ASSERT_TRUE(driver->init_chain(rig.fpga, 8, 500).has_value());
    for (const auto& w : rig.engine->writes()) {
        EXPECT_FALSE(w.block == fc::Block::Common && w.offset == fc::BAUD_REG) << "BAUD_REG written";
    }
    EXPECT_EQ(logs.with_message("KEEP OPERATIONAL BAUD 0x03: sending config commands at current baud (am2 handoff)")
                  .size(),
              1u);
    EXPECT_EQ(rig.model->baud_divisor(0), fc::BAUD_3_125M);
    const auto freq = driver->read_chip_frequency(rig.fpga, 0xFF, 500);
    ASSERT_TRUE(freq.has_value());
    EXPECT_EQ(*freq, std::optional<std::uint16_t>(500));
}

// ---- MiscCtrl read-back verdicts ------------------------------------------------

TEST(SimChainMiscCtrl, VerdictsFollowWhatTheChipHolds) {
    struct Case {
        const char* name;
        std::uint16_t id;
        std::uint16_t mhz;
        std::function<void(ChainModel&)> fault;
        const char* verdict;
        Level level;
    };
    const Case cases[] = {
        {"BM1397 received", 0x1397, 650, [](ChainModel&) {}, "MATCH -- ASIC received writes!", Level::Info},
        {"BM1397 at reset", 0x1397, 650, [](ChainModel& m) { m.set_misc_ctrl_stuck(true); },
         "DEFAULT -- ASIC did NOT receive writes", Level::Info},
        {"BM1397 silent", 0x1397, 650, [](ChainModel& m) { m.set_missing(0); },
         "READBACK: MiscCtrl TIMEOUT -- chip 0 did not respond at 3.125M baud", Level::Warn},
        {"BM1387 received", 0x1387, 650, [](ChainModel&) {}, "MATCH — ASIC received our writes!", Level::Warn},
        {"BM1387 at reset", 0x1387, 650, [](ChainModel& m) { m.set_misc_ctrl_stuck(true); },
         "DEFAULT — ASIC did NOT receive writes (still at reset state)", Level::Warn},
        {"BM1387 silent", 0x1387, 650, [](ChainModel& m) { m.set_missing(0); },
         "READBACK: MiscCtrl TIMEOUT — chip 0 did not respond to CMD read!", Level::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.id, 4);
        c.fault(*rig.model);
        CaptureSubscriber logs;
        ASSERT_TRUE(driver_for(c.id)->init_chain(rig.fpga, 4, c.mhz).has_value());
        const auto found = containing(logs, c.verdict);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, c.level);
    }
}

// ---- BM1387 board sensor through chip 0's relay ----------------------------------

TEST(SimChainBm1387Sensor, ReadsThroughTheRelayWithBusyPollsAndWithoutASensor) {
    struct Case {
        const char* name;
        std::optional<brovand_asic::sim::RelaySensor> sensor;
        std::optional<float> temp;
        const char* type;
    };
    brovand_asic::sim::RelaySensor tmp451{0x98, {{0xFE, 0x55}, {0xFF, 0x20}, {0x01, 61}, {0x00, 40}}, 5};
    brovand_asic::sim::RelaySensor tmp42x{0x9A, {{0xFE, 0x55}, {0xFF, 0x22}, {0x01, 0}, {0x00, 38}}, 1};
    const Case cases[] = {
        {"TMP451 at 0x98, remote diode", tmp451, 61.0f, "TMP451"},
        {"TMP42x at 0x9A, remote 0 falls back to local", tmp42x, 38.0f, "TMP42x"},
        {"no sensor", std::nullopt, std::nullopt, nullptr},
    };
    const auto driver = driver_for(0x1387);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(0x1387, 4);
        ASSERT_TRUE(driver->init_chain(rig.fpga, 4, 650).has_value());
        ASSERT_TRUE(driver->open_cores(rig.fpga).has_value());
        rig.model->set_sensor(c.sensor);
        CaptureSubscriber logs;
        EXPECT_EQ(driver->read_board_temperature(rig.fpga), c.temp);
        const auto detected = logs.with_message("Temperature sensor detected on hash board");
        if (c.type != nullptr) {
            ASSERT_EQ(detected.size(), 1u);
            EXPECT_EQ(detected[0].field("sensor_type"), c.type);
        } else {
            EXPECT_TRUE(detected.empty());
            EXPECT_EQ(logs.with_message("No temperature sensor found on hash board").size(), 1u);
        }
        // The relay is switched off on every path.
        std::size_t relay_off = 0;
        for (const auto& cmd : rig.engine->commands()) {
            relay_off += cmd.command == 0x48 && cmd.reg == 0x1C && cmd.value == 0x40200180u ? 1 : 0;
        }
        EXPECT_EQ(relay_off, 3u);
    }
}

// ---- faults that end in the driver's error ----------------------------------------

TEST(SimChainFaults, PllLockAndWrongReadBack) {
    struct Case {
        const char* name;
        std::uint16_t id;
        std::uint16_t mhz;
        std::function<void(ChainModel&)> fault;
        std::optional<std::uint16_t> freq;
        const char* error;
    };
    const Case cases[] = {
        {"BM1397 PLL without lock bit", 0x1397, 650, [](ChainModel& m) { m.set_pll_locks(false); }, 650, nullptr},
        {"BM1397 PLL reads back wrong", 0x1397, 650, [](ChainModel& m) { m.set_pll_readback(0x12345678); },
         std::nullopt, "invalid parameter: BM1397 PLL0 readback 0x92345678 did not map to a known frequency"},
        {"BM1370 PLL reads back another table row", 0x1370, 500,
         [](ChainModel& m) { m.set_pll_readback(driver_for(0x1370)->pll_config(525).register_word); }, 525, nullptr},
        {"BM1387 PLL reads back wrong", 0x1387, 650, [](ChainModel& m) { m.set_pll_readback(0x00123456); },
         std::nullopt, "invalid parameter: BM1387 PLL readback 0x80123456 did not map to a known frequency"},
        {"BM1366 chip 0 stops answering", 0x1366, 500, [](ChainModel& m) { m.silence_after(0, 0); }, std::nullopt,
         "FIFO timeout on chain 3: BM1366 PLL0 readback timed out for chip 0x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.id, 4);
        ASSERT_TRUE(driver_for(c.id)->init_chain(rig.fpga, 4, c.mhz).has_value());
        c.fault(*rig.model);
        const auto freq = driver_for(c.id)->read_chip_frequency(rig.fpga, 0xFF, c.mhz);
        if (c.error != nullptr) {
            ASSERT_FALSE(freq.has_value());
            EXPECT_EQ(freq.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(freq.has_value()) << freq.error().to_string();
            EXPECT_EQ(*freq, c.freq);
        }
    }
}

// Every frequency the daemon can program reads back as what the chip runs:
// the power cap and the thermal and autotuner ceilings ask for any whole MHz
// from the family's floor up, not only the rows of the family's readback list
// (257 MHz on a BM1398 once failed to decode). The divider families make
// each of them; the table families run the nearest row, and read back as it.
// Broadcast and one chip alternate.
TEST(SimChainFrequency, EveryProgrammableFrequencyReadsBackAsWhatTheChipRuns) {
    using Runs = std::uint16_t (*)(std::uint16_t);
    const Runs itself = [](std::uint16_t f) { return f; };
    struct Case {
        std::uint16_t id;
        std::uint16_t lowest;
        std::uint16_t highest;
        Runs runs;
    };
    const Case cases[] = {{0x1362, 400, 597, [](std::uint16_t f) { return drivers::bm1362::pll_for_frequency(f).mhz; }},
                          {0x1366, 350, 750, itself},
                          {0x1368, 400, 600, itself},
                          {0x1370, 200, 600, itself},
                          {0x1387, 200, 900, [](std::uint16_t f) { return drivers::bm1387::pll_for_frequency(f).mhz; }},
                          {0x1397, 200, 800, itself},
                          {0x1398, 200, 900, itself}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:04X}", c.id));
        Rig rig(c.id, 4);
        const auto driver = driver_for(c.id);
        ASSERT_TRUE(driver->init_chain(rig.fpga, 4, c.lowest).has_value());
        std::vector<std::uint16_t> wrong;
        for (unsigned f = c.lowest; f <= c.highest; ++f) {
            const auto mhz = static_cast<std::uint16_t>(f);
            const std::uint8_t chip = f % 2 == 0 ? 0xFF : 0x40;
            ASSERT_TRUE(driver->set_frequency(rig.fpga, chip, mhz).has_value());
            const auto read = driver->read_chip_frequency(rig.fpga, chip, mhz);
            if (!read || *read != std::optional<std::uint16_t>(c.runs(mhz))) wrong.push_back(mhz);
        }
        EXPECT_EQ(wrong, std::vector<std::uint16_t>{});
    }
}

// An engine whose FIFOs never report empty: every drain of every family
// gives up after its bound, and the calls return.
TEST(SimChainFaults, FifoThatNeverEmptiesHoldsNoCall) {
    for (std::uint16_t id : {0x1362, 0x1366, 0x1368, 0x1370, 0x1387, 0x1397, 0x1398}) {
        SCOPED_TRACE(fmt::format("0x{:04X}", id));
        Rig rig(id, 4);
        const auto driver = driver_for(id);
        rig.engine->set_never_empty(true);
        CaptureSubscriber logs;
        (void)driver->init_chain(rig.fpga, 4, 500);
        (void)driver->open_cores(rig.fpga);
        const auto freq = driver->read_chip_frequency(rig.fpga, 0, 500);
        if (freq.has_value()) {
            EXPECT_TRUE(freq->has_value() || id == 0x1387);
        }
        (void)driver->read_board_temperature(rig.fpga);
        const auto bounded = containing(logs, "never reported empty");
        ASSERT_FALSE(bounded.empty());
        for (const auto& e : bounded) {
            EXPECT_EQ(e.level, Level::Warn) << e.body;
            EXPECT_EQ(e.field("chain_id"), "3") << e.body;
        }
    }
}

// ---- the BM1362 UART work frame over a pty ----------------------------------------

// A BM1362 chain model behind a pty, and the serial link that reaches it at
// 3.125 Mbaud.
struct UartWorkRig {
    brovand_common::sim::TempRoot temp;
    brovand_common::sim::EnvOverride prefer = brovand_common::sim::EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer;
    std::shared_ptr<ChainModel> model;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;

    // Run under ASSERT_NO_FATAL_FAILURE: a rig that did not open fails the case.
    void open(const ChainModelConfig& config) {
        peer = brovand_hal::sim::ChainPtyPeer::create(temp, "/dev/ttyUSB2");
        ASSERT_TRUE(peer);
        model = ChainModel::attach_pty(*peer, config);
        model->set_all_baud_divisors(fc::BAUD_3_125M);
        brovand_hal::HwEnv env;
        env.root = temp.root();
        env.clock = std::make_shared<brovand_hal::sim::SteppingClock>(10ms);
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, "/dev/ttyUSB2", 3125000);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        link = std::move(*opened);
    }

    // Moves the pty's bytes to the model until it answers work (at most 200
    // rounds): the replies it sent.
    std::size_t replies_to_work() {
        std::size_t replies = 0;
        for (int i = 0; i < 200 && replies == 0; ++i) {
            peer->pump();
            replies = model->process_uart_work(*peer);
        }
        return replies;
    }
};

// The genesis block as a BM1362 job.
drivers::bm1362::Bm1362Job genesis_job() {
    const auto header = genesis_header();
    drivers::bm1362::Bm1362Job job;
    job.version = 1;
    std::copy_n(header.begin() + 4, 32, job.prev_block_hash.begin());
    std::copy_n(header.begin() + 36, 32, job.merkle_root.begin());
    job.ntime = 0x495FAB29;
    job.nbits = 0x1D00FFFF;
    return job;
}

TEST(SimChainUartWork, Bm1362FrameToNonceReplyAndBack) {
    ChainModelConfig config = ChainModelConfig::family(0x1362, 126);
    config.hashing_chips = {(GENESIS_NONCE >> 18) & 0x7F};
    config.nonce_start = GENESIS_NONCE - 100;
    config.nonce_range = 256;
    config.zero_bits = 32;
    UartWorkRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.open(config));

    const auto header = genesis_header();
    auto frame = drivers::bm1362::encode_work_frame(genesis_job(), 0x28);
    // A frame with a broken CRC first: counted and dropped.
    auto broken = frame;
    broken[87] ^= 0xFF;
    ASSERT_TRUE(rig.link->write_raw(broken));
    ASSERT_TRUE(rig.link->write_raw(frame));
    ASSERT_EQ(rig.replies_to_work(), 1u);
    EXPECT_EQ(rig.model->bad_work_frames(), 1u);

    std::array<std::uint8_t, 11> reply{};
    auto got = rig.link->read_raw(reply, reply.size(), 1000);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, 11u);
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[1], 0x55);
    const auto r = brovand_asic::bm1362::decode_response(0, reply);
    EXPECT_TRUE(r.is_nonce());
    EXPECT_EQ(r.nonce, GENESIS_NONCE);
    EXPECT_EQ(r.job_id, 0x28);
    EXPECT_EQ((r.nonce >> 18) & 0x7F, 10u);
    auto rebuilt = header;
    for (int i = 0; i < 4; ++i) rebuilt[76 + i] = static_cast<std::uint8_t>(r.nonce >> (8 * i));
    EXPECT_EQ(rebuilt, header);
    EXPECT_TRUE(brovand_asic::sim::header_meets(rebuilt, r.nonce, 32));
}

// Work whose ntime is aimed searches from the aimed start, not the chain's
// own: a known block's nonce comes back on the pty as on the FPGA path.
TEST(SimChainUartWork, AimedNtimeSearchesFromItsOwnStart) {
    ChainModelConfig config = ChainModelConfig::family(0x1362, 126);
    config.nonce_start = 0;
    config.nonce_range = 256;
    config.zero_bits = 32;
    config.nonce_start_by_ntime[0x495FAB29] = GENESIS_NONCE - 100;
    config.hashing_chips = {10};
    UartWorkRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.open(config));
    // The genesis nonce's chip bits name chip 10, the one hashing.
    EXPECT_EQ(rig.model->chip_of_nonce(GENESIS_NONCE), 10u);
    drivers::bm1362::Bm1362Job job = genesis_job();
    // Another ntime first: searched from 0, nothing found at 32 zero bits.
    job.ntime = 0x495FAB28;
    ASSERT_TRUE(rig.link->write_raw(drivers::bm1362::encode_work_frame(job, 0x08)));
    job.ntime = 0x495FAB29;
    ASSERT_TRUE(rig.link->write_raw(drivers::bm1362::encode_work_frame(job, 0x28)));
    ASSERT_EQ(rig.replies_to_work(), 1u);
    std::array<std::uint8_t, 11> reply{};
    auto got = rig.link->read_raw(reply, reply.size(), 1000);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, 11u);
    const auto r = brovand_asic::bm1362::decode_response(0, reply);
    EXPECT_EQ(r.nonce, GENESIS_NONCE);
    EXPECT_EQ(r.job_id, 0x28);
}

// A chain whose chips answer at the silicon model's rates, fed items by hand
// on its own clock.
struct StatisticalChain {
    static constexpr std::size_t CHIPS = 8;
    static constexpr std::uint16_t MHZ = 525;
    static constexpr std::uint32_t DIFFICULTY = 4;

    StatisticalChain() {
        auto silicon_cfg = brovand_asic::sim::SiliconModelConfig::s19pro(7);
        silicon_cfg.chains = 1;
        silicon_cfg.chips_per_chain = CHIPS;
        silicon = std::make_shared<brovand_asic::sim::SiliconModel>(silicon_cfg);
        cfg = ChainModelConfig::family(0x1398, CHIPS);
        cfg.zero_bits = 2;
        brovand_asic::sim::StatisticalChips st;
        st.silicon = silicon;
        st.initial_mhz = MHZ;
        st.difficulty = DIFFICULTY;
        st.now_s = [this] { return now; };
        cfg.statistical = st;
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        model = ChainModel::attach(engine, cfg);
        model->set_power_gate([this] { return powered; });
        item.assign(cfg.work_item_words, 0);
        for (std::size_t i = 4; i < item.size(); ++i) item[i] = static_cast<std::uint32_t>(0x9E3779B9u * i);
    }
    // The clock and the power gate point into the rig.
    StatisticalChain(const StatisticalChain&) = delete;
    StatisticalChain& operator=(const StatisticalChain&) = delete;

    // The results of one new item `seconds` after the previous one.
    std::size_t results_after(double seconds) {
        now += seconds;
        item[0] += 4;
        return model->process_item(item);
    }
    // Results the chain's chips return per second of hashing.
    [[nodiscard]] double results_per_s() const {
        double rate = 0.0;
        for (std::size_t chip = 0; chip < CHIPS; ++chip) rate += silicon->nonce_rate(0, chip, MHZ, DIFFICULTY);
        return rate;
    }

    double now = 0.0;
    bool powered = true;
    std::shared_ptr<brovand_asic::sim::SiliconModel> silicon;
    ChainModelConfig cfg;
    std::shared_ptr<FpgaChainEngine> engine = FpgaChainEngine::create();
    std::shared_ptr<ChainModel> model;
    std::vector<std::uint32_t> item;
};

// Chips at the silicon model's rates hash an item for the time since the
// previous one; a chain whose rail was off (asleep) hashed nothing meanwhile,
// so the first item after its power came back counts no more than one
// item's time, not the whole gap.
TEST(SimChainStatistical, TimeWithoutPowerIsNoHashing) {
    StatisticalChain chain;
    ChainModel& model = *chain.model;
    const auto results_after = [&chain](double seconds) { return chain.results_after(seconds); };
    (void)results_after(0.0);
    std::size_t steady = 0;
    for (int i = 0; i < 20; ++i) steady += results_after(0.05);
    ASSERT_GT(steady, 0u);

    // Asleep ten minutes: the rail off, a command unheard, then the wake.
    const brovand_hal::sim::ChipCommand read{.command = 0x52, .length = 5, .chip = 0, .reg = 0x00, .value = std::nullopt};
    chain.powered = false;
    EXPECT_TRUE(model.on_command(read).empty());
    chain.now += 600.0;
    chain.powered = true;
    (void)model.on_command(read);
    const std::size_t first = results_after(0.0);
    // One item's worth: about steady / 20, far from 600 s of hashing
    // (about 12,000 items' worth).
    EXPECT_LT(first, steady) << steady;

    // The same when only the rail's watcher saw the power go: no command and
    // no work reached the chips while it was off.
    for (int i = 0; i < 20; ++i) (void)results_after(0.05);
    model.note_unpowered();
    chain.now += 600.0;
    EXPECT_LT(results_after(0.0), steady) << steady;
}

// How a dispatcher may feed the chips: bursts of items `pace_s` apart, with
// `pause_s` between bursts.
struct Feeding {
    const char* name;
    int burst;
    double pace_s;
    double pause_s;
};

// Steady items, the bursts of a dispatcher slowed by a sanitizer (near-zero
// gaps, a second or more between bursts), and those of one on a virtual
// clock that jumps four seconds at a time.
constexpr std::array<Feeding, 3> FEEDINGS = {{
    {"steady", 1, 0.0, 0.05},
    {"sanitizer bursts", 4, 0.001, 1.5},
    {"clock jumps", 17, 0.05, 4.15},
}};

// Feeds `seconds` of work the way `f` does; returns the results and the time it took.
std::pair<std::size_t, double> feed(StatisticalChain& chain, const Feeding& f, double seconds) {
    const double start = chain.now;
    std::size_t results = 0;
    while (chain.now - start < seconds) {
        results += chain.results_after(f.pause_s);
        for (int i = 1; i < f.burst; ++i) results += chain.results_after(f.pace_s);
    }
    return {results, chain.now - start};
}

// However bursty the feeding, the time between items is hashing time and
// the chain returns the model's rate; a long gap after it (no work, as in a
// pool outage) is the chips idle, and the item after it counts no more than
// twice the longest recent gap (two seconds at least), not the gap.
TEST(SimChainStatistical, BurstyFeedingKeepsTheRateAndAnIdleGapIsNotBanked) {
    for (const Feeding& f : FEEDINGS) {
        SCOPED_TRACE(f.name);
        StatisticalChain chain;
        const double rate = chain.results_per_s();
        ASSERT_GT(rate, 10.0);
        (void)chain.results_after(0.0);
        const auto [results, span_s] = feed(chain, f, 120.0);
        EXPECT_NEAR(static_cast<double>(results), rate * span_s, 0.1 * rate * span_s);

        const double bound_s = std::max(2.0, 2.0 * std::max(f.pace_s, f.pause_s));
        const auto after_idle = static_cast<double>(chain.results_after(40.0));
        EXPECT_NEAR(after_idle, rate * bound_s, 0.5 * rate * bound_s) << "40 s would be " << rate * 40.0;
        // Feeding as before, the rate is the model's again.
        const auto [again, again_s] = feed(chain, f, 60.0);
        EXPECT_NEAR(static_cast<double>(again), rate * again_s, 0.1 * rate * again_s);
    }
}

}  // namespace

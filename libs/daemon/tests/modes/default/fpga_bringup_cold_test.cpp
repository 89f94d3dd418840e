// The FPGA bring-up from the hot/cold split to its end, run over simulated
// boards: voltage controllers on bus 0 behind their reset lines, an APW on
// bus 1, FPGA engines with chip chains, sysfs reset lines in a temporary
// root, on the test clock.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/fpga_bringup_steps.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu/apw.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/gated_target.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <iostream>
#include <thread>

namespace {

namespace daemon = brovand::daemon;
namespace fc = brovand_hal::fpga_chain;
namespace hsim = brovand_hal::sim;
namespace asim = brovand_asic::sim;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

// The hardware clock of these runs. The bring-up's own blocking waits (and
// the I2C service's) move time on at once; the init heartbeat thread waits
// for the test clock instead, so it beats at its real cadence of virtual time
// and never races ahead of the bring-up.
class SteppedHwClock final : public brovand_hal::HwClock {
public:
    explicit SteppedHwClock(std::shared_ptr<TestClock> clock) : m_clock(std::move(clock)) {}

    [[nodiscard]] Instant now() const override {
        return Instant(m_clock->now().time_since_epoch() + std::chrono::nanoseconds(m_extra.load()));
    }
    void sleep(Duration d) override {
        if (d <= Duration::zero()) return;
        if (!on_init_heartbeat_thread() || m_released.load()) {
            m_extra.fetch_add(d.count());
            return;
        }
        const Instant deadline = now() + d;
        std::unique_lock lock(m_mutex);
        while (!m_released.load() && now() < deadline) m_cv.wait_for(lock, 1ms);
    }
    void spin(Duration d) override { sleep(d); }
    // Every waiting thread goes on at once (teardown).
    void release() {
        m_released.store(true);
        m_cv.notify_all();
    }

private:
    static bool on_init_heartbeat_thread() {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string_view(name) == daemon::INIT_HEARTBEAT_THREAD;
    }
    std::shared_ptr<TestClock> m_clock;
    std::atomic<std::int64_t> m_extra{0};
    std::atomic<bool> m_released{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

struct UnitSpec {
    std::uint16_t chip_id = 0x1387;
    std::size_t chains = 3;
    std::size_t chips = 63;
    std::optional<std::string> model;
    // Family the chains' chips answer as (0: chip_id).
    std::uint16_t chain_chip_id = 0;
};

// A unit after its chains were opened and all put on the cold list: an
// S9-like one (BM1387, PIC16 at 0x55..) or an S19 Pro-like one (BM1398,
// dsPIC at 0x20..).
struct ColdUnit {
    explicit ColdUnit(const UnitSpec& spec) {
        const auto* row = brovand_asic::drivers::chip_spec_for(spec.chip_id);
        const bool dspic = row->pic_type == brovand_asic::PicType::DsPic33EP;
        adapter->add_bus(0, bus0);
        adapter->add_bus(1, bus1);
        for (std::size_t i = 0; i < spec.chains; ++i) {
            const std::uint32_t gpio = row->asic_reset_gpio_base + static_cast<std::uint32_t>(i);
            tmp.write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction", "in");
            tmp.write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value", "0");
            const std::uint8_t addr = row->pic_addrs[i];
            std::shared_ptr<hsim::I2cTarget> target;
            if (dspic) {
                auto pic = std::make_shared<asim::SimDspic33>(hw, 0x89, true);
                dspics.push_back(pic);
                target = pic;
            } else {
                auto pic = std::make_shared<asim::SimPic16>(0x5A, 0xCC, false);
                pic16s.push_back(pic);
                target = pic;
            }
            // A controller answers only while its board's reset line is high.
            bus0->attach(addr, std::make_shared<hsim::GatedTarget>(target, hsim::sysfs_line_high(tmp.root(), gpio)));

            auto engine = hsim::FpgaChainEngine::create();
            engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
            engine->poke(fc::Block::Common, fc::CTRL_REG, 0x1D);
            auto config =
                asim::ChainModelConfig::family(spec.chain_chip_id != 0 ? spec.chain_chip_id : spec.chip_id, spec.chips);
            config.start_unaddressed = true;
            auto model = asim::ChainModel::attach(engine, config);
            // Chips answer only while their board is out of reset.
            model->set_power_gate(hsim::sysfs_line_high(tmp.root(), gpio));
            model->set_break_drops_rate(true);
            models.push_back(std::move(model));
            engines.push_back(engine);
        }
        apw = std::make_shared<hsim::LegacyApwModel>(hw);
        bus1->attach(brovand_hal::psu::LEGACY_PSU_ADDR, apw);

        brovand::config::BrovandConfig config;
        config.mining.model = spec.model;
        config.mining.frequency_mhz = 650;
        daemon::DaemonSeams seams;
        seams.hw.root = tmp.root();
        seams.hw.clock = hw;
        seams.hw.i2c = adapter;
        seams.clock = clock;
        ctx = daemon::DaemonContext::create(std::move(config), "test", brovand_common::sync::CancellationToken{},
                                            std::move(seams));
        auto service = brovand_hal::i2c::spawn_i2c_service(ctx->seams.hw, false, {});
        EXPECT_TRUE(service.has_value());
        if (service) ctx->i2c_service = *service;
        ctx->chip_id = spec.chip_id;
        ctx->chip_spec = row;
        for (std::size_t i = 0; i < spec.chains; ++i) {
            daemon::FpgaChainSlot slot;
            slot.chain_id = row->chain_ids[i];
            slot.position = static_cast<std::uint32_t>(i);
            slot.pic_address = row->pic_addrs[i];
            slot.pic_type = row->pic_type;
            slot.chip_id = spec.chip_id;
            slot.fpga = std::make_shared<fc::FpgaChain>(fc::FpgaChain::from_blocks(
                engines[i]->blocks(), fc::FpgaChainLayout::Am1S9, slot.chain_id, hw));
            ctx->chains.push_back(std::move(slot));
            ctx->chain_positions.push_back(static_cast<std::uint32_t>(i));
            inputs.cold_chains.push_back(i);
            inputs.board_positions.push_back(static_cast<std::uint32_t>(i));
        }
        inputs.gpio_output_or = [this](std::uint32_t mask) { gpio_or |= mask; };
    }

    ~ColdUnit() {
        // What the bring-up said, when a check failed.
        if (::testing::Test::HasFailure()) {
            for (const auto& e : capture.events())
                if (!e.message.starts_with("INIT_HB_")) std::cerr << e.body << "\n";
        }
        hw->release();
        if (ctx) ctx->bringup_threads.stop_and_join_all();
    }
    ColdUnit(const ColdUnit&) = delete;
    ColdUnit& operator=(const ColdUnit&) = delete;

    // The whole rest of the bring-up; the virtual time it took.
    std::chrono::nanoseconds run() {
        const auto start = clock->now();
        auto done = brovand_common::sim::run_until(io, *clock, daemon::run_cold_boot(ctx, inputs));
        EXPECT_TRUE(done.has_value());
        if (done) {
            EXPECT_TRUE(done->has_value());
        }
        return clock->now() - start;
    }

    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            if (e.target != "brovand::daemon") continue;
            if (e.message.starts_with("INIT_HB_")) continue;
            out.push_back(e.message);
        }
        return out;
    }
    [[nodiscard]] bool logged(std::string_view text) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    [[nodiscard]] std::size_t count_prefix(std::string_view prefix) const {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    // Index of the first line starting with `prefix`, or npos.
    [[nodiscard]] std::size_t index_of(std::string_view prefix) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].starts_with(prefix)) return i;
        return std::string::npos;
    }

    CaptureSubscriber capture;
    brovand_common::sim::EnvOverride eeprom = brovand_common::sim::EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    brovand_common::sim::TempRoot tmp;
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    std::shared_ptr<SteppedHwClock> hw = std::make_shared<SteppedHwClock>(clock);
    std::shared_ptr<hsim::SimI2cAdapter> adapter = std::make_shared<hsim::SimI2cAdapter>(hw);
    std::shared_ptr<hsim::SimI2cBus> bus0 = std::make_shared<hsim::SimI2cBus>(hw);
    std::shared_ptr<hsim::SimI2cBus> bus1 = std::make_shared<hsim::SimI2cBus>(hw);
    std::vector<std::shared_ptr<asim::SimPic16>> pic16s;
    std::vector<std::shared_ptr<asim::SimDspic33>> dspics;
    std::vector<std::shared_ptr<hsim::FpgaChainEngine>> engines;
    std::vector<std::shared_ptr<asim::ChainModel>> models;
    std::shared_ptr<hsim::LegacyApwModel> apw;
    std::shared_ptr<daemon::DaemonContext> ctx;
    daemon::ColdBootInputs inputs;
    std::uint32_t gpio_or = 0;
};

// ---- whole cold boots ----------------------------------------------------------------------

TEST(SimColdBoot, S9ColdBootPowersEveryBoardEnumeratesAndConfiguresEachChainAndHandsOverItsControllers) {
    ColdUnit u({});
    const auto took = u.run();

    // Phase by phase, in order.
    const std::vector<std::string_view> order = {
        "--- Phase 5: Hash Board Reset for 3 cold chain(s)",
        "Step 5.1: Disabling FPGA IP core",
        "UART BREAK: holding TX LOW for 100ms",
        "Step 5.2: Releasing RESET",
        "Step 5.2a:",
        "Step 5.2b: Detecting PIC firmware",
        "Step 5.2c:",
        "--- Step 5.3: PIC Voltage Controller Init (I2C) ---",
        "PIC init complete — 3/3 hash board(s) have voltage control",
        "Step 5.4:",
        "Step 5.4b:",
        "Step 5.5:",
        "Step 5.6:",
        "Step 5.7: Waiting 4s",
        "--- Phase 6:",
        "ChipDriver selected",
        "--- Phase 7: ASIC Chip Configuration ---",
        "Chain 6 READY — 63 x ",
        "Chain 7 READY — 63 x ",
        "Chain 8 READY — 63 x ",
        "Initialized PIC list for mining heartbeat: 3 PIC(s)",
        "=== HARDWARE INIT COMPLETE ===",
        "3 chain(s) with 189 total ASIC chips at 650 MHz",
    };
    std::size_t last = 0;
    for (const auto prefix : order) {
        SCOPED_TRACE(std::string(prefix));
        const std::size_t at = u.index_of(prefix);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last);
        last = at;
    }
    EXPECT_FALSE(u.logged("Step 5.3d: Retrying"));
    EXPECT_EQ(u.count_prefix("  ASIC boot wait:"), 4u);

    // Resets released through sysfs and the register mirror.
    for (std::uint32_t gpio : {893u, 894u, 895u}) {
        EXPECT_EQ(u.tmp.read("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value"), "1");
        EXPECT_EQ(u.tmp.read("/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction"), "out");
    }
    EXPECT_EQ(u.gpio_or, 0xE00u);

    // The IP cores went off once with every other CTRL bit kept (0x1D ->
    // 0x15) and back on with the family's word.
    for (const auto& engine : u.engines) {
        const auto writes = engine->writes();
        const auto first_ctrl = std::find_if(writes.begin(), writes.end(), [](const auto& w) {
            return w.block == fc::Block::Common && w.offset == fc::CTRL_REG;
        });
        ASSERT_NE(first_ctrl, writes.end());
        EXPECT_EQ(first_ctrl->value, 0x15u);
        EXPECT_EQ(engine->peek(fc::Block::Common, fc::CTRL_REG) & fc::CTRL_ENABLE, fc::CTRL_ENABLE);
    }

    // Controllers on at code 6 first, then the chains addressed and ready.
    for (const auto& pic : u.pic16s) {
        EXPECT_TRUE(pic->rail_on());
        EXPECT_EQ(pic->min_dac(), std::optional<std::uint8_t>(6));
    }
    for (const auto& model : u.models) EXPECT_EQ(model->address(62), 0xF8);
    for (const auto& slot : u.ctx->chains) {
        EXPECT_TRUE(slot.alive);
        EXPECT_EQ(slot.chip_count, 63);
        EXPECT_EQ(slot.frequency_mhz, 650);
        EXPECT_EQ(slot.voltage_mv, 9400);
    }
    EXPECT_EQ(u.ctx->pic_addresses, (std::vector<std::uint8_t>{0x55, 0x56, 0x57}));
    // Each controller was recorded as it was switched on, for a shutdown
    // that comes before bring-up has handed its chains over.
    ASSERT_EQ(u.ctx->powered_controllers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(u.ctx->powered_controllers[i].pic_address, 0x55 + i);
        EXPECT_EQ(u.ctx->powered_controllers[i].kind, brovand_asic::PicType::Pic16F1704);
    }
    EXPECT_EQ(u.ctx->pic_firmware.to_string(), "Stock(0x5A)");
    // The reductions are left to the mining heartbeat, each leaving what it
    // applies in its chain slot's cell.
    ASSERT_EQ(u.ctx->deferred_voltage_reductions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const daemon::DeferredVoltageReduction& deferred = u.ctx->deferred_voltage_reductions[i];
        EXPECT_EQ(deferred.chain_id, 6 + i);
        EXPECT_EQ(deferred.pic_addr, 0x55 + i);
        ASSERT_NE(deferred.applied_mv, nullptr);
        EXPECT_EQ(deferred.applied_mv, u.ctx->chains[i].applied_mv_cell);
    }
    // The init heartbeat is still running, in the context, for the run to stop.
    EXPECT_EQ(u.ctx->bringup_threads.names(), (std::vector<std::string>{std::string(daemon::INIT_HEARTBEAT_THREAD)}));

    // Suspended waits: 100 ms break, 100 ms after the resets, 1 s discharge,
    // 2 s settle, 200 ms after the IP cores, 4 s boot wait.
    EXPECT_GE(took, 7400ms);
    EXPECT_LT(took, 7500ms);
}

TEST(SimColdBoot, ModelColdBootWaitsLongerArmsNoPsuWatchdogAndCapsTheChainVoltage) {
    brovand_common::sim::EnvOverride lab = brovand_common::sim::EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    ColdUnit u({.chip_id = 0x1398, .chains = 1, .chips = 114, .model = "s19pro", .chain_chip_id = 0});
    u.ctx->config.mining.voltage_mv = 16000;
    const auto took = u.run();

    EXPECT_TRUE(u.logged("UART BREAK: holding TX LOW for 4000ms (ASIC baud reset to 115200)"));
    EXPECT_EQ(u.count_prefix("  ASIC boot wait:"), 21u);
    EXPECT_GE(took, 4000ms + 100ms + 1s + 2s + 200ms + 21s);

    // The supply was found and its watchdog left disarmed: nothing feeds it
    // until the run's supply task starts.
    EXPECT_TRUE(u.logged("PSU detected on kernel I2C — arming watchdog and verifying output state"));
    EXPECT_TRUE(u.logged("Smart PSU initialization complete"));
    EXPECT_FALSE(u.apw->watchdog_armed());

    // dsPIC up at the profile's 13800 mV, then set to the capped 14500 mV
    // with the bare frame 55 AA 10 38 A4, never above.
    ASSERT_EQ(u.dspics.size(), 1u);
    EXPECT_TRUE(u.dspics[0]->rail_on());
    const auto rx = u.dspics[0]->received_bytes();
    const std::vector<std::uint8_t> capped = {0x55, 0xAA, 0x10, 0x38, 0xA4};
    EXPECT_NE(std::search(rx.begin(), rx.end(), capped.begin(), capped.end()), rx.end());
    const std::vector<std::uint8_t> asked = {0x55, 0xAA, 0x10, 0x3E, 0x80};
    EXPECT_EQ(std::search(rx.begin(), rx.end(), asked.begin(), asked.end()), rx.end());
    EXPECT_LE(u.dspics[0]->max_on_mv(), 14500);
    EXPECT_TRUE(u.logged("dsPIC voltage reduced to 14500 mV"));
    EXPECT_EQ(u.ctx->chains[0].voltage_mv, 14500);
    EXPECT_TRUE(u.ctx->deferred_voltage_reductions.empty());
    EXPECT_TRUE(u.ctx->chains[0].alive);
}

TEST(ColdBootRules, DsPicChainVoltageIsCappedAndRangeChecked) {
    struct Case {
        std::uint16_t configured;
        bool lab_switch;
        std::optional<std::uint16_t> written;
        std::uint16_t recorded;
    };
    const Case cases[] = {
        {12800, false, 12800, 12800},
        {16000, false, 14500, 14500},
        {20000, false, 14500, 14500},
        // The lab switch lets a value past the cap, never past the range.
        {16000, true, std::nullopt, 13800},
        {11000, false, std::nullopt, 13800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        std::optional<brovand_common::sim::EnvOverride> lab;
        if (c.lab_switch) {
            lab.emplace("BROVA_AM2_ALLOW_LAB_OVERVOLT", "1");
        } else {
            lab.emplace(brovand_common::sim::EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT"));
        }
        const auto plan = daemon::plan_dspic_voltage(c.configured, 13800, 0x20);
        if (c.written) {
            ASSERT_TRUE(plan.frame.has_value());
            EXPECT_EQ(*plan.frame, (std::vector<std::uint8_t>{0x55, 0xAA, 0x10,
                                                               static_cast<std::uint8_t>(*c.written >> 8),
                                                               static_cast<std::uint8_t>(*c.written & 0xFF)}));
        } else {
            EXPECT_FALSE(plan.frame.has_value());
            EXPECT_TRUE(plan.refusal.has_value());
        }
        EXPECT_EQ(plan.record_mv, c.recorded);
    }
}

TEST(SimColdBoot, ControllerThatNeverAnswersIsRetriedThreeTimesAndItsChainFindsNoChips) {
    ColdUnit u({});
    // Board 2's controller never comes up and its chain stays silent.
    u.bus0->detach(0x56);
    for (std::size_t chip = 0; chip < 63; ++chip) u.models[1]->set_missing(chip);
    const auto took = u.run();

    EXPECT_EQ(u.count_prefix("PIC retry "), 5u);  // three announcements, two warnings
    EXPECT_TRUE(u.logged("PIC init FAILED after all retries on chain 7 — this hash board won't mine. Check: PSU 6-pin "
                       "cables, ribbon cable on J7"));
    EXPECT_TRUE(u.logged("PIC init complete — 2/3 hash board(s) have voltage control"));
    EXPECT_TRUE(u.logged("Chain 7 has no PIC — ASIC chips have no voltage, mining disabled on this chain"));

    // Enumeration of the silent chain: three retries, the last two with an
    // IP core toggle, then the chain is given up.
    const std::vector<std::string> expected = {
        "Enumeration attempt 1/4 failed on chain 7 — will retry after delay",
        "Enumeration retry 2/4 on chain 7 — waiting 3s for ASIC boot to complete...",
        "Enumeration attempt 2/4 failed on chain 7 — will retry after delay",
        "Enumeration retry 3/4 on chain 7 — waiting 3s for ASIC boot to complete...",
        "Retry 3: toggling FPGA IP core (UART BREAK → IDLE reset)",
        "Enumeration attempt 3/4 failed on chain 7 — will retry after delay",
        "Enumeration retry 4/4 on chain 7 — waiting 4s for ASIC boot to complete...",
        "Retry 4: toggling FPGA IP core (UART BREAK → IDLE reset)",
    };
    std::size_t at = u.index_of(expected[0]);
    ASSERT_NE(at, std::string::npos);
    const auto all = u.lines();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(all.at(at + i), expected[i]);
    EXPECT_TRUE(all.at(at + expected.size()).starts_with("Chip enumeration FAILED on chain 7 after 4 attempts"));

    EXPECT_FALSE(u.ctx->chains[1].alive);
    EXPECT_EQ(u.ctx->chains[1].chip_id, 0);
    EXPECT_TRUE(u.ctx->chains[0].alive);
    EXPECT_TRUE(u.ctx->chains[2].alive);
    EXPECT_TRUE(u.logged("2 chain(s) with 126 total ASIC chips at 650 MHz — ready to connect to pool and start mining!"));
    EXPECT_EQ(u.ctx->pic_addresses, (std::vector<std::uint8_t>{0x55, 0x57}));
    // 3 x 2 s before the controller retries and 3 + 3 + 4 s of enumeration
    // retry waits on top of the clean run's 7.4 s.
    EXPECT_GE(took, 7400ms + 6s + 10s);
}

// A dsPIC board that reads at or above the dangerous temperature before its
// rail goes on stops the bring-up there: neither it nor any later board is
// switched on (the failed bring-up's teardown switches off the ones before
// it); boards below the limit are switched on as ever.
TEST(SimColdBoot, DsPicBoardAtTheDangerousTemperatureStopsTheBringUpBeforeItsRail) {
    brovand_common::sim::EnvOverride lab = brovand_common::sim::EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    struct Case {
        const char* name;
        int temps_c[3];
        // The board refused (its position); none: every board goes on.
        std::optional<std::size_t> refused;
        double refused_c;
    };
    const Case cases[] = {
        {"every board just below the limit", {74, 74, 74}, std::nullopt, 0.0},
        {"the second board at the limit", {25, 75, 25}, 1, 75.0},
        {"the first board above it", {80, 25, 25}, 0, 80.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColdUnit u({.chip_id = 0x1398, .chains = 3, .chips = 114, .model = "s19pro", .chain_chip_id = 0});
        u.ctx->config.thermal.dangerous_temp_c = 75;
        for (std::size_t i = 0; i < 3; ++i) {
            for (const std::uint8_t sensor : brovand_asic::dspic::LM75_SENSORS) u.dspics[i]->set_temp_c(sensor, c.temps_c[i]);
        }
        auto done = brovand_common::sim::run_until(u.io, *u.clock, daemon::run_cold_boot(u.ctx, u.inputs));
        ASSERT_TRUE(done.has_value() && done->has_value());
        const brovand_common::Status& status = **done;
        if (!c.refused) {
            EXPECT_TRUE(status.has_value());
            EXPECT_FALSE(u.ctx->energise_refusal.has_value());
            for (const auto& pic : u.dspics) EXPECT_TRUE(pic->rail_on());
            continue;
        }
        const std::size_t hot = *c.refused;
        ASSERT_FALSE(status.has_value());
        const std::string reason = fmt::format(
            "HASH BOARD TOO HOT TO SWITCH ON — chain {} (dsPIC 0x{:02X}) read {:.1f} °C before its rail went on, at or "
            "above dangerous_temp_c 75 °C; hash boards left off",
            u.ctx->chip_spec->chain_ids[hot], u.ctx->chip_spec->pic_addrs[hot], c.refused_c);
        EXPECT_EQ(status.error().message(), reason);
        EXPECT_EQ(u.ctx->energise_refusal, std::optional<std::string>(reason));
        // The boards before it are on; it and the ones after it never got a
        // voltage set or an enable, and nothing was retried.
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(u.dspics[i]->rail_on(), i < hot);
            if (i >= hot) {
                EXPECT_TRUE(u.dspics[i]->energising_writes().empty());
            }
        }
        EXPECT_FALSE(u.logged("Step 5.3d: Retrying"));
        EXPECT_EQ(u.index_of("Step 5.4:"), std::string::npos);
    }
}

// The fans are proven before the first rail: with every fan at 0 RPM for
// 3 s after they were commanded on, no controller is switched on and the
// bring-up fails with the reason; one fan turning is enough, and an
// immersion unit has no fans to judge.
TEST(SimColdBoot, FansThatDoNotTurnKeepEveryRailOff) {
    struct Case {
        const char* name;
        std::uint32_t tach[2];
        bool immersion;
        bool refused;
    };
    const Case cases[] = {
        {"every fan stopped", {0, 0}, false, true},
        {"one fan turning", {0, 40}, false, false},
        {"immersion", {0, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColdUnit u({});
        const hsim::FanBlocks fans(u.tmp, hsim::FanBlocks::Layout{});
        fans.set_tach(0, c.tach[0]);
        fans.set_tach(1, c.tach[1]);
        auto opened = brovand_hal::fan::FanController::open(u.tmp.root());
        ASSERT_TRUE(opened.has_value());
        u.ctx->fan_controller = std::make_shared<brovand_hal::fan::FanController>(std::move(opened->second));
        u.ctx->config.thermal.immersion.enabled = c.immersion;
        auto done = brovand_common::sim::run_until(u.io, *u.clock, daemon::run_cold_boot(u.ctx, u.inputs));
        ASSERT_TRUE(done.has_value() && done->has_value());
        const brovand_common::Status& status = **done;
        EXPECT_EQ(status.has_value(), !c.refused);
        for (const auto& pic : u.pic16s) {
            EXPECT_EQ(pic->rail_on(), !c.refused);
            if (c.refused) {
                EXPECT_TRUE(pic->energising_writes().empty());
            }
        }
        if (!c.refused) continue;
        ASSERT_FALSE(status.has_value());
        const std::string reason =
            "FAN RPM GATE — every fan reads 0 RPM 3 s after the fans were commanded on; hash boards left off";
        EXPECT_EQ(status.error().message(), reason);
        EXPECT_EQ(u.ctx->energise_refusal, std::optional<std::string>(reason));
        EXPECT_TRUE(u.logged(reason));
    }
}

// ---- supply step and controller firmware ----------------------------------------------------

TEST(SimColdBoot, SupplyStepRunsOnlyWithAModelAndFallsBackToBypassPower) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        bool override_supply;
        bool apw;
        const char* expected;  // empty: no supply line at all
    };
    const Case cases[] = {
        {"no model", std::nullopt, false, true, ""},
        {"operator's supply", "s9", true, true,
         "Step 5.0: PSU override active — skipping I2C PSU init (non-smart PSU, no Kovu needed)"},
        {"nothing on bus 1", "s9", false, false, "No smart PSU on kernel I2C bus 1 — assuming external/bypass power"},
        {"smart supply", "s9", false, true, "Smart PSU initialization complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ColdUnit u({.chip_id = 0x1387, .chains = 1, .chips = 63, .model = c.model, .chain_chip_id = 0});
        if (c.override_supply) {
            brovand::config::PsuOverride supply;
            supply.enabled = true;
            u.ctx->config.power.psu_override = supply;
        }
        if (!c.apw) u.bus1->detach(brovand_hal::psu::LEGACY_PSU_ADDR);
        (void)u.run();
        if (*c.expected == '\0') {
            EXPECT_EQ(u.count_prefix("Step 5.0"), 0u);
            EXPECT_EQ(u.bus1->transfers(), 0u);
        } else {
            EXPECT_TRUE(u.logged(c.expected));
        }
        if (c.override_supply) {
            EXPECT_EQ(u.bus1->transfers(), 0u);
        }
        // The supply is never left armed and unfed, and the boot goes on.
        EXPECT_FALSE(u.apw->watchdog_armed());
        EXPECT_TRUE(u.logged("=== HARDWARE INIT COMPLETE ==="));
    }
}

TEST(SimColdBoot, KnownPic16FirmwareSkipsTheProbeAndOnlySwitchesTheOutputsOff) {
    ColdUnit u({});
    u.ctx->pic_firmware = brovand_asic::pic::Pic16Firmware::classify(0x03);
    (void)u.run();
    EXPECT_TRUE(u.logged("Step 5.2b: Skipping cold chain PIC probe — firmware already known (BraiinsOS(0x03)), "
                         "avoiding I2C_RDWR bus corruption"));
    EXPECT_EQ(u.count_prefix("DC-DC disabled on chain"), 0u);
    const std::vector<std::uint8_t> off = {0x55, 0xAA, 0x15, 0x00};
    for (const auto& pic : u.pic16s) {
        const auto frames = pic->frames();
        EXPECT_NE(std::find(frames.begin(), frames.end(), off), frames.end());
    }
}

// ---- the init heartbeat thread and take-overs ------------------------------------------------

TEST(SimColdBoot, BringUpDroppedWhileTheHeartbeatIsPausedLetsItFeedTheControllersAgain) {
    ColdUnit u({});
    brovand_common::runtime::TaskScope scope(brovand_common::sim::detail::executor_of(u.io));
    auto handle = scope.spawn(daemon::run_cold_boot(u.ctx, u.inputs));
    // Up to Step 5.5, where the IP cores come back on with the init
    // heartbeat held off the bus.
    for (int steps = 0; steps < 10'000 && u.index_of("Chain 8 exit_reset") == std::string::npos; ++steps) {
        u.clock->run_until_idle();
        if (u.index_of("Chain 8 exit_reset") != std::string::npos) break;
        ASSERT_TRUE(u.clock->jump_to_next_deadline());
    }
    ASSERT_NE(u.index_of("Chain 8 exit_reset"), std::string::npos);
    handle.abort();
    u.clock->run_until_idle();
    ASSERT_TRUE(handle.is_finished());

    // The thread stays registered for the run's teardown, and beats again.
    EXPECT_EQ(u.ctx->bringup_threads.names(), (std::vector<std::string>{std::string(daemon::INIT_HEARTBEAT_THREAD)}));
    auto beats = [&u] {
        int n = 0;
        for (const auto& p : u.pic16s) n += p->heartbeats();
        return n;
    };
    const int before = beats();
    for (int i = 0; i < 20 && beats() == before; ++i) {
        u.clock->advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(beats(), before);
}

TEST(SimColdBoot, InitHeartbeatThatCannotStartIsReportedAndTheColdBootGoesOn) {
    ColdUnit u({});
    u.inputs.thread_starter = [](daemon::ThreadBody) -> std::expected<std::jthread, brovand_hal::OsError> {
        return std::unexpected(brovand_hal::OsError::from_errno(EAGAIN));
    };
    (void)u.run();
    const auto failed = u.capture.events();
    const auto it = std::find_if(failed.begin(), failed.end(), [](const auto& e) {
        return e.message.starts_with("Failed to spawn init heartbeat thread — proceeding WITHOUT it (degraded).");
    });
    ASSERT_NE(it, failed.end());
    EXPECT_FALSE(it->field("error").value_or("").empty());
    EXPECT_TRUE(u.ctx->bringup_threads.empty());
    EXPECT_TRUE(u.logged("=== HARDWARE INIT COMPLETE ==="));
    EXPECT_EQ(u.count_prefix("Chain ") - u.count_prefix("Chain 6 ") - u.count_prefix("Chain 7 ") -
                  u.count_prefix("Chain 8 "),
              0u);
    EXPECT_EQ(u.ctx->chains_alive(), 3u);
}

TEST(SimColdBoot, HotStartFeedsTheLiveControllersAndKeepsEveryChainAsInherited) {
    ColdUnit u({});
    for (std::uint32_t gpio : {893u, 894u, 895u}) u.tmp.write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value", "1");
    u.ctx->config.mining.passthrough = true;
    u.ctx->config.mining.voltage_mv = 8800;
    u.inputs.hot_chains = u.inputs.cold_chains;
    for (auto& slot : u.ctx->chains) slot.chip_count = 63;
    u.inputs.cold_chains.clear();
    const auto took = u.run();

    EXPECT_EQ(u.count_prefix("PIC heartbeat sent (write-only)"), 3u);
    EXPECT_EQ(u.index_of("--- Phase 5"), std::string::npos);
    EXPECT_EQ(u.index_of("--- Phase 6"), std::string::npos);
    EXPECT_EQ(u.index_of("ChipDriver selected"), std::string::npos);
    EXPECT_EQ(u.count_prefix("PASSTHROUGH: Keeping inherited ASIC config"), 3u);
    EXPECT_EQ(u.count_prefix("PHASE7_GAP_HB"), 0u);
    EXPECT_EQ(u.count_prefix("Chain 6 READY — 63 x "), 1u);
    EXPECT_TRUE(u.logged("3 chain(s) with 189 total ASIC chips at 650 MHz — ready to connect to pool and start mining!"));
    // Nothing was sent to any chip, no thread was started, no time passed.
    for (const auto& engine : u.engines) EXPECT_TRUE(engine->commands().empty());
    EXPECT_TRUE(u.ctx->bringup_threads.empty());
    EXPECT_EQ(took, std::chrono::nanoseconds::zero());
    EXPECT_EQ(u.ctx->pic_addresses, (std::vector<std::uint8_t>{0x55, 0x56, 0x57}));
    for (const auto& slot : u.ctx->chains) EXPECT_EQ(slot.voltage_mv, 8800);
    EXPECT_TRUE(u.ctx->deferred_voltage_reductions.empty());
}

// ---- chip configuration -----------------------------------------------------------------------

TEST(SimColdBoot, DevmemGuardRetriesASilentControllerAfterEachOpenCoreAndTheChainsStillComeUp) {
    ColdUnit u({});
    u.inputs.use_devmem_i2c = true;
    // A controller fed since before the cold path (say, a take-over's) that
    // no longer answers.
    u.bus0->detach(0x57);
    u.ctx->pic_addresses = {0x57};
    (void)u.run();

    // Per chain: the two answering controllers at once, the silent one
    // three times with a recovery after each, then given up.
    EXPECT_EQ(u.count_prefix("POST_OPENCORE_GUARD: checking recovery conditions"), 3u);
    EXPECT_EQ(u.count_prefix("Post-open-core PIC recovery OK"), 6u);
    EXPECT_EQ(u.count_prefix("Post-open-core PIC NACK — bus recovery + retry"), 9u);
    EXPECT_EQ(u.count_prefix("Post-open-core PIC 0x57 UNRECOVERABLE after 3 attempts"), 3u);
    EXPECT_EQ(u.count_prefix("PHASE7_GAP_HB: PIC 0x57 FAIL: "), 3u);
    EXPECT_EQ(u.count_prefix("PHASE7_GAP_HB: PIC 0x55 OK"), 3u);
    EXPECT_EQ(u.ctx->chains_alive(), 3u);
}

TEST(SimColdBoot, PassthroughWithAModelHintAdoptsUnenumeratedChainsWithoutTouchingTheChips) {
    ColdUnit u({.chip_id = 0x1387, .chains = 2, .chips = 63, .model = "s9", .chain_chip_id = 0});
    for (std::uint32_t gpio : {893u, 894u}) u.tmp.write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value", "1");
    u.ctx->config.mining.passthrough = true;
    u.inputs.hot_chains = u.inputs.cold_chains;
    u.inputs.cold_chains.clear();
    // The first chain was never enumerated; the second was left with no id
    // and no model would skip it silently.
    for (auto& slot : u.ctx->chains) {
        slot.chip_id = 0;
        slot.chip_count = 0;
    }
    (void)u.run();

    EXPECT_EQ(u.count_prefix("Phase 7: using model hint for unenumerated chain during passthrough handoff"), 2u);
    EXPECT_EQ(u.count_prefix("Chain 6 READY — 63 x "), 1u);
    EXPECT_EQ(u.count_prefix("Chain 7 READY — 63 x "), 1u);
    for (const auto& engine : u.engines) EXPECT_TRUE(engine->commands().empty());
    EXPECT_EQ(u.ctx->chains[0].chip_id, 0x1387);
}

TEST(SimColdBoot, XilLogOnlyPolicyKeepsAMixedChainAndTheLatchedChipIdFollowsTheFirstReadyChain) {
    ColdUnit u({.chip_id = 0x1387, .chains = 1, .chips = 114, .model = std::nullopt, .chain_chip_id = 0x1398});
    u.tmp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    u.tmp.write("/etc/brovaos/board_target", "am2-s19-xil-25\n");
    (void)u.run();

    EXPECT_TRUE(u.logged(
        "Mixed production chip IDs across chains on .25-class XIL: chain 6 has 0x1398 but the latched driver is "
        "0x1387. Log-only unless mining.enforce_mixed_chip_id_refusal_on_xil25 is enabled."));
    EXPECT_TRUE(u.logged(
        "Phase 7: .25-class XIL log-only mixed-chip policy keeps chain 6 eligible despite 0x1398 vs latched 0x1387"));
    EXPECT_EQ(u.count_prefix("Chain 6 READY — 114 x "), 1u);
    EXPECT_TRUE(u.logged("Correcting chip_id from noise (0x1387) to real mining chip (0x1398)"));
    EXPECT_EQ(u.ctx->chip_id, 0x1398);
}

// ---- enumeration verdicts ------------------------------------------------------------------

TEST(SimColdBoot, EnumerationJudgesEachChainAgainstTheFloorAndTheLatchedChipId) {
    struct Case {
        const char* name;
        std::size_t chips;
        std::optional<float> floor;
        std::uint16_t chain_chip_id;
        const char* warning;  // empty: none
        const char* refusal;  // empty: the chain is configured
    };
    const Case cases[] = {
        {"full chain, no floor", 63, std::nullopt, 0, "", ""},
        {"50 of 63, floor 0.9", 50, 0.9F, 0, "ASIC enumeration shortfall on chain 6: found 50 of 63 expected chips (0.794)",
         "Chain 6 below mining.min_chip_fraction floor (0.794 < 0.900); Phase 7 will not mine this chain"},
        {"50 of 63, floor 0.75", 50, 0.75F, 0,
         "ASIC enumeration shortfall on chain 6: found 50 of 63 expected chips (0.794)", ""},
        {"floor above 1", 63, 1.5F, 0, "",
         "Chain 6 below mining.min_chip_fraction floor (1.000 < 1.500); Phase 7 will not mine this chain"},
        {"floor 0", 50, 0.0F, 0, "ASIC enumeration shortfall on chain 6: found 50 of 63 expected chips (0.794)", ""},
        {"BM1398 chips under a latched BM1387", 114, std::nullopt, 0x1398, "",
         "Mixed production chip IDs across chains: chain 6 has 0x1398 but the latched driver is 0x1387. This chain "
         "will not be mined with the wrong driver."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ColdUnit u({.chip_id = 0x1387, .chains = 1, .chips = c.chips, .model = std::nullopt, .chain_chip_id = c.chain_chip_id});
        u.ctx->config.mining.min_chip_fraction = c.floor;
        (void)u.run();
        EXPECT_EQ(u.count_prefix("Chain 6 enumerated: "), 1u);
        EXPECT_EQ(u.count_prefix("Enumeration retry"), 0u);
        if (*c.warning != '\0') {
            EXPECT_TRUE(u.logged(c.warning));
        } else {
            EXPECT_EQ(u.count_prefix("ASIC enumeration shortfall"), 0u);
        }
        const bool refused = *c.refusal != '\0';
        if (refused) {
            EXPECT_TRUE(u.logged(c.refusal));
        }
        // Phase 7 checks again and leaves a refused chain out.
        EXPECT_EQ(u.ctx->chains[0].alive, !refused);
        EXPECT_EQ(u.count_prefix("Chain 6 READY"), refused ? 0u : 1u);
    }
}

TEST(ColdBootRules, ChipFloorExpectedChipsAndFamilyWords) {
    EXPECT_FALSE(daemon::chip_floor_refuses(std::nullopt, 0, 63));
    struct Floor {
        float floor;
        std::uint32_t chips;
        std::uint32_t expected;
        bool refused;
    };
    const Floor floors[] = {
        {0.9F, 56, 63, true},    {0.9F, 57, 63, false}, {0.0F, 0, 63, false},
        {0.5F, 0, 0, false},     {-0.1F, 63, 63, true}, {1.5F, 63, 63, true},
        {std::numeric_limits<float>::quiet_NaN(), 63, 63, true}, {0.794F, 50, 63, true},
    };
    for (const auto& f : floors) {
        SCOPED_TRACE(testing::Message() << f.floor << " " << f.chips << "/" << f.expected);
        EXPECT_EQ(daemon::chip_floor_refuses(f.floor, f.chips, f.expected), f.refused);
    }

    // Expected chips: the model's count, then the family's row, then the
    // profile's, then 63.
    const auto* s17 = brovand_asic::drivers::chip_spec_for(0x1397);
    EXPECT_EQ(daemon::expected_chips(std::string("t17"), 0x1397, s17), 30u);
    EXPECT_EQ(daemon::expected_chips(std::nullopt, 0x1398, nullptr), 114u);
    EXPECT_EQ(daemon::expected_chips(std::nullopt, 0x1372, nullptr), 90u);
    EXPECT_EQ(daemon::expected_chips(std::nullopt, 0x1234, s17), 48u);
    EXPECT_EQ(daemon::expected_chips(std::nullopt, 0x1234, nullptr), 63u);

    // The IP core's CTRL word by family; 12 without a driver.
    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const std::pair<std::uint16_t, std::uint32_t> words[] = {{0x1387, 12}, {0x1397, 28}, {0x1398, 28},
                                                             {0x1362, 28}, {0x1366, 28}, {0x1368, 24},
                                                             {0x1370, 24}, {0x1234, 12}};
    for (const auto& [chip, word] : words) EXPECT_EQ(daemon::fpga_ctrl_value(registry, chip), word) << chip;

    EXPECT_EQ(daemon::chip_display_name(0x1398), "BM1398 (Antminer S19/S19j, 7nm)");
    EXPECT_EQ(daemon::chip_display_name(0x1373), "Unknown ASIC chip");
}

}  // namespace

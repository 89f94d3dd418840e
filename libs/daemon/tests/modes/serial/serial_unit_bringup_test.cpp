// The bring-up half of a run on whole simulated units: an Amlogic S21 board
// (NoPic BM1368 chain on a pty) and an am2 S19j Pro lab rig (BM1362 chain,
// dsPIC33 at 0x21, APW12 behind the bus-0 service, PWR_CONTROL on 907),
// each followed by the release that every way out of a run takes.
#include "serial_rig.hpp"

#include "../power_on_counts.hpp"

#include <brovand/modes/serial/bm1368_chain.hpp>

#include <brovand/modes/serial/bringup.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/gated_target.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;

using brovand::test::pwr_control_asserts;
using brovand::test::supply_enables;
using test::config_for;
using test::s21_board;
using test::UnitRig;

// An S19j Pro on the direct path: PWR_CONTROL on GPIO 907 driven active
// high, the dsPIC at 0x21 and the APW12 supply at 0x10 on bus 0, and the
// hash board's EEPROM.
struct S19jProDirect {
    EnvOverride active_high{"BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1"};
    EnvOverride active_low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    std::shared_ptr<brovand_asic::sim::SimDspic33> dspic;
    std::shared_ptr<brovand_hal::sim::Apw12Model> psu;

    explicit S19jProDirect(UnitRig& rig)
        : dspic(std::make_shared<brovand_asic::sim::SimDspic33>(rig.clock, 0x89)),
          psu(std::make_shared<brovand_hal::sim::Apw12Model>(rig.clock)) {
        rig.sysfs->add_gpio(907);
        rig.bus0->attach(0x21, dspic);
        rig.bus0->attach(0x10, psu);
        rig.tmp.write("/sys/bus/i2c/devices/1-0051/eeprom", std::string("\x04\x11\x00\x00", 4));
    }
};

TEST(SimSerialUnit, Bm1368OnABoardNotMarkedNoPicStillGetsItsPsuSwitchedOff) {
    UnitRig rig(0x1368, 108);
    s21_board(rig);
    auto config = config_for(std::nullopt, 500);
    config.mining.serial_chip_count = 108;
    {
        SerialRunState state(rig.env, config, brovand_common::sync::CancellationToken{});
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_TRUE(up.has_value()) << up.error().display_chain();
        EXPECT_FALSE(state.selection.nopic);
        EXPECT_TRUE(state.nopic_psu_enabled);
        EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");
    }
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
}

// A frequency above the family's ceiling: the chips get the PLL of the
// ceiling, and the run records that frequency, not the configured one.
TEST(SimSerialUnit, S21ConfiguredAboveItsCeilingRecordsTheFrequencyTheChipsWereSetTo) {
    UnitRig rig(0x1368, 108);
    s21_board(rig);
    SerialRunState state(rig.env, config_for("s21", 1000), brovand_common::sync::CancellationToken{});
    state.open_fans = test::steady_fans();
    auto up = bring_up(state);
    ASSERT_TRUE(up.has_value()) << up.error().display_chain();
    const Bm1368Pll ceiling = bm1368_pll_for_mhz(800);
    const auto pll = rig.chain->pll_history(0);
    ASSERT_FALSE(pll.empty());
    EXPECT_EQ(pll.back(), ceiling.word);
    EXPECT_EQ(state.frequency_mhz, ceiling.actual_mhz);
    EXPECT_LE(state.frequency_mhz, 800);
}

TEST(SimSerialUnit, S21BringsUpColdAtTheRateTheChipsAnswerAndParksOnRelease) {
    UnitRig rig(0x1368, 108);
    s21_board(rig);
    CaptureSubscriber logs;
    {
        SerialRunState state(rig.env, config_for("s21", 500), brovand_common::sync::CancellationToken{});
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_TRUE(up.has_value()) << up.error().display_chain();
        EXPECT_TRUE(state.chain_ready);
        ASSERT_TRUE(state.chain);
        EXPECT_EQ(state.chain->baud(), 115200U);
        EXPECT_EQ(state.chain->response_len(), 9U);
        EXPECT_FALSE(state.i2c.has_value());
        EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");
        EXPECT_EQ(rig.chain->address(107), 214);
        const auto pll = rig.chain->pll_history(0);
        ASSERT_FALSE(pll.empty());
        EXPECT_EQ(pll.back(), 0x50B40122U);
    }
    EXPECT_TRUE(logs.contains("=== S21 SERIAL MINING (BM1368, 108 chips, NoPic) ==="));
    EXPECT_TRUE(logs.contains("No responses at 3000000 baud"));
    EXPECT_TRUE(logs.contains("No responses at 1000000 baud"));
    EXPECT_TRUE(logs.contains("CHIPS ALIVE at 115200 baud: 108 responses!"));
    EXPECT_TRUE(logs.contains("Phase 2: Full BM1368 ASIC init (108 chips)"));
    EXPECT_TRUE(logs.contains("Phase 3: SKIPPED — NoPic model, no PIC heartbeat needed"));
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(brovand_common::fs::read_to_string(rig.env.root, "/sys/class/pwm/pwmchip0/pwm1/duty_cycle").value_or(""),
              "30000");
}

TEST(SimSerialUnit, S21WarmChainIsReinitialisedOnTheLiveHandle) {
    UnitRig rig(0x1368, 108);
    rig.chain->set_all_baud_divisors(3);  // left at 3 Mbaud by the last run
    rig.sysfs->add_gpio(437);
    rig.bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<brovand_hal::sim::AckStub>());
    CaptureSubscriber logs;
    SerialRunState state(rig.env, config_for("s21", 500), brovand_common::sync::CancellationToken{});
    state.open_fans = test::steady_fans();
    auto up = bring_up(state);
    ASSERT_TRUE(up.has_value()) << up.error().display_chain();
    EXPECT_EQ(state.chain->baud(), 3'000'000U);
    EXPECT_TRUE(logs.contains("Using passthrough at 3000000 baud (existing live ASIC/UART state)"));
    EXPECT_TRUE(logs.contains("=== BM1368 WARM INIT COMPLETE — 108 chips at 3 Mbaud ==="));
    EXPECT_TRUE(rig.chain->pll_history(0).empty());
}

TEST(SimSerialUnit, NoPicRunWithoutAnyProofRefusesToGoOnBlind) {
    UnitRig rig(0x1368, 108);
    for (std::size_t i = 0; i < 108; ++i) rig.chain->set_missing(i);
    rig.sysfs->add_gpio(437);
    rig.bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<brovand_hal::sim::AckStub>());
    rig.tmp.write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
    {
        SerialRunState state(rig.env, config_for("s21", 500), brovand_common::sync::CancellationToken{});
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().display_chain(),
                  "NoPic PSU enable produced no board-temperature or ASIC-response proof — refusing to continue blind");
        EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");  // still on until the release
    }
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(brovand_common::fs::read_to_string(rig.env.root, "/sys/class/pwm/pwmchip0/pwm0/duty_cycle").value_or(""),
              "30000");
}

// A hash board at or above the dangerous temperature is not switched on: the
// S21's supply stays off when its sensors answer without it, and goes off
// again before any chip is touched when they answer only with it on; the
// rig's dsPIC gets neither a voltage set nor an enable. Just below the
// limit, both come up.
TEST(SimSerialUnit, HashBoardAtTheDangerousTemperatureIsNotSwitchedOn) {
    struct Case {
        const char* name;
        bool s21;
        int temp_c;
        // The S21's sensor answers only while its supply is on.
        bool sensor_needs_supply;
        // Empty: the bring-up goes on.
        const char* error;
    };
    const Case cases[] = {
        {"S21 just below the limit", true, 74, false, ""},
        {"S21 sensor read before the supply", true, 80, false,
         "NoPic PSU left off: HASH BOARD TOO HOT TO SWITCH ON — board sensor 0x48 reads 80.0 °C before the PSU is "
         "switched on, at or above dangerous_temp_c 75 °C"},
        {"S21 sensor read only with the supply on", true, 75, true,
         "NoPic bring-up stopped before chip init: HASH BOARD TOO HOT TO SWITCH ON — board sensor 0x48 reads 75.0 °C "
         "right after the PSU was switched on, at or above dangerous_temp_c 75 °C"},
        {"S19j Pro rig just below the limit", false, 74, false, ""},
        {"S19j Pro rig at the limit", false, 75, false,
         "HASH BOARD TOO HOT TO SWITCH ON — BM1362 direct PIC rail left off: PIC error on addr 0x21: hash board reads "
         "75.0 °C before its rail is switched on, at or above the dangerous limit of 75 °C — rail left off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitRig rig(c.s21 ? 0x1368 : 0x1362, c.s21 ? 108 : 126);
        std::optional<S19jProDirect> direct;
        if (c.s21) {
            s21_board(rig);
            auto sensor = std::make_shared<brovand_hal::sim::Lm75Model>(static_cast<std::uint16_t>(c.temp_c * 256));
            rig.bus1->detach(0x48);
            if (c.sensor_needs_supply) {
                rig.bus1->attach(0x48, std::make_shared<brovand_hal::sim::GatedTarget>(
                                           sensor, [sysfs = rig.sysfs] { return sysfs->level(437).value_or(0) == 1; }));
            } else {
                rig.bus1->attach(0x48, sensor);
            }
        } else {
            direct.emplace(rig);
            for (const std::uint8_t s : brovand_asic::dspic::LM75_SENSORS) direct->dspic->set_temp_c(s, c.temp_c);
        }
        auto config = config_for(c.s21 ? std::optional<std::string>("s21") : std::nullopt, 500);
        config.thermal.dangerous_temp_c = 75;
        {
            SerialRunState state(rig.env, config, brovand_common::sync::CancellationToken{});
            state.open_fans = test::steady_fans();
            auto up = bring_up(state);
            if (std::string_view(c.error).empty()) {
                ASSERT_TRUE(up.has_value()) << up.error().display_chain();
                EXPECT_TRUE(c.s21 ? rig.sysfs->gpio_attr(437, "value") == "1" : direct->dspic->rail_on());
                continue;
            }
            ASSERT_FALSE(up.has_value());
            EXPECT_EQ(up.error().display_chain(), c.error);
        }
        // No chip was touched, and nothing is left on.
        EXPECT_TRUE(rig.chain->pll_history(0).empty());
        if (c.s21) {
            std::size_t supply_on = 0;
            for (const auto& w : rig.sysfs->writes_under("/sys/class/gpio/gpio437/value")) supply_on += w.bytes.starts_with('1');
            EXPECT_EQ(supply_on, c.sensor_needs_supply ? 1U : 0U);
            EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
            EXPECT_EQ(brovand_common::fs::read_to_string(rig.env.root, "/sys/class/pwm/pwmchip0/pwm0/duty_cycle")
                          .value_or(""),
                      "30000");
        } else {
            EXPECT_TRUE(direct->dspic->energising_writes().empty());
            EXPECT_FALSE(direct->dspic->rail_on());
            EXPECT_EQ(rig.sysfs->gpio_attr(907, "value"), "0");
        }
    }
}

TEST(SimSerialUnit, S19jProDirectPathPowersThePicAndPsuAndTearsThemDown) {
    UnitRig rig(0x1362, 126);
    S19jProDirect direct(rig);
    const auto dspic = direct.dspic;
    const auto psu = direct.psu;
    CaptureSubscriber logs;
    {
        SerialRunState state(rig.env, config_for(std::nullopt, 525), brovand_common::sync::CancellationToken{});
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_TRUE(up.has_value()) << up.error().display_chain();
        EXPECT_EQ(state.selection.pic_addr, 0x21);
        EXPECT_TRUE(dspic->rail_on());
        // The write-only cold boot set the rail (DAC 0 is the top of its range).
        EXPECT_EQ(psu->dac(), 0);
        EXPECT_EQ(rig.sysfs->gpio_attr(907, "value"), "1");
        EXPECT_EQ(state.threads.names(), (std::vector<std::string>{"s19j-serial-psu-hb", "s19j-pic-hb"}));
        EXPECT_EQ(rig.chain->pll_history(3).back(), 0x40A80265U);
    }
    EXPECT_FALSE(dspic->rail_on());
    EXPECT_EQ(psu->dac(), 0xFF);  // the teardown left the supply at its lowest output
    EXPECT_EQ(rig.sysfs->gpio_attr(907, "value"), "0");
    EXPECT_TRUE(logs.contains("=== S19J PRO SERIAL MINING (BM1362, 126 chips) ==="));
    EXPECT_TRUE(logs.contains("Phase 1: PIC init at I2C 0x21 (Pic0x89 flow)"));
    EXPECT_TRUE(logs.contains("Phase 3: Starting PIC heartbeat thread"));
    const auto joined = logs.with_message("runtime thread joined");
    ASSERT_EQ(joined.size(), 2U);
    EXPECT_EQ(joined[0].field("thread"), "s19j-pic-hb");
    const auto off = logs.with_message("serial am2 dsPIC voltage disabled during teardown (cut-hash-before-noise)");
    ASSERT_EQ(off.size(), 1U);
    EXPECT_EQ(off[0].field("addr"), "0x21");
}

// The rig's clock as the bring-up's own thread moves it. Every reading of
// the rig's clock moves it 100 ms, whichever thread reads, and the supply's
// heartbeat thread and the I2C service read it as often as the machine
// schedules them: the time between two readings says nothing of the waits
// the bring-up itself makes. This counts, from start(), only what the
// thread that made it (the one that runs the bring-up) moved by its own
// readings, pauses and busy-waits.
class OwnWaits final : public brovand_hal::HwClock {
public:
    OwnWaits(std::shared_ptr<brovand_hal::HwClock> inner, Duration per_reading)
        : m_inner(std::move(inner)), m_per_reading(per_reading) {}
    [[nodiscard]] Instant now() const override {
        const Instant t = m_inner->now();
        count(m_per_reading, "now");
        return t;
    }
    void sleep(Duration d) override {
        m_inner->sleep(d);
        count(std::max(d, Duration::zero()), "sleep");
    }
    void spin(Duration d) override {
        m_inner->spin(d);
        count(std::max(d, Duration::zero()), "spin");
    }
    // Counts from now on (from any thread: a stop comes on the thread that
    // logs).
    void start() {
        std::lock_guard lock(m_mutex);
        m_counting = true;
    }
    [[nodiscard]] Duration waited() const {
        std::lock_guard lock(m_mutex);
        return m_waited;
    }
    [[nodiscard]] std::string trace() const {
        std::lock_guard lock(m_mutex);
        return m_trace;
    }

private:
    void count(Duration d, const char* what) const {
        std::lock_guard lock(m_mutex);
        if (!m_counting || std::this_thread::get_id() != m_owner) return;
        m_waited += d;
        m_trace += std::string(what) + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + ", ";
    }
    std::shared_ptr<brovand_hal::HwClock> m_inner;
    Duration m_per_reading;
    mutable std::mutex m_mutex;
    std::thread::id m_owner = std::this_thread::get_id();
    bool m_counting = false;
    mutable Duration m_waited{};
    mutable std::string m_trace;
};

// SIGTERM at points through the S19j Pro direct bring-up (its supply's cold
// boot too): from the stop on, PWR_CONTROL is not asserted, the supply not
// enabled and the dsPIC gets no
// SetVoltage or ENABLE; the bring-up returns within 2 s of bring-up time
// without the chain set up or the heartbeat started, and the teardown leaves
// everything off.
TEST(SimSerialUnit, S19jProStopDuringBringUpSwitchesNothingOnAfterIt) {
    struct Case {
        const char* at;  // the stop comes as this line is logged
        std::size_t nth = 1;
    };
    const Case cases[] = {
        {"Phase -1: APW bring-up for BM1362 direct path"},
        {"BM1362 direct service path: PWR_CONTROL asserted"},
        {"PSU: Disable (watchdog off, write-only)", 2},
        {"BM1362 direct PSU service heartbeat thread spawned"},
        {"Phase 1c: Waiting 2s after HB reset"},
        {"dsPIC service pre-voltage heartbeat tick", 2},
        {"dsPIC SetVoltage OK"},
        {"BM1362 direct PIC cold_boot_init returned OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " #" + std::to_string(c.nth));
        UnitRig rig(0x1362, 126);
        S19jProDirect direct(rig);
        const auto dspic = direct.dspic;
        const auto psu = direct.psu;
        const auto gate_asserts = [&rig] { return pwr_control_asserts(*rig.sysfs); };
        std::size_t energising_at_stop = 0;
        std::size_t gate_asserts_at_stop = 0;
        bool psu_enabled_at_stop = false;
        std::size_t supply_enables_at_stop = 0;
        auto own = std::make_shared<OwnWaits>(rig.clock, 100ms);
        brovand_hal::HwEnv env = rig.env;
        env.clock = own;
        CaptureSubscriber logs;
        {
            SerialRunState state(env, config_for(std::nullopt, 525), brovand_common::sync::CancellationToken{});
            state.open_fans = test::steady_fans();
            brovand_common::sim::StopWhenLogged stop(state.token, c.at, c.nth, [&] {
                energising_at_stop = dspic->energising_writes().size();
                gate_asserts_at_stop = gate_asserts();
                psu_enabled_at_stop = psu->enabled();
                supply_enables_at_stop = supply_enables(logs);
                own->start();
            });
            auto up = bring_up(state);
            ASSERT_TRUE(stop.fired());
            ASSERT_TRUE(up.has_value()) << up.error().display_chain();
            EXPECT_EQ(dspic->energising_writes().size(), energising_at_stop);
            EXPECT_EQ(gate_asserts(), gate_asserts_at_stop);
            if (!psu_enabled_at_stop) {
                EXPECT_FALSE(psu->enabled());
            }
            EXPECT_EQ(supply_enables(logs), supply_enables_at_stop);
            EXPECT_LE(own->waited(), 2s) << own->trace();
            EXPECT_FALSE(state.chain_ready);
            EXPECT_FALSE(logs.contains("Phase 3: Starting PIC heartbeat thread"));
        }
        // The teardown the run takes on the way out.
        EXPECT_FALSE(dspic->rail_on());
        EXPECT_FALSE(psu->output_on());
        EXPECT_NE(rig.sysfs->gpio_attr(907, "value"), "1");
        if (::testing::Test::HasFailure()) return;
    }
}

bool any_message_has(const CaptureSubscriber& logs, std::string_view part) {
    const auto events = logs.events();
    return std::any_of(events.begin(), events.end(),
                       [part](const auto& e) { return e.message.find(part) != std::string::npos; });
}

// A BM1366 board (S19 XP class): three dsPIC33s on bus 0, the chain on
// /dev/ttyS2 while the configuration names /dev/ttyS1, so the port search
// tries that port first, and a lab file that tolerates one missing chip.
struct Bm1366Board {
    EnvOverride lab_path = EnvOverride::unset("BROVAND_EXPERIMENTAL_TOML");
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> dspics;

    explicit Bm1366Board(UnitRig& rig) {
        rig.chain->set_missing(109);
        rig.tmp.write("/etc/brovand-experimental.toml", "rambo_mode_max_bad_responses = 1\n");
        rig.tmp.write("/sys/bus/i2c/devices/1-0051/eeprom", std::string("\x04\x11\x00\x00", 4));
        for (std::uint16_t addr = 0x20; addr <= 0x22; ++addr) {
            dspics.push_back(std::make_shared<brovand_asic::sim::SimDspic33>(rig.clock, 0x89));
            rig.bus0->attach(addr, dspics.back());
        }
    }
};

// SIGTERM during chip initialisation, on each family's unit: from the stop
// on not one frame more reaches the chain, the bring-up spends no more than a
// short step of its own time (well under 100 ms) and ends as the stop (no
// error, no chain), and the release powers the chain down.
TEST(SimSerialUnit, StopDuringChipInitEndsItThereAndPowersTheChainDown) {
    enum class Unit : std::uint8_t { S21, S19jPro, Bm1366 };
    struct Case {
        Unit unit;
        const char* at;  // the stop comes as this line is logged
        std::size_t nth = 1;
    };
    const Case cases[] = {
        {Unit::S21, "Amlogic APW PMBus enable sequence completed"},  // before the supply's settle
        {Unit::S21, "Phase 1c: Probing chips at 1000000 baud"},  // the baud probes
        {Unit::S21, "Step 1: Version mask write 2/4"},
        {Unit::S21, "Step 5: Per-chip init loop"},
        {Unit::S21, "Step 7: PLL ramp to 500 MHz"},
        {Unit::S19jPro, "Step 1: Healthy traced 115200 broadcast preamble applied"},
        {Unit::S19jPro, "BM1362 probe ladder", 2},             // between the two PLL pairs
        {Unit::S19jPro, "Serial chain baud rate changed"},     // before the 1 s settle at the fast rate
        {Unit::S19jPro, "Step 7: Per-chip init loop after fast-baud switch"},
        {Unit::Bm1366, "Phase 2: BM1366 ASIC init on /dev/ttyS1"},  // the port search's first port
        {Unit::Bm1366, "BM1366 init/GetAddress failed on port — trying next"},
        {Unit::Bm1366, "BM1366 partial chain enumeration — proceeding under rambo_mode tolerance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " #" + std::to_string(c.nth));
        const bool s21 = c.unit == Unit::S21;
        const bool s19j = c.unit == Unit::S19jPro;
        UnitRig rig(s21 ? 0x1368 : s19j ? 0x1362 : 0x1366, s21 ? 108 : s19j ? 126 : 110);
        std::optional<S19jProDirect> direct;
        std::optional<Bm1366Board> bm1366;
        auto config = config_for(s21 ? std::optional<std::string>("s21") : std::nullopt, s21 ? 500 : 525);
        if (s21) s21_board(rig);
        if (s19j) direct.emplace(rig);
        if (c.unit == Unit::Bm1366) {
            bm1366.emplace(rig);
            config.mining.serial_chip_count = 110;
            config.mining.serial_device = "/dev/ttyS1";
        }
        auto own = std::make_shared<OwnWaits>(rig.clock, 100ms);
        brovand_hal::HwEnv env = rig.env;
        env.clock = own;
        std::size_t sent_at_stop = 0;
        CaptureSubscriber logs;
        {
            SerialRunState state(env, config, brovand_common::sync::CancellationToken{});
            state.open_fans = test::steady_fans();
            brovand_common::sim::StopWhenLogged stop(state.token, c.at, c.nth, [&] {
                rig.peer->pump();
                sent_at_stop = rig.peer->received().size();
                own->start();
            });
            auto up = bring_up(state);
            ASSERT_TRUE(stop.fired());
            ASSERT_TRUE(up.has_value()) << up.error().display_chain();
            rig.peer->pump();
            EXPECT_EQ(rig.peer->received().size(), sent_at_stop);
            EXPECT_LT(own->waited(), 100ms) << own->trace();
            EXPECT_FALSE(state.chain_ready);
            EXPECT_FALSE(state.chain);
            EXPECT_FALSE(any_message_has(logs, "INIT COMPLETE"));
        }
        // The teardown the run takes on the way out.
        if (s21) {
            EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
        }
        if (direct) {
            EXPECT_FALSE(direct->dspic->rail_on());
            EXPECT_FALSE(direct->psu->output_on());
            EXPECT_NE(rig.sysfs->gpio_attr(907, "value"), "1");
        }
        if (bm1366) {
            for (const auto& d : bm1366->dspics) EXPECT_FALSE(d->rail_on());
            EXPECT_EQ(logs.with_message("BM1366 init/GetAddress failed on port — trying next").size(),
                      std::string_view(c.at).starts_with("Phase 2") ? 0U : 1U);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(SimSerialUnit, RefusalsTouchNothing) {
    UnitRig rig(0x1362, 126);
    rig.sysfs->add_gpio(907);
    CaptureSubscriber logs;
    auto config = config_for(std::nullopt, 525);
    config.mining.serial_device = "/dev/ttyS4";
    {
        SerialRunState state(rig.env, config, brovand_common::sync::CancellationToken{});
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().display_chain(),
                  "BM1362 serial device /dev/ttyS4 does not map to a known am2 PIC address");
    }
    EXPECT_FALSE(logs.contains("=== S19J PRO SERIAL MINING (BM1362, 126 chips) ==="));
    EXPECT_EQ(rig.sysfs->gpio_attr(907, "value"), "0");
    EXPECT_TRUE(rig.sysfs->writes().empty());
    rig.peer->pump();
    EXPECT_TRUE(rig.peer->received().empty());
}

}  // namespace
}  // namespace brovand::serial_mining

/*
 * Simulates two mining units whose hash chain sits behind a kernel tty, and also a bare chain
 * offered through a symbolic link. SerialUnit builds the tree, I2C devices, supply, fans and chain
 * pty under a temporary root, and env() hands them to the daemon as its hardware. A separate
 * thread calls pump() every 10 ms, which turns the daemon's fan settings into tach readings and
 * lets the chain answer its work. run_serial_sim sets environment variables, builds the unit, runs
 * the daemon, stops the pump and then judges the final state. run_chain_sim starts no daemon and
 * leaves the chain to whatever opens the link.
 */
#include <brovand_e2e/serial_unit.hpp>

#include <brovand/entry/main.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/sv2_pool_side.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/paced_edges.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace brovand_e2e {

namespace fc = brovand_hal::fpga_chain;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

namespace {

// Time and nonce of Bitcoin's block 100000. Work built from that block thus has a nonce known to
// solve it, and the chain need not search for one.
constexpr std::uint32_t BLOCK_100000_NTIME = 0x4d1b2237;
constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
constexpr std::uint32_t SEARCH_RANGE = 256;
// Sensor addresses on bus 1, with a gap in them. Attaching, silencing and heating all go through
// this list, so they reach the same sensors; the other unit's run from 0x48 to 0x4B without a gap.
constexpr std::uint8_t S21_SENSORS[] = {0x48, 0x49, 0x4C, 0x4D};
// The board temperature in C when no lm75 fault names another.
constexpr int BOARD_C = 40;
constexpr std::uint8_t DSPIC_ADDR = 0x21;
// A board header the energize gate accepts (an S19j Pro board), slot 1.
constexpr std::string_view EEPROM_IMAGE{"\x04\x11\x00\x00", 4};
// The S21's fans: 6000 rpm at full duty; two tach edges a revolution.
constexpr double S21_RPM_PER_PERCENT = 60.0;
// Indexed by PWM channel in pump(); channel 0 drives the first two tach lines and channel 1 the
// next two.
constexpr const char* S21_DUTY[] = {"/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "/sys/class/pwm/pwmchip0/pwm1/duty_cycle"};
// First of four tach lines in a row, 447 to 450.
constexpr std::uint32_t S21_FIRST_TACH = 447;

// The sensor's register holds 1/256 C in 16 bits, two's complement: 40 C is 0x2800 and -5 C is
// 0xFB00. From 128 C on the value no longer fits, which the range of the lm75 fault stays clear
// of.
std::uint16_t lm75_raw(int celsius) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(celsius * 256)); }

// Integer division, then one less: 3000000 gives 4 - 1 = 3 and 1000000 gives 12 - 1 = 11. Rates
// under 200000 share the one divisor of the 115200 class.
std::uint32_t divisor_for_baud(std::uint32_t baud) {
    return baud < 200000 ? fc::BAUD_115200_CLASS : 12500000 / baud - 1;
}

// Real nonces, few of them: the chip that block 100000's nonce names hashes
// a small window (around that nonce when the work carries the block's
// ntime), at a test difficulty the daemon's difficulty-1 check never passes
// for any other nonce.
brovand_asic::sim::ChainModelConfig chain_config(std::uint16_t chip_id, std::size_t chips, bool unaddressed) {
    auto config = brovand_asic::sim::ChainModelConfig::family(chip_id, chips);
    // True when the daemon has to address the chips itself, false for a chain that another program
    // has already set up.
    config.start_unaddressed = unaddressed;
    config.nonce_range = SEARCH_RANGE;
    config.zero_bits = 16;
    // Puts the known nonce in the middle of the window: 0x10572b0f - 128 = 0x10572a8f, so 256
    // nonces from there run to 0x10572b8e.
    config.nonce_start_by_ntime[BLOCK_100000_NTIME] = BLOCK_100000_NONCE - SEARCH_RANGE / 2;
    return config;
}

// The chip a nonce names, from a model built only to ask.
std::size_t finder_chip(brovand_common::sim::TempRoot& tmp, std::uint16_t chip_id, std::size_t chips) {
    // The answer depends on the chip type and the chain length, so the probe uses the same
    // configuration as the real model. It gets a pty of its own and leaves the unit's line alone.
    auto peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyFINDER");
    auto probe = brovand_asic::sim::ChainModel::attach_pty(*peer, chain_config(chip_id, chips, false));
    const std::size_t chip = probe->chip_of_nonce(BLOCK_100000_NONCE);
    std::error_code ec;
    // Takes the probe's tty out of the tree again, so that the daemon finds no extra port there.
    std::filesystem::remove(tmp.path("/dev/ttyFINDER"), ec);
    return chip;
}

}  // namespace

// ---- the unit ------------------------------------------------------------------

bool is_serial_unit(std::string_view unit) { return unit == "s21-serial" || unit == "s19jpro-serial"; }

// Gives nothing when the fault was taken, else the message to print. config.s21 must be set before
// the first call, because some faults exist on one of the units only. This records the fault and
// changes no hardware: the constructor acts on some of the flags and report_serial on the others,
// later in the run.
std::optional<std::string> apply_serial_fault(SerialUnitConfig& config, std::string_view fault) {
    if (fault == "chips-silent") {
        config.chips_silent = true;
        return std::nullopt;
    }
    if (fault == "temps-die") {
        config.temps_die = true;
        return std::nullopt;
    }
    if (fault == "overheat") {
        config.overheat = true;
        return std::nullopt;
    }
    if (fault == "psu-lost") {
        config.psu_lost = true;
        return std::nullopt;
    }
    if (fault == "fan-stall") {
        config.fan_stall = true;
        return std::nullopt;
    }
    if (fault == "fan-stall-at-start") {
        config.fan_stall_at_start = true;
        return std::nullopt;
    }
    // The dsPIC is on the other unit only; given for the S21, this name falls through to the
    // refusal at the end.
    if (!config.s21 && fault == "dspic-nack") {
        config.i2c_stuck = true;
        return std::nullopt;
    }
    if (config.s21 && fault == "temps-missing") {
        config.temps_missing = true;
        return std::nullopt;
    }
    if (config.s21 && fault == "warm") {
        config.warm = true;
        return std::nullopt;
    }
    if (fault.starts_with("lm75=")) {
        const std::string_view value = fault.substr(5);
        int c = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), c);
        // The number must fill the whole text and lie strictly between the limits: "-39" and "124"
        // pass, while "-40", "125" and "40C" are refused.
        if (ec == std::errc{} && end == value.data() + value.size() && c > -40 && c < 125) {
            config.lm75_c = c;
            return std::nullopt;
        }
        return "lm75=<C> takes a temperature in C between -39 and 124, got '" + std::string(value) + "'";
    }
    return "unknown fault '" + std::string(fault) +
           "' for the serial units (chips-silent, temps-die, overheat, psu-lost, fan-stall, fan-stall-at-start; "
           "s21-serial also temps-missing, warm; s19jpro-serial also dspic-nack; lm75=<C> on both)";
}

SerialUnit::SerialUnit(SerialUnitConfig config) : m_config(std::move(config)) {
    namespace hsim = brovand_hal::sim;
    // Set before anything pumps, so that with fan-stall-at-start the fans do not turn even once.
    m_fans_stalled.store(m_config.fan_stall_at_start);
    std::shared_ptr<brovand_hal::HwClock> clock = brovand_hal::real_hw_clock();
    m_tmp = m_config.root_dir.empty() ? std::make_unique<brovand_common::sim::TempRoot>()
                                      : std::make_unique<brovand_common::sim::TempRoot>(m_config.root_dir);
    m_sysfs = hsim::FakeSysfs::create(*m_tmp);
    m_adapter = std::make_shared<hsim::SimI2cAdapter>(clock);
    m_bus0 = std::make_shared<hsim::SimI2cBus>(clock);
    m_bus1 = std::make_shared<hsim::SimI2cBus>(clock);
    // Both units get both buses. The S21's devices sit on bus 1 and the other unit's on bus 0.
    m_adapter->add_bus(0, m_bus0);
    m_adapter->add_bus(1, m_bus1);

    // The S21's chip and chain length; the other branch below replaces both.
    std::uint16_t chip_id = 0x1368;
    std::size_t chips = 108;
    if (m_config.s21) {
        m_tmp->write("/etc/brovaos-platform", "am3-aml-s21\n");
        // The A113D's other chain UARTs exist with no chain behind them.
        for (const char* tty : {"/dev/ttyS1", "/dev/ttyS4"}) m_tmp->write(tty, "");
        // The line that switches the S21's supply. psu_on() reads its level, so the simulated
        // power follows what the daemon writes here.
        m_sysfs->add_gpio(PSU_GPIO);
        for (std::uint32_t tach = S21_FIRST_TACH; tach < S21_FIRST_TACH + 4; ++tach) m_sysfs->add_gpio(tach);
        m_tachs = std::make_shared<hsim::PacedEdgeWaiter>();
        // The supply's PMBus: a status word of 0, its output on and no fault.
        m_bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<hsim::AckStub>(0x00));
        // With temps-missing nothing answers at the sensor addresses from the start, and
        // heat_temps does not bring them back.
        if (!m_config.temps_missing) {
            for (const std::uint8_t addr : S21_SENSORS)
                m_bus1->attach(addr, std::make_shared<hsim::Lm75Model>(lm75_raw(m_config.lm75_c.value_or(BOARD_C))));
        }
        // A duty of 0 gives pump() and fan_duty() a number to read before the daemon has written
        // one.
        m_tmp->write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
        m_tmp->write("/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "0");
    } else {
        chip_id = 0x1362;
        chips = 126;
        m_tmp->write("/etc/rur_platform", "zynq-bm3-am2\n");
        m_tmp->write("/etc/brovaos/platform", "zynq-bm3-am2\n");
        m_tmp->write("/etc/brovaos/board_target", "am2-s19jpro\n");
        m_tmp->write("/dev/i2c-0", "");
        // PWR_CONTROL rests at its off level, in the polarity the
        // environment names (brovand-sim names active high when it names
        // none).
        const bool active_low = std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW") != nullptr &&
                                std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH") == nullptr;
        // Active high: on is 1 and the rest level 0; active low: on is 0 and the rest level 1. The
        // low variable counts only if the high one is unset.
        const int asserted = active_low ? 0 : 1;
        // The pull comes before the line, so that the line appears at its off level and the supply
        // does not start switched on.
        m_sysfs->set_pull(PWR_CONTROL, 1 - asserted);
        m_sysfs->add_gpio(PWR_CONTROL);
        m_dspic = std::make_shared<brovand_asic::sim::SimDspic33>(clock, 0x89);
        // The four board sensors are read through the dsPIC here and are no I2C devices of their
        // own.
        for (std::uint8_t s = 0x48; s <= 0x4B; ++s) m_dspic->set_temp_c(s, m_config.lm75_c.value_or(BOARD_C));
        m_bus0->attach(DSPIC_ADDR, m_dspic);
        m_apw = std::make_shared<hsim::Apw12Model>(clock);
        // The supply asks for the line's level through this function. A line that cannot be read
        // counts as off. It holds a pointer to this unit, so the unit must stay where it is.
        m_apw->set_pwr_control([this, asserted] { return m_sysfs->level(PWR_CONTROL).value_or(1 - asserted) == asserted; });
        m_bus0->attach(0x10, m_apw);
        // The view carries its length of 4, so the two NUL bytes at its end are written as well.
        m_tmp->write("/sys/bus/i2c/devices/1-0051/eeprom", std::string(EEPROM_IMAGE));
        m_fans = std::make_unique<hsim::FanBlocks>(*m_tmp, hsim::FanBlocks::Layout{.fan_control = 16,
                                                                                  .board_control = 17,
                                                                                  .front_fan = std::nullopt,
                                                                                  .board_control_04 = 0});
    }

    m_peer = hsim::ChainPtyPeer::create(*m_tmp, CHAIN_TTY);
    // With chips-silent the tty still exists and can be opened, but nothing behind it replies.
    if (!m_config.chips_silent) {
        auto model_config = chain_config(chip_id, chips, true);
        // Only the chip that owns the known nonce does any hashing, which keeps each pump() short;
        // the other chips are still part of the chain.
        model_config.hashing_chips = {finder_chip(*m_tmp, chip_id, chips)};
        m_model = brovand_asic::sim::ChainModel::attach_pty(*m_peer, model_config);
        // Ties the chain to the supply and rail, so chips without power do not answer.
        m_model->set_power_gate([this] { return chain_powered(); });
        // A warm chain starts at the 3 Mbaud rate (divisor 3), as if an earlier run had left it
        // there.
        if (m_config.warm) m_model->set_all_baud_divisors(divisor_for_baud(3'000'000));
    }
    // Recording is switched on before the peer starts, or the first bytes would be missing from
    // the trace.
    if (!m_config.trace.empty()) {
        m_trace = std::make_unique<SerialTrace>(CHAIN_TTY, m_peer->line_fd());
        m_peer->record_sent(true);
    }
    m_peer->start();
    m_watchdog = hsim::FakeWatchdog::create();
    // Forgets what the setup wrote, so that the recorded GPIO writes are the daemon's.
    m_sysfs->clear_writes();
}

// The pump thread works on the members, so it has to end before they are destroyed, and before the
// peer it reads from is stopped.
SerialUnit::~SerialUnit() {
    stop_pumping();
    if (m_peer) m_peer->stop();
}

// Hands out shared devices, so repeated calls reach the same buses, watchdog and tachs. Only the
// memory object is new each time. On the unit without sysfs tachs, edges stays null.
brovand_hal::HwEnv SerialUnit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_sysfs->root();
    env.clock = brovand_hal::real_hw_clock();
    env.i2c = m_adapter;
    env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    env.watchdogs = m_watchdog;
    env.edges = m_tachs;
    return env;
}

// The separate flag is needed on the S21: after a lost supply the GPIO may still be on, yet the
// chain must fall silent.
bool SerialUnit::chain_powered() const { return rails_on() == 1 && !m_supply_lost.load(); }

// A GPIO that cannot be read counts as off.
bool SerialUnit::psu_on() const {
    if (m_config.s21) return m_sysfs->level(PSU_GPIO).value_or(0) == 1;
    return m_apw->output_on();
}

// On the S21 the chain hangs directly on the supply. On the other unit the dsPIC's rail must be on
// as well, so either of the two can cut the power.
std::size_t SerialUnit::rails_on() const {
    if (m_config.s21) return psu_on() ? 1 : 0;
    return m_dspic->rail_on() && m_apw->output_on() ? 1 : 0;
}

// The units differ: one gives the register's low seven bits, the other the text of its duty file
// in ns, so 30% reads as 30 or as 30000. An empty file shows as "none".
std::string SerialUnit::fan_duty() const {
    if (!m_config.s21) return std::to_string(m_fans->pwm0() & 0x7F);
    std::string text = m_tmp->read("/sys/class/pwm/pwmchip0/pwm0/duty_cycle");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "none" : text;
}

std::string SerialUnit::safe_line() const {
    return fmt::format("sim: safe rails_off={}/{} psu={} fan_duty={}", rails() - rails_on(), rails(),
                       psu_on() ? "on" : "off", fan_duty());
}

// Looks at rails and supply alone; the fan duty is printed in safe_line but plays no part here.
bool SerialUnit::safe() const { return rails_on() == 0 && !psu_on(); }

// Two kinds of silence: on the S21 the sensors no longer answer on the bus, while the dsPIC still
// answers but has no reading to give.
void SerialUnit::kill_temps() const {
    if (m_config.s21) {
        for (const std::uint8_t addr : S21_SENSORS) m_bus1->detach(addr);
        return;
    }
    for (std::uint8_t s = 0x48; s <= 0x4B; ++s) m_dspic->set_sensor(s, std::nullopt);
}

// The S21's sensor models get their temperature when made, so each is replaced by a new one; the
// dsPIC can be told the new value directly.
void SerialUnit::heat_temps(int celsius) const {
    if (m_config.s21) {
        if (m_config.temps_missing) return;
        for (const std::uint8_t addr : S21_SENSORS) {
            m_bus1->detach(addr);
            m_bus1->attach(addr, std::make_shared<brovand_hal::sim::Lm75Model>(lm75_raw(celsius)));
        }
        return;
    }
    for (std::uint8_t s = 0x48; s <= 0x4B; ++s) m_dspic->set_temp_c(s, celsius);
}

// The flag goes first, so the chain is dead before the sensors vanish. On the S21 psu_on() still
// follows the GPIO afterwards, so the daemon has to release the line for the unit to count as
// safe.
void SerialUnit::lose_supply() {
    m_supply_lost.store(true);
    kill_temps();
    if (m_config.s21) {
        m_bus1->detach(brovand_hal::platform::amlogic::PSU_I2C_ADDR);
        return;
    }
    // Takes the place of the function that read PWR_CONTROL, so the supply stays off whatever the
    // daemon writes to that line.
    m_apw->set_pwr_control([] { return false; });
    m_dspic->set_rail(false);
    m_bus0->nack_address(DSPIC_ADDR, true);
}

// Rail and supply are left as they are. The daemon can no longer switch the rail off through the
// dsPIC, but the supply still follows PWR_CONTROL.
void SerialUnit::stick_bus() const { m_bus0->nack_address(DSPIC_ADDR, true); }

// One step of the simulation. The lock is there because write_trace calls this too, from outside
// the pump thread.
void SerialUnit::pump() {
    std::lock_guard lock(m_pump_mutex);
    if (m_fans) {
        // Each fan turns at 100 rpm per % of its duty (the register counts
        // revolutions per second).
        const std::array<std::uint32_t, 2> duty = {m_fans->pwm0() & 0x7F, m_fans->pwm1() & 0x7F};
        // Fans 0 and 1 follow the first PWM, 2 and 3 the second. A duty of 60 gives 60 * 100 / 60
        // = 100 revolutions a second; 100 gives 166, rounded down.
        for (std::uint32_t fan = 0; fan < 4; ++fan) m_fans->set_tach(fan, m_fans_stalled.load() ? 0 : duty[fan / 2] * 100 / 60);
    }
    if (m_tachs) {
        // Each fan follows its channel's duty (the duty file holds ns of a
        // 100000 ns period).
        for (std::size_t channel = 0; channel < 2; ++channel) {
            std::uint32_t ns = 0;
            const std::string text = m_tmp->read(S21_DUTY[channel]);
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
            (void)end;
            // Capped at the full period; text that is no number counts as 0. A duty of 50000 ns is
            // 50%, so 3000 rpm, and with two edges a turn 100 edges a second.
            const double percent = ec == std::errc{} ? std::min(ns, 100000u) / 1000.0 : 0.0;
            const double edges_per_second = m_fans_stalled.load() ? 0.0 : percent * S21_RPM_PER_PERCENT * 2.0 / 60.0;
            for (std::uint32_t fan = 0; fan < 2; ++fan) {
                const std::uint32_t line = S21_FIRST_TACH + static_cast<std::uint32_t>(channel) * 2 + fan;
                m_tachs->set_rate(fmt::format("/sys/class/gpio/gpio{}/value", line), edges_per_second);
            }
        }
    }
    if (m_model) m_replies.fetch_add(m_model->process_uart_work(*m_peer));
    // Comes after the model has replied, so that the trace takes in this pass's answers too.
    if (m_trace) m_trace->on_bytes(m_peer->received(), m_peer->sent());
}

// For one use: stop_pumping leaves m_stop set and nothing here clears it, and assigning to a
// thread that still runs would terminate the process.
void SerialUnit::start_pumping() {
    m_pumper = std::thread([this] {
        while (!m_stop.load()) {
            pump();
            std::this_thread::sleep_for(10ms);
        }
    });
}

// May be called twice, as happens when a run stops the pump and the destructor does so again;
// joinable() makes the second call harmless.
void SerialUnit::stop_pumping() {
    m_stop.store(true);
    if (m_pumper.joinable()) m_pumper.join();
}

// True also when no trace was asked for; false when the file cannot be opened or written.
bool SerialUnit::write_trace(const std::string& path) {
    if (!m_trace) return true;
    // Picks up bytes that came in after the pump thread's last pass. Call stop_pumping first, so
    // that the trace shows the final state.
    pump();
    m_trace->flush();
    // Appends, so what an earlier run left in the file stays.
    std::ofstream out(path, std::ios::app);
    if (!out) return false;
    for (const std::string& line : m_trace->tty_lines()) out << line << '\n';
    write_i2c_trace(out, 0, *m_bus0);
    write_i2c_trace(out, 1, *m_bus1);
    write_gpio_trace(out, *m_sysfs);
    return static_cast<bool>(out);
}

// ---- brovand-sim ---------------------------------------------------------------

namespace {

// Set by SIGTERM/SIGINT in the chain run (the serial unit's stop goes through
// the daemon's own signal path instead).
std::atomic<bool> g_chain_stop{false};

// A store to a lock-free atomic is among the few things a signal handler may do; drive_chain looks
// at the flag once a second.
extern "C" void on_chain_stop(int) { g_chain_stop.store(true); }

// Prints the status, brings on the faults that strike mid-run and ends a timed run. The pointers
// are borrowed from run_serial_sim, which keeps both objects until the runtime has finished.
Task<void> report_serial(SerialUnit* unit, const PoolSide* side, bool sv2,
                         std::shared_ptr<brovand_common::clock::Clock> clock, std::optional<std::uint64_t> seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool stop_sent = false;
    bool temps_killed = false;
    bool heated = false;
    bool supply_lost = false;
    bool bus_stuck = false;
    bool fans_stalled = false;
    for (;;) {
        co_await clock->sleep(1s);
        // Waits for a first valid share, so that the fault meets a unit that is truly mining, and
        // the flag lets it happen once. The faults below work the same way.
        if (unit->config().temps_die && !temps_killed && side->valid.load() > 0) {
            temps_killed = true;
            unit->kill_temps();
            fmt::print("sim: every hash-board sensor silent\n");
            std::fflush(stdout);
        }
        if (unit->config().overheat && !heated && side->valid.load() > 0) {
            heated = true;
            unit->heat_temps(SerialUnit::OVERHEAT_C);
            fmt::print("sim: every hash-board sensor at {} C\n", SerialUnit::OVERHEAT_C);
            std::fflush(stdout);
        }
        if (unit->config().fan_stall && !fans_stalled && side->valid.load() > 0) {
            fans_stalled = true;
            unit->stall_fans();
            fmt::print("sim: every fan stalled\n");
            std::fflush(stdout);
        }
        if (unit->config().psu_lost && !supply_lost && side->valid.load() > 0) {
            supply_lost = true;
            unit->lose_supply();
            fmt::print("sim: supply output lost\n");
            std::fflush(stdout);
        }
        // Set by the dspic-nack fault. Unlike a lost supply, this leaves the power on, so that the
        // shutdown has to work without the dsPIC.
        if (unit->config().i2c_stuck && !bus_stuck && side->valid.load() > 0) {
            bus_stuck = true;
            unit->stick_bus();
            fmt::print("sim: the dsPIC's bus stuck (every transfer NACKed; rail and supply left on)\n");
            std::fflush(stdout);
        }
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (whole > 0 && whole % 5 == 0) {
            fmt::print("sim: status {} replies={} rails_on={}/{} psu={} fan_duty={}\n", share_counts(*side, sv2),
                       unit->replies(), unit->rails_on(), unit->rails(), unit->psu_on() ? "on" : "off",
                       unit->fan_duty());
            std::fflush(stdout);
        }
        // With 30 given, the signal goes out on the first tick that finds 30 or more whole seconds
        // gone. The daemon then stops as it would for a real SIGTERM, while the status lines go
        // on.
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

// Serves the Stratum V2 pool when there is one, else the V1 pool.
Task<brovand::main::MainOutcome> drive_serial(brovand::main::MainSeams seams, SerialUnit* unit,
                                              brovand_stratum::sim::V1PoolSim* pool,
                                              brovand_stratum::sim::Sv2PoolSim* sv2, PoolSide* side,
                                              std::optional<std::uint64_t> seconds,
                                              std::optional<std::chrono::seconds> sv2_gone_for) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    // Taken before the seams are moved into the daemon, so pool, report and daemon share one
    // clock.
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    if (sv2 != nullptr) {
        scope.spawn(serve_sv2_pool(sv2, side, sv2_gone_for));
    } else {
        scope.spawn(serve_pool(pool, clock, clock->now(), side));
    }
    scope.spawn(report_serial(unit, side, sv2 != nullptr, clock, seconds));
    auto handle = scope.spawn(brovand::main::async_main({"--serial-mining"}, std::move(seams)));
    // Waits for the daemon only; pool and report have no end of their own and go with the scope.
    auto joined = co_await handle.join();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

// The counterpart for a bare chain: no daemon, just the pool and a status line. It ends on a
// signal or when the time is up, and since it looks once a second, up to a second late.
Task<void> drive_chain(brovand_stratum::sim::V1PoolSim* pool, std::shared_ptr<brovand_common::clock::Clock> clock,
                       PoolSide* side, const std::atomic<std::size_t>* replies, std::optional<std::uint64_t> seconds) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    scope.spawn(serve_pool(pool, clock, clock->now(), side));
    const auto start = std::chrono::steady_clock::now();
    while (!g_chain_stop.load()) {
        co_await clock->sleep(1s);
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (whole > 0 && whole % 5 == 0) {
            const std::size_t submits = side->submits.load();
            const std::size_t valid = side->valid.load();
            fmt::print("sim: status accepted={} rejected={} replies={}\n", valid, submits - valid, replies->load());
            std::fflush(stdout);
        }
        if (seconds && static_cast<std::uint64_t>(whole) >= *seconds) break;
    }
}

}  // namespace

int run_serial_sim(std::string_view unit_name, const std::vector<std::string>& faults,
                   std::optional<std::uint64_t> seconds, const std::string& root_dir, std::uint16_t http_port,
                   std::uint16_t cgminer_port, const std::string& trace, const std::string& webhook,
                   std::optional<std::uint16_t> grpc_port, const std::string& sv2_channel) {
    SerialUnitConfig config;
    // Any other name builds the second unit. The faults below depend on this, so it is set before
    // they are applied.
    config.s21 = unit_name == "s21-serial";
    config.root_dir = root_dir;
    config.trace = trace;
    const PoolFaults pool_faults = take_pool_faults(faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    for (const std::string& fault : pool_faults.rest) {
        if (std::optional<std::string> refused = apply_serial_fault(config, fault)) {
            fmt::print(stderr, "brovand-sim: {}\n", *refused);
            return 2;
        }
    }
    // Line 907 needs its polarity named; the rig's asserts high unless the
    // environment names one. Set before any thread starts.
    if (!config.s21 && std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW") == nullptr &&
        std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH") == nullptr)
        ::setenv("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1", 1);
    // The rig's fan block makes it look like a Zynq with UIO devices; its
    // chain is the pty behind the kernel tty all the same.
    if (!config.s21) ::setenv("BROVA_PREFER_KERNEL_UART", "1", 0);
    // Kept aside because config is moved from on the next line.
    const bool s21 = config.s21;
    // Built after the environment is set: the constructor reads the polarity variables to find the
    // supply line's off level.
    SerialUnit unit(std::move(config));

    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    auto seams = brovand::main::process_seams((*runtime)->executor());
    if (!seams) {
        fmt::print(stderr, "brovand-sim: {}\n", seams.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    arm_pool_faults(**pool, pool_faults);
    // The V2 pool's delays run on the daemon's clock, which must outlive it.
    const std::shared_ptr<brovand_common::clock::Clock> pool_clock = seams->clock;
    // No value means the start failed. A value with a null pool means no V2 pool was wanted, and
    // the V1 pool serves the run.
    std::optional<SimSv2Pool> sv2_side = start_sim_sv2_pool((*runtime)->executor(), *pool_clock, sv2_channel);
    if (!sv2_side) return 1;
    const std::unique_ptr<brovand_stratum::sim::Sv2PoolSim> sv2 = std::move(sv2_side->pool);
    UnitRunOptions options;
    options.pool_extra = std::move(sv2_side->pool_lines);
    options.http_port = http_port;
    options.cgminer_port = cgminer_port;
    options.model = s21 ? std::optional<std::string>("s21") : std::nullopt;
    options.mining_extra = std::string("serial_device = \"") + SerialUnit::CHAIN_TTY + "\"\nfrequency_mhz = 500\n";
    options.extra_config = std::string(THERMAL_UNIT_CONFIG);
    if (!webhook.empty()) options.extra_config += webhook_config(webhook);
    if (grpc_port) options.extra_config += grpc_config(*grpc_port);
    // The main URL is the V1 pool's in either case; the lines for a V2 pool come in through
    // pool_extra.
    unit.tmp().write("/data/brovand.toml", unit_config(options, (*pool)->url()));
    std::string shown_root = unit.tmp().path("/").string();
    while (shown_root.size() > 1 && shown_root.back() == '/') shown_root.pop_back();
    fmt::print("sim: root {}\n", shown_root);
    fmt::print("sim: unit {}, pool {}, API http://127.0.0.1:{} (cgminer {})\n", unit_name,
               sv2 ? sv2->url() : (*pool)->url(), http_port, cgminer_port);
    std::fflush(stdout);
    seams->runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    seams->root = unit.env().root;
    seams->hw = unit.env();
    // Started before the daemon, so that tachs and chain already respond when it first looks at
    // them.
    unit.start_pumping();

    PoolSide side;
    const auto ended = (*runtime)->block_on(
        drive_serial(std::move(*seams), &unit, pool->get(), sv2.get(), &side, seconds, pool_faults.gone_for));
    // Tasks on the runtime hold pointers to the unit and to side, so the runtime is brought to
    // rest before either is read.
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    // The run is over: a stop asked for from now on changes nothing.
    std::signal(SIGTERM, SIG_IGN);
    bool succeeded = false;
    if (!ended) {
        fmt::print(stderr, "brovand-sim: the run ended abnormally\n");
    } else if (!*ended) {
        fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    } else {
        succeeded = **ended == 0;
    }
    // With the pump stopped, the trace and the safe line describe one final state that no longer
    // changes.
    unit.stop_pumping();
    // A trace that cannot be written is reported but does not change the exit status.
    if (!trace.empty() && !unit.write_trace(trace)) fmt::print(stderr, "brovand-sim: --trace {}: not written\n", trace);
    fmt::print("sim: pool shares {}\n", share_counts(side, sv2 != nullptr));
    fmt::print("{}\n", unit.safe_line());
    std::fflush(stdout);
    std::fflush(stderr);
    // All three are needed: the daemon returned 0, the power is off and the runtime came to rest.
    // A daemon that exits 0 with the supply still on gives 1.
    const int status = succeeded && unit.safe() && quiesced ? 0 : 1;
    std::error_code ec;
    if (root_dir.empty()) std::filesystem::remove_all(unit.tmp().path("/"), ec);
    std::_Exit(status);
}

int run_chain_sim(std::string_view chip, const std::string& link, std::uint32_t baud,
                  std::optional<std::uint64_t> seconds, const std::string& trace) {
    std::uint16_t chip_id = 0;
    std::size_t chips = 0;
    if (chip == "bm1362") {
        chip_id = 0x1362;
        chips = 126;
    } else if (chip == "bm1368") {
        chip_id = 0x1368;
        chips = 108;
    } else {
        fmt::print(stderr, "brovand-sim: --chain takes bm1362 or bm1368, got '{}'\n", chip);
        return 2;
    }
    // The test for an empty string comes first because front() must not be called on one.
    if (link.empty() || link.front() != '/') {
        fmt::print(stderr, "brovand-sim: --link takes an absolute path\n");
        return 2;
    }
    std::error_code ec;
    const std::filesystem::path link_path(link);
    // Only a link of ours is ever replaced: no device or file goes.
    if (std::filesystem::exists(std::filesystem::symlink_status(link_path, ec)) &&
        !std::filesystem::is_symlink(std::filesystem::symlink_status(link_path, ec))) {
        fmt::print(stderr, "brovand-sim: --link {}: exists and is not a symbolic link\n", link);
        return 2;
    }
    brovand_common::sim::TempRoot tmp;
    auto peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyCHAIN");
    // Another firmware's chain: addressed, every chip at the line's rate.
    auto config = chain_config(chip_id, chips, false);
    // As in the unit, one chip does the searching, found by asking a throwaway model of the same
    // chain.
    config.hashing_chips = {finder_chip(tmp, chip_id, chips)};
    auto model = brovand_asic::sim::ChainModel::attach_pty(*peer, config);
    // The chips get the rate that the line is set to next; if the two differed, the chain would
    // not understand its own line.
    model->set_all_baud_divisors(divisor_for_baud(baud));
    // Sets the rate as a plain number, so rates without a termios constant, such as 3125000, work
    // too.
    if (brovand_hal::serial::termios2::set_bother(peer->line_fd(), baud) != 0) {
        fmt::print(stderr, "brovand-sim: the chain's line does not take {} baud\n", baud);
        return 2;
    }
    std::filesystem::create_directories(link_path.parent_path(), ec);
    std::filesystem::remove(link_path, ec);
    std::filesystem::create_symlink(peer->slave_path(), link_path, ec);
    // Each call above overwrites ec, so this judges the link alone. That is enough: if the
    // directory could not be made, creating the link fails as well.
    if (ec) {
        fmt::print(stderr, "brovand-sim: --link {}: {}\n", link, ec.message());
        return 2;
    }
    std::optional<SerialTrace> tracer;
    if (!trace.empty()) {
        tracer.emplace(link, peer->line_fd());
        peer->record_sent(true);
    }
    peer->start();

    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    // Installed before the lines below are printed, so a script that waits for them can stop the
    // run from then on.
    std::signal(SIGTERM, on_chain_stop);
    std::signal(SIGINT, on_chain_stop);
    fmt::print("sim: chain {} ({} chips) at {} baud on {}\n", chip, chips, baud, link);
    fmt::print("sim: pool {}\n", (*pool)->url());
    std::fflush(stdout);

    // Written by the pump thread and read by drive_chain on the runtime, hence atomic.
    std::atomic<std::size_t> replies{0};
    std::atomic<bool> stop_pump{false};
    std::mutex pump_mutex;
    // Captures locals by reference, so it must be joined before any of them goes.
    std::thread pumper([&] {
        while (!stop_pump.load()) {
            {
                std::lock_guard lock(pump_mutex);
                replies.fetch_add(model->process_uart_work(*peer));
                if (tracer) tracer->on_bytes(peer->received(), peer->sent());
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    PoolSide side;
    std::shared_ptr<brovand_common::clock::Clock> clock = std::make_shared<brovand_common::clock::RealClock>();
    (void)(*runtime)->block_on(drive_chain(pool->get(), clock, &side, &replies, seconds));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    stop_pump.store(true);
    // Joined before the peer is stopped and the tracer flushed, since the thread uses both.
    pumper.join();
    peer->stop();
    // The pty ends with this process; a link left behind would point to nothing, or to someone
    // else's terminal later.
    std::filesystem::remove(link_path, ec);
    if (tracer) {
        tracer->flush();
        std::ofstream out(trace, std::ios::app);
        for (const std::string& line : tracer->tty_lines()) out << line << '\n';
    }
    fmt::print("sim: chain ended accepted={} replies={}\n", side.valid.load(), replies.load());
    std::fflush(stdout);
    // _Exit runs no destructor: the temporary root goes by hand.
    std::filesystem::remove_all(tmp.path("/"), ec);
    // Shares do not count towards the status, because nothing here knows how much work the outside
    // program meant to do.
    std::_Exit(quiesced ? 0 : 1);
}

}  // namespace brovand_e2e

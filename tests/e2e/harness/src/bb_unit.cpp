/*
 * Simulates a BeagleBone mining unit: a fake root with sysfs, two I2C buses, and for each chain an
 * EEPROM, a dsPIC and a pty with a chip model behind it. Faults go into the configuration through
 * apply_bb_fault before the constructor builds the devices from it, and env() then hands out the
 * root, clock and I2C adapter. From there pump() drives everything, called by the background
 * thread and by write_trace under one mutex. Faults meant for a mining unit wait until pump() sees
 * the first work frame. safe_state reads the devices back to tell how they were left.
 */
#include <brovand_e2e/bb_unit.hpp>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/tunnel_relay_target.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <fstream>

namespace brovand_e2e {

namespace {
// The BeagleBone kernel's omap-serial driver names the chain UARTs ttyO*.
constexpr const char* CHAIN_TTYS[] = {"/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO4"};
constexpr std::uint32_t RESET_LINES[] = {49, 60, 27};
// Of the duty files the constructor seeds, this is the one that spin_fans and safe_state read, so
// it alone decides whether the tachs pulse.
constexpr const char* FAN_DUTY = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
// The demo pool's job is block 100000; its nonce meets difficulty 1 (the
// target the router gives any lower pool difficulty) with extranonce2 02,
// the third work frame after each clean job.
constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
// BM1362 chips carry their index in nonce bits 18..24.
constexpr std::size_t FINDER_CHIP = (BLOCK_100000_NONCE >> 18) & 0x7F;

void set_all_temps(brovand_asic::sim::SimDspic33& d, int c) {
    for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d.set_temp_c(s, c);
}
}  // namespace

// Returns false for an unknown name or a bad value and leaves the configuration as it was, since
// each value is checked before it is stored.
bool apply_bb_fault(BbUnitConfig& config, std::string_view fault) {
    // The whole text must be the number: "hot=70C" stops before the C and is refused, as are an
    // empty value and one that overflows the type.
    auto number = [](std::string_view text, int base, auto& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    if (fault == "chains-silent") {
        config.chains_silent = true;
        return true;
    }
    if (fault == "gate-refuse") {
        config.unknown_sku = true;
        return true;
    }
    // The address is decimal unless it starts with 0x: "0x20" and "32" both name the first chain's
    // controller, while "20" is below the range and refused.
    if (fault.starts_with("dspic-silent=")) {
        std::string_view v = fault.substr(13);
        int base = 10;
        if (v.starts_with("0x")) {
            v.remove_prefix(2);
            base = 16;
        }
        unsigned addr = 0;
        if (!number(v, base, addr) || addr < 0x20 || addr >= 0x20 + BeagleBoneUnit::CHAINS) return false;
        config.dspic_silent = static_cast<std::uint8_t>(addr);
        return true;
    }
    if (fault == "fan-stall") {
        config.fans_stall = true;
        return true;
    }
    if (fault == "fan-stall-at-start") {
        config.fans_stall_at_start = true;
        return true;
    }
    if (fault.starts_with("tach-unarmed=")) {
        std::size_t fan = 0;
        if (!number(fault.substr(13), 10, fan) || fan >= BeagleBoneUnit::TACH_LINES.size()) return false;
        config.tach_unarmed = fan;
        return true;
    }
    if (fault == "temps-die") {
        config.temps_die = true;
        return true;
    }
    if (fault == "psu-lost") {
        config.psu_lost = true;
        return true;
    }
    // Whole degrees from -20 to 125, both ends included; the signed type lets "hot=-5" through.
    if (fault.starts_with("hot=")) {
        int c = 0;
        if (!number(fault.substr(4), 10, c) || c < -20 || c > 125) return false;
        config.hot_c = c;
        return true;
    }
    return false;
}

// The temp root comes first because the sysfs, the seeded files and the ptys all live in it. The
// peers, models and traces are filled in chain order, so one index means the same chain in each
// list that is not empty.
BeagleBoneUnit::BeagleBoneUnit(BbUnitConfig config, std::shared_ptr<brovand_hal::HwClock> clock)
    : m_config(std::move(config)), m_clock(std::move(clock)) {
    m_tmp = m_config.root_dir.empty() ? std::make_unique<brovand_common::sim::TempRoot>()
                                      : std::make_unique<brovand_common::sim::TempRoot>(m_config.root_dir);
    m_sysfs = brovand_hal::sim::FakeSysfs::create(*m_tmp);
    m_adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(m_clock);
    m_bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(m_clock);
    m_bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(m_clock);
    m_relay = std::make_shared<brovand_hal::sim::FakeTunnelRelay>();
    m_adapter->add_bus(0, m_bus0);
    m_adapter->add_bus(1, m_bus1);
    m_bus1->attach(0x10, std::make_shared<brovand_hal::sim::TunnelRelayTarget>(m_relay));

    m_tmp->write("/proc/cpuinfo", "Hardware\t: Generic AM33XX (Flattened Device Tree)\n");
    // The target the unit's image bakes in, as on a BeagleBone S19j Pro.
    m_tmp->write("/etc/brovaos/board_target", "am3-bb-s19jpro\n");
    // Seeded with "0" so that the fans count as undriven until a duty is written.
    for (const char* duty : {"/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "/sys/class/pwm/pwmchip0/pwm1/duty_cycle",
                             "/sys/class/pwm/pwmchip2/pwm0/duty_cycle", "/sys/class/pwm/pwm1/duty_ns",
                             "/sys/class/pwm/pwm2/duty_ns"}) {
        m_tmp->write(duty, "0");
    }
    // The tach lines rest high; running fans pulse them (spin_fans).
    for (std::uint32_t tach : TACH_LINES) m_sysfs->set_pull(tach, 1);
    // Exporting this one line fails with EBUSY, as if something else held it; the other tach lines
    // still export.
    if (m_config.tach_unarmed) m_sysfs->fail_export(TACH_LINES[*m_config.tach_unarmed], EBUSY);
    // The fault changes the first two bytes, and every chain gets the same image.
    const std::string image = m_config.unknown_sku ? std::string("\x09\x09\x01\x02", 4) : std::string("\x04\x11\x01\x02", 4);
    for (std::size_t chain = 0; chain < CHAINS; ++chain) {
        m_tmp->write(fmt::format("/sys/bus/i2c/devices/0-{:04x}/eeprom", 0x50 + chain), image);
        auto d = std::make_shared<brovand_asic::sim::SimDspic33>(m_clock);
        d->set_bridge_envelope(true);
        set_all_temps(*d, m_config.board_temp_c);
        m_bus0->attach(static_cast<std::uint16_t>(0x20 + chain), d);
        m_dspics.push_back(d);

        m_peers.push_back(brovand_hal::sim::ChainPtyPeer::create(*m_tmp, CHAIN_TTYS[chain]));
        auto model_config = brovand_asic::sim::ChainModelConfig::family(0x1362, 126);
        model_config.start_unaddressed = true;
        // Bits 18 to 24 of 0x10572b0f give 21, so only chip 21 of the 126 hashes.
        model_config.hashing_chips = {FINDER_CHIP};
        model_config.zero_bits = 32;
        model_config.nonce_range = 256;
        // Starting 128 below the nonce with a range of 256 puts the nonce mid-window. The window,
        // 0x10572a8f to 0x10572b8e, keeps the same bits 18 to 24, so it stays with the finder
        // chip.
        model_config.nonce_start = BLOCK_100000_NONCE - 128;
        // Silent chains: a line with nothing at its far end.
        if (!m_config.chains_silent) {
            m_models.push_back(brovand_asic::sim::ChainModel::attach_pty(*m_peers.back(), model_config));
            // The gate captures this unit, so the models must not be used after it is gone. It
            // closes for all chains at once when the psu-lost fault strikes.
            m_models.back()->set_power_gate([this] { return !m_supply_lost.load(); });
        }
        if (!m_config.trace.empty()) {
            m_traces.push_back(std::make_unique<SerialTrace>(CHAIN_TTYS[chain], m_peers.back()->line_fd()));
            m_peers.back()->record_sent(true);
        }
        m_peers.back()->start();
    }
}

// The pumping thread is joined before the peers stop, because pump() uses them.
BeagleBoneUnit::~BeagleBoneUnit() {
    stop_pumping();
    for (auto& p : m_peers) p->stop();
}

// May be called more than once, as a joined thread is no longer joinable. Nothing here clears
// m_stop, so pumping started afterwards ends at once.
void BeagleBoneUnit::stop_pumping() {
    m_stop.store(true);
    if (m_pumper.joinable()) m_pumper.join();
}

brovand_hal::HwEnv BeagleBoneUnit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_sysfs->root();
    env.clock = m_clock;
    env.i2c = m_adapter;
    return env;
}

// Sets the tach level from the clock's time rather than by counting calls: at 40 ms, 40 / 20 = 2
// gives low, at 60 ms 3 gives high. Undriven or stalled fans leave the lines high, so no edges
// appear.
void BeagleBoneUnit::spin_fans() {
    std::string duty = m_tmp->read(FAN_DUTY);
    while (!duty.empty() && (duty.back() == '\n' || duty.back() == ' ')) duty.pop_back();
    const bool driven = !duty.empty() && duty != "0";
    // One fault holds the fans from the start, the other only once work has been seen.
    const bool stalled = m_config.fans_stall_at_start || (m_config.fans_stall && m_work_seen.load());
    // Low and high again every 40 ms: 25 falling edges a second, 750 RPM at
    // two pulses a revolution; the tach thread samples every 2 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now().time_since_epoch()).count();
    const int level = driven && !stalled ? static_cast<int>((ms / 20) % 2) : 1;
    if (level == m_tach_level) return;
    m_tach_level = level;
    for (std::uint32_t tach : TACH_LINES) m_sysfs->set_pull(tach, level);
}

// The order matters: the models answer pending work before the deferred faults strike, so the
// frame that triggers a fault can still be answered. Once m_work_seen is set, later calls return
// early, which applies those faults a single time.
void BeagleBoneUnit::pump() {
    std::lock_guard lock(m_pump_mutex);
    spin_fans();
    for (std::size_t i = 0; i < m_models.size(); ++i) {
        const std::size_t replies = m_models[i]->process_uart_work(*m_peers[i]);
        m_nonces.fetch_add(replies);
    }
    for (std::size_t i = 0; i < m_traces.size(); ++i) m_traces[i]->on_bytes(m_peers[i]->received(), m_peers[i]->sent());
    if (m_work_seen.load()) return;
    // The first work frame on any chain: an 88-byte 55 AA 21 56 frame.
    for (const auto& peer : m_peers) {
        const auto rx = peer->received();
        // Adding 4 to k instead of subtracting it from the size keeps a buffer shorter than four
        // bytes from wrapping around; the loop then does not run.
        for (std::size_t k = 0; k + 4 <= rx.size(); ++k) {
            if (rx[k] == 0x55 && rx[k + 1] == 0xAA && rx[k + 2] == 0x21 && rx[k + 3] == 0x56) {
                m_work_seen.store(true);
                break;
            }
        }
        if (m_work_seen.load()) break;
    }
    if (!m_work_seen.load()) return;
    if (m_config.dspic_silent) m_bus0->nack_address(*m_config.dspic_silent, true);
    if (m_config.hot_c) {
        for (auto& d : m_dspics) set_all_temps(*d, *m_config.hot_c);
    }
    // Comes after the hot fault, so with both set the sensors end up without a reading.
    if (m_config.temps_die) {
        for (auto& d : m_dspics) {
            for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d->set_sensor(s, std::nullopt);
        }
    }
    if (m_config.psu_lost && !m_supply_lost.load()) {
        // Set before the rails drop, so the chips' power gate is already closed when the
        // controllers lose their rails and stop acknowledging.
        m_supply_lost.store(true);
        for (std::size_t chain = 0; chain < m_dspics.size(); ++chain) {
            m_dspics[chain]->set_rail(false);
            m_bus0->nack_address(static_cast<std::uint16_t>(0x20 + chain), true);
        }
        std::printf("sim: supply output lost\n");
        // Flushed at once so that a reader on a pipe sees the line when the loss happens, not when
        // the buffer fills.
        std::fflush(stdout);
    }
}

// Call it once: assigning over a thread that is still joinable terminates the process. The 5 ms
// pause is real time, whatever clock the unit was given.
void BeagleBoneUnit::start_pumping() {
    m_pumper = std::thread([this] {
        while (!m_stop.load()) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

BeagleBoneUnit::SafeState BeagleBoneUnit::safe_state() const {
    SafeState s;
    s.controllers = m_dspics.size();
    for (std::size_t i = 0; i < m_dspics.size(); ++i) {
        // The fault takes hold only with the first work frame, so before that the controller is
        // judged by its rail like the others.
        const bool silent = m_config.dspic_silent && *m_config.dspic_silent == 0x20 + i && m_work_seen.load();
        if (silent) {
            // A silenced controller is counted here and not in rails_off, whatever its rail does;
            // a controller in neither count still has its rail on.
            ++s.unreachable;
        } else if (!m_dspics[i]->rail_on()) {
            ++s.rails_off;
        }
    }
    s.resets = std::size(RESET_LINES);
    for (std::uint32_t line : RESET_LINES) {
        // Asserted: exported active-low with value 1, the raw line low.
        if (m_sysfs->gpio_attr(line, "value") == "1" && m_sysfs->gpio_attr(line, "active_low") == "1" &&
            m_sysfs->level(line) == 0) {
            ++s.resets_asserted;
        }
    }
    // A line with no known level counts as off.
    s.board_enable_on = m_sysfs->level(BOARD_ENABLE).value_or(0) == 1;
    std::string duty = m_tmp->read(FAN_DUTY);
    while (!duty.empty() && (duty.back() == '\n' || duty.back() == ' ')) duty.pop_back();
    s.fan_duty_ns = duty;
    return s;
}

// With tracing off there is nothing to write, which counts as success and leaves the path
// untouched. Otherwise the lines are appended in groups, each chain's UART first, then the two I2C
// buses, then GPIO, not merged by time.
bool BeagleBoneUnit::write_trace(const std::string& path) {
    if (m_traces.empty()) return true;
    // Picks up the last bytes; it must come before the lock below because pump() takes the same
    // mutex.
    pump();
    // The pumping thread may still run: the tails flushed here stay the last.
    std::lock_guard lock(m_pump_mutex);
    std::ofstream out(path, std::ios::app);
    if (!out) return false;
    for (const auto& trace : m_traces) {
        trace->flush();
        for (const std::string& line : trace->tty_lines()) out << line << '\n';
    }
    write_i2c_trace(out, 0, *m_bus0);
    write_i2c_trace(out, 1, *m_bus1);
    write_gpio_trace(out, *m_sysfs);
    return static_cast<bool>(out);
}

// With three controllers, one silenced and the other rails off, the line reads rails_off=2/3 and
// ends in unreachable_controllers=1; that last field is left out when it would be 0.
std::string BeagleBoneUnit::safe_line() const {
    const SafeState s = safe_state();
    std::string line = fmt::format("sim: safe rails_off={}/{} resets={}/{} board_enable={} fan_duty={}", s.rails_off,
                                   s.controllers, s.resets_asserted, s.resets, s.board_enable_on ? "on" : "off",
                                   s.fan_duty_ns);
    if (s.unreachable > 0) line += fmt::format(" unreachable_controllers={}", s.unreachable);
    return line;
}

}  // namespace brovand_e2e

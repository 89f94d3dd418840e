/*
 * Simulates a small bus-attached controller that switches a power rail, sets a DAC and expects
 * heartbeats. Bytes from write_byte pass through a four-state parser, and a complete command goes
 * to execute, which logs the frame and changes the mode, DAC or rail. Reads return queued bytes
 * first, then a byte chosen by the current mode. Public calls lock m_mutex, while execute and the
 * _locked helpers expect it to be held already. Once a clock is attached, m_gaps times the
 * heartbeat silence that can drop the rail.
 */
#include <brovand_asic/sim/sim_pic16.hpp>

#include <brovand_common/sim/bounded_log.hpp>

#include <utility>

namespace brovand_asic::sim {

SimPic16::SimPic16(std::uint8_t app_fw, std::uint8_t boot_byte, bool start_in_app)
    : m_app_fw(app_fw), m_boot_byte(boot_byte), m_app(start_in_app) {}

// m_gaps hears of the change only when there is a clock to stamp it with; m_rail is updated either
// way.
void SimPic16::set_rail_locked(bool on) {
    if (m_clock) m_gaps.rail(on, m_clock->now());
    m_rail = on;
}

// The limit is strict: silence exactly equal to the timeout leaves the rail on. Without a clock or
// a timeout nothing expires.
void SimPic16::check_watchdog_locked() {
    if (m_clock && m_watchdog && m_gaps.silent_for(m_clock->now()) > *m_watchdog) set_rail_locked(false);
}

bool SimPic16::start(bool read) {
    std::lock_guard lock(m_mutex);
    check_watchdog_locked();
    m_read_phase = read;
    // Only a read can be refused here. The watchdog check above has run even for a refused
    // transfer.
    return !(read && m_reads_fail);
}

// The caller holds m_mutex and must supply arg for 0x10 and 0x15, which dereference it; write_byte
// does so through state 3.
void SimPic16::execute(std::uint8_t op, std::optional<std::uint8_t> arg) {
    std::vector<std::uint8_t> frame{0x55, 0xAA, op};
    if (arg) frame.push_back(*arg);
    m_frames.push_back(std::move(frame));
    brovand_common::sim::keep_newest_in_long_run(m_frames);
    // This logs the request, not its outcome: 0x15 with 0x01 is recorded even in boot mode, where
    // the rail stays off.
    if (m_clock && (op == 0x10 || (op == 0x15 && arg == 0x01))) {
        m_energised.push_back(m_clock->now());
        brovand_common::sim::keep_newest_in_long_run(m_energised);
    }
    switch (op) {
        case 0x10:
            m_dac = *arg;
            if (!m_min_dac || *arg < *m_min_dac) m_min_dac = *arg;
            break;
        // Switching on needs both the value 0x01 and app mode; any other combination switches the
        // rail off.
        case 0x15: set_rail_locked(*arg == 0x01 && m_app); break;
        case 0x16:
            ++m_heartbeats;
            if (m_clock) m_gaps.heartbeat(m_clock->now());
            break;
        case 0x06:
            if (!m_stuck) m_app = true;
            break;
        case 0x07:
            m_app = false;
            set_rail_locked(false);
            break;
        default: break;
    }
}

// For 55 AA 10 80 the state goes 0, 1, 2, 3 and back to 0, and the last byte calls execute(0x10,
// 0x80).
bool SimPic16::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    switch (m_state) {
        case 0: m_state = byte == 0x55 ? 1 : 0; break;
        // A repeated 0x55 may itself start the preamble, so 55 55 AA 16 is still recognised.
        case 1: m_state = byte == 0xAA ? 2 : (byte == 0x55 ? 1 : 0); break;
        case 2:
            // Resetting first means an unknown opcode or a refused heartbeat leaves the parser
            // ready for a new preamble.
            m_state = 0;
            if (byte == 0x10 || byte == 0x15) {
                m_op = byte;
                m_state = 3;
            } else if (byte == 0x16 || byte == 0x06 || byte == 0x07) {
                if (byte == 0x16 && m_heartbeat_budget) {
                    // A refused heartbeat never reaches execute, so it is neither logged nor
                    // counted and the silence keeps growing.
                    if (*m_heartbeat_budget <= 0) return false;
                    --*m_heartbeat_budget;
                }
                execute(byte, std::nullopt);
            }
            break;
        case 3:
            m_state = 0;
            execute(m_op, byte);
            break;
        default: m_state = 0; break;
    }
    return true;
}

std::uint8_t SimPic16::read_byte() {
    std::lock_guard lock(m_mutex);
    if (!m_queued.empty()) {
        const std::uint8_t b = m_queued.front();
        m_queued.pop_front();
        return b;
    }
    return m_app ? m_app_fw : m_boot_byte;
}

void SimPic16::set_reads_fail(bool fail) {
    std::lock_guard lock(m_mutex);
    m_reads_fail = fail;
}
void SimPic16::queue_reads(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_queued.insert(m_queued.end(), bytes.begin(), bytes.end());
}
void SimPic16::set_stuck_in_boot_loader(bool stuck) {
    std::lock_guard lock(m_mutex);
    m_stuck = stuck;
}
void SimPic16::fail_heartbeats_after(std::optional<int> n) {
    std::lock_guard lock(m_mutex);
    m_heartbeat_budget = n;
}
void SimPic16::set_watchdog(std::shared_ptr<brovand_hal::HwClock> clock,
                            std::optional<brovand_hal::HwClock::Duration> timeout) {
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
    m_watchdog = timeout;
    // Rail changes made without a clock never reached m_gaps, so it is given the present state
    // here.
    if (m_clock) m_gaps.rail(m_rail, m_clock->now());
}
brovand_hal::HwClock::Duration SimPic16::longest_heartbeat_gap() const {
    std::lock_guard lock(m_mutex);
    return m_clock ? m_gaps.longest(m_clock->now()) : brovand_hal::HwClock::Duration::zero();
}
std::vector<brovand_hal::HwClock::Instant> SimPic16::energising_writes() const {
    std::lock_guard lock(m_mutex);
    return m_energised;
}
std::optional<brovand_hal::HwClock::Instant> SimPic16::rail_off_at() const {
    std::lock_guard lock(m_mutex);
    return m_gaps.last_off();
}
// Being const, this leaves m_rail as it is; the next start() performs the actual switch-off.
bool SimPic16::rail_on() const {
    std::lock_guard lock(m_mutex);
    // A rail whose watchdog ran out is off, whether or not a transfer has
    // come since to notice it.
    return m_rail && !(m_clock && m_watchdog && m_gaps.silent_for(m_clock->now()) > *m_watchdog);
}
bool SimPic16::in_app() const {
    std::lock_guard lock(m_mutex);
    return m_app;
}
std::optional<std::uint8_t> SimPic16::dac() const {
    std::lock_guard lock(m_mutex);
    return m_dac;
}
std::optional<std::uint8_t> SimPic16::min_dac() const {
    std::lock_guard lock(m_mutex);
    return m_min_dac;
}
int SimPic16::heartbeats() const {
    std::lock_guard lock(m_mutex);
    return m_heartbeats;
}
std::vector<std::vector<std::uint8_t>> SimPic16::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

}  // namespace brovand_asic::sim

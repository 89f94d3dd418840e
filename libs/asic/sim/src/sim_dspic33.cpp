/*
 * Simulates a hash board's voltage controller at the level of single bus bytes. start opens a
 * transfer and applies the watchdog, write_byte feeds a parser that hands each complete command to
 * on_frame, and on_frame changes mode, rail and setpoint and queues the reply that read_byte then
 * drains. Commands come framed, with length and checksum, or bare, as an opcode and its data; mode
 * and firmware decide which are understood. The helpers on_frame, reply, check_watchdog, note_rail
 * and bare_mode take no lock and rely on their caller holding m_mutex.
 */
#include <brovand_asic/sim/sim_dspic33.hpp>

#include <utility>

namespace brovand_asic::sim {

namespace {
// Setpoint of DAC step 0; the higher steps are added to it.
constexpr std::uint16_t STEP_BASE_MV = 11940;

std::uint8_t hi(std::uint32_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }
std::uint8_t lo(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// Data bytes that follow a bare opcode; none for an opcode it does not know.
std::optional<std::size_t> bare_data_len(std::uint8_t cmd) {
    switch (cmd) {
        case 0x06:
        case 0x07:
        case 0x16:
        case 0x17:
        case 0x3B: return 0;
        case 0x15:
        case 0x30:
        case 0x3A: return 1;
        case 0x10: return 2;
        default: return std::nullopt;
    }
}
}  // namespace

SimDspic33::SimDspic33(std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t app_fw, bool start_in_app)
    : m_clock(std::move(clock)), m_app_fw(app_fw), m_boot(!start_in_app), m_setpoint(12500) {
    // Without this the watchdog would have no starting point before the first heartbeat.
    m_last_heartbeat = m_clock->now();
}

// True where opcodes may follow the preamble without a length: in the boot loader and with
// application firmware 0x86 or 0x82.
bool SimDspic33::bare_mode() const { return m_boot || m_app_fw == 0x86 || m_app_fw == 0x82; }

// Runs only when a transfer starts, so an expired timeout takes effect, and is logged as rail-off,
// at the next transfer rather than at the deadline. A gap of exactly the timeout does not trip it.
void SimDspic33::check_watchdog() {
    if (!m_boot && m_watchdog && m_clock->now() - m_last_heartbeat > *m_watchdog) {
        m_boot = true;
        m_rail = false;
        m_gaps.rail(m_rail, m_clock->now());
        m_pending.clear();
    }
}

bool SimDspic33::start(bool) {
    std::lock_guard lock(m_mutex);
    ++m_transfers;
    // Decided once per transfer: write_byte keeps refusing until the next start. A refused
    // transfer still counts but skips the watchdog check.
    m_nacking = m_nack_count > 0 && m_transfers >= m_nack_from && m_transfers < m_nack_from + m_nack_count;
    if (m_nacking) return false;
    check_watchdog();
    return true;
}

// Neither start nor stop resets the parser, so a command may be spread over several transfers, and
// a half-sent one waits for its remaining bytes.
void SimDspic33::stop() {}

// Replaces what is queued, so only the newest reply can be read.
void SimDspic33::reply(std::vector<std::uint8_t> bytes) { m_pending.assign(bytes.begin(), bytes.end()); }

std::uint16_t SimDspic33::rail_mv() const { return m_rail ? m_setpoint : 0; }

// Records the highest setpoint seen with the rail on. It has to run after the rail or the setpoint
// has changed, or the new value is missed.
void SimDspic33::note_rail() {
    if (m_rail && m_setpoint > m_max_on) m_max_on = m_setpoint;
}

// The first switch holds the commands that the boot loader also answers, the second those that
// need the application. A reply left unread from the previous command is dropped first.
void SimDspic33::on_frame(std::uint8_t cmd, const std::vector<std::uint8_t>& data, bool framed) {
    m_pending.clear();
    // Logged before any check, so an attempt that is then refused, for example in the boot loader,
    // is recorded too.
    if (cmd == 0x10 || (cmd == 0x15 && !data.empty() && data[0] != 0x00)) m_energised.push_back(m_clock->now());
    const std::uint8_t ver = m_boot ? 0x82 : m_app_fw;
    switch (cmd) {
        case 0x17:
            if (!framed) {
                reply({ver});
            } else {
                reply({0x05, static_cast<std::uint8_t>(m_bad_chk ? 0x16 : 0x17), ver, 0x00, 0x00});
            }
            return;
        case 0x16:
            ++m_heartbeats;
            m_last_heartbeat = m_clock->now();
            m_heartbeat_times.push_back(m_last_heartbeat);
            m_gaps.heartbeat(m_last_heartbeat);
            return;
        case 0x06:
            ++m_jumps;
            // A stuck controller still acknowledges a framed jump but stays in the boot loader.
            if (m_boot && !m_stuck) {
                m_boot = false;
                // Time spent in the boot loader must not count against the watchdog, which would
                // otherwise trip at the next transfer.
                m_last_heartbeat = m_clock->now();
            }
            if (framed) reply({0x06, 0x01});
            return;
        case 0x07:
            ++m_resets;
            m_boot = true;
            m_rail = false;
            m_gaps.rail(m_rail, m_clock->now());
            if (framed) reply({0x07, 0x01});
            return;
        case 0x15:
            if (data.empty()) return;
            // Switching off works in either mode; switching on is ignored in the boot loader.
            if (data[0] == 0x00) {
                m_rail = false;
                m_gaps.rail(m_rail, m_clock->now());
                if (framed) reply({0x15, 0x00});
                return;
            }
            if (m_boot) return;
            // One data byte makes a six-byte frame (two preamble, length, opcode, data, checksum),
            // two make seven. A form that is turned off gets no reply and leaves the rail as it
            // was.
            if (framed && ((data.size() == 1 && !m_six) || (data.size() == 2 && !m_seven))) return;
            // No reply is queued, so the reader gets the version byte that read_byte falls back
            // to.
            if (m_enable_fault == EnableFault::Echo) return;
            if (m_enable_fault == EnableFault::AllFf) {
                reply({0xFF, 0xFF});
                return;
            }
            if (m_enable_fault == EnableFault::StatusOff) {
                reply({0x15, 0x00});
                return;
            }
            m_rail = true;
            m_gaps.rail(m_rail, m_clock->now());
            note_rail();
            if (framed) {
                reply({0x15, 0x01});
            } else {
                reply({ver});
            }
            return;
        default: break;
    }
    if (m_boot) return;  // the boot loader runs no rail or sensor command
    switch (cmd) {
        case 0x10:
            if (framed && data.size() == 1 && data[0] <= 11) {
                m_step = data[0];
                // Each step adds about 291 mV, with integer division: step 1 gives 1610 / 11 =
                // 146, so 12086 mV, and step 11 gives 3055, so 14995 mV. Step 0 is handled apart
                // because the unsigned subtraction would wrap.
                const std::uint32_t edge = data[0] == 0 ? 0 : (data[0] * 3200U - 1600U + 10U) / 11U;
                m_setpoint = static_cast<std::uint16_t>(STEP_BASE_MV + edge);
                note_rail();
            } else if (!framed && data.size() == 2) {
                // High byte first: 0x30 0xD4 is 12500 mV.
                m_bare_mv = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
                m_setpoint = *m_bare_mv;
                note_rail();
            }
            return;
        case 0x3A: {
            const std::uint16_t mv = rail_mv();
            if (framed) {
                std::uint32_t raw = 2;
                // One count is 24.48 mV after an offset of 350 mV, and adding 1224, half the
                // divisor, rounds to nearest: 12500 mV gives 525. A rail that is off or dead reads
                // 2 counts, though a dead one still counts as switched on.
                if (m_rail && !m_dead) raw = (static_cast<std::uint32_t>(mv + 350) * 100 + 1224) / 2448;
                // Sum of the bytes before it, modulo 256; the zero bytes are left out as they add
                // nothing.
                const std::uint8_t chk = static_cast<std::uint8_t>(0x07 + 0x3A + hi(raw) + lo(raw));
                reply({0x07, 0x3A, 0x00, hi(raw), lo(raw), 0x00, static_cast<std::uint8_t>(m_bad_chk ? chk + 1 : chk)});
            } else {
                reply({0x3A, 0x00, hi(mv), lo(mv)});
            }
            return;
        }
        case 0x3B:
            // With three data bytes the opcode is only acknowledged; otherwise it reads back the
            // rail voltage.
            if (framed && data.size() == 3) {
                if (m_envelope) {
                    reply({0x3B, 0x00});
                } else {
                    reply({0x3B});
                }
            } else {
                const std::uint16_t mv = rail_mv();
                reply({0x3B, 0x00, hi(mv), lo(mv)});
            }
            return;
        case 0x3C:
        case 0x30: {
            // Sensor addresses run from 0x48 to 0x4B and index m_sensors from 0. Other addresses
            // get no reply.
            if (!framed || data.empty() || data[0] < 0x48 || data[0] > 0x4B) return;
            const auto word = m_sensors[data[0] - 0x48];
            if (cmd == 0x3C && m_envelope) {
                // An unset sensor queues nothing for 0x3C, so the reader sees version bytes,
                // whereas 0x30 answers with four 0xFF.
                if (word) {
                    const auto sum = static_cast<std::uint8_t>(0x07 + 0x3C + hi(*word) + lo(*word));
                    reply({0x07, 0x3C, 0x00, hi(*word), lo(*word), 0x00, sum});
                }
            } else if (cmd == 0x3C) {
                if (word) reply({0x3C, 0x02, hi(*word), lo(*word), 0x00, 0x00});
            } else if (word) {
                reply({0x30, 0x00, hi(*word), lo(*word)});
            } else {
                reply({0xFF, 0xFF, 0xFF, 0xFF});
            }
            return;
        }
        default: return;
    }
}

bool SimDspic33::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    if (m_nacking) return false;
    // Logged ahead of parsing, so stray bytes and broken frames appear in the record as well.
    m_received.push_back({m_clock->now(), byte});
    switch (m_state) {
        case Parse::Idle:
            if (byte == 0x55) m_state = Parse::Sync;
            break;
        case Parse::Sync:
            // A repeated 0x55 stays in this state, so 55 55 AA still opens a command.
            m_state = byte == 0xAA ? Parse::Head : (byte == 0x55 ? Parse::Sync : Parse::Idle);
            break;
        case Parse::Head:
            m_frame.clear();
            // The length counts itself, the opcode, the data and the checksum, hence at least 3.
            // In bare mode 0x06 is the jump opcode and cannot be taken as a length.
            if (byte >= 3 && byte <= 6 && !(bare_mode() && byte == 6)) {
                m_framed = true;
                m_frame.push_back(byte);
                // The length byte itself has already arrived: 55 AA 04 10 05 19 leaves three bytes
                // after the 04.
                m_need = byte - 1U;
                m_state = Parse::Body;
            } else if (bare_mode() || byte == 0x07) {
                const auto len = bare_data_len(byte);
                // The data length of an unknown opcode is unknown too, so the parser goes back to
                // looking for a preamble.
                if (!len) {
                    m_pending.clear();
                    m_state = Parse::Idle;
                    break;
                }
                m_framed = false;
                m_frame.push_back(byte);
                m_need = *len;
                if (m_need == 0) {
                    m_state = Parse::Idle;
                    on_frame(byte, {}, false);
                } else {
                    m_state = Parse::Body;
                }
            } else {
                m_pending.clear();
                m_state = Parse::Idle;
            }
            break;
        case Parse::Body:
            m_frame.push_back(byte);
            if (--m_need > 0) break;
            m_state = Parse::Idle;
            if (m_framed) {
                std::uint8_t sum = 0;
                // The checksum is the sum of the bytes from the length on, modulo 256: 04 + 10 +
                // 05 = 19 in hex.
                for (std::size_t i = 0; i + 1 < m_frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + m_frame[i]);
                if (m_frame.size() < 3 || sum != m_frame.back()) {
                    // A frame with a wrong sum is dropped without a reply, yet its bytes were
                    // acknowledged on the bus.
                    m_pending.clear();
                    break;
                }
                on_frame(m_frame[1], std::vector<std::uint8_t>(m_frame.begin() + 2, m_frame.end() - 1), true);
            } else {
                on_frame(m_frame[0], std::vector<std::uint8_t>(m_frame.begin() + 1, m_frame.end()), false);
            }
            break;
    }
    return true;
}

std::uint8_t SimDspic33::read_byte() {
    std::lock_guard lock(m_mutex);
    // With nothing queued, a read yields the version of whichever program is running.
    std::uint8_t b = m_boot ? 0x82 : m_app_fw;
    if (!m_pending.empty()) {
        b = m_pending.front();
        m_pending.pop_front();
    }
    // Noise replaces the byte after it has left the queue, so the real reply is used up underneath
    // it.
    if (m_noise_times > 0 && m_noise != Noise::None) {
        --m_noise_times;
        switch (m_noise) {
            case Noise::AllZero: b = 0x00; break;
            case Noise::AllFf: b = 0xFF; break;
            case Noise::WalkingBit: b = static_cast<std::uint8_t>(1U << (m_noise_index++ % 8)); break;
            case Noise::None: break;
        }
    }
    return b;
}

void SimDspic33::set_watchdog(std::optional<brovand_hal::HwClock::Duration> timeout) {
    std::lock_guard lock(m_mutex);
    m_watchdog = timeout;
    // Restarts the interval, so a new timeout is not measured from an old heartbeat.
    m_last_heartbeat = m_clock->now();
}
void SimDspic33::set_stuck_in_bootloader(bool stuck) {
    std::lock_guard lock(m_mutex);
    m_stuck = stuck;
}
void SimDspic33::set_enable_fault(EnableFault fault) {
    std::lock_guard lock(m_mutex);
    m_enable_fault = fault;
}
void SimDspic33::set_enable_forms(bool six_byte, bool seven_byte) {
    std::lock_guard lock(m_mutex);
    m_six = six_byte;
    m_seven = seven_byte;
}
void SimDspic33::set_noise(Noise noise, int reads) {
    std::lock_guard lock(m_mutex);
    m_noise = noise;
    m_noise_times = reads;
    m_noise_index = 0;
}
void SimDspic33::set_bad_checksum(bool bad) {
    std::lock_guard lock(m_mutex);
    m_bad_chk = bad;
}
void SimDspic33::set_dead_rail(bool dead) {
    std::lock_guard lock(m_mutex);
    m_dead = dead;
}
void SimDspic33::nack_transfers(std::size_t k, std::size_t n) {
    std::lock_guard lock(m_mutex);
    // Counts from the transfers already made: after 5 of them, k = 2 and n = 3 refuse numbers 7, 8
    // and 9.
    m_nack_from = m_transfers + k;
    m_nack_count = n;
}
void SimDspic33::set_sensor(std::uint8_t sensor, std::optional<std::uint16_t> raw_word) {
    std::lock_guard lock(m_mutex);
    if (sensor >= 0x48 && sensor <= 0x4B) m_sensors[sensor - 0x48] = raw_word;
}
void SimDspic33::set_bridge_envelope(bool on) {
    std::lock_guard lock(m_mutex);
    m_envelope = on;
}
void SimDspic33::set_temp_c(std::uint8_t sensor, int celsius) {
    // The word is in 1/256 degree, two's complement: 25 becomes 0x1900 and -1 becomes 0xFF00.
    // set_sensor takes the lock, so it is not taken here.
    set_sensor(sensor, static_cast<std::uint16_t>(static_cast<std::int16_t>(celsius * 256)));
}
void SimDspic33::set_power_on_mv(std::uint16_t mv) {
    std::lock_guard lock(m_mutex);
    m_power_on_mv = mv;
    // Once a command has chosen a voltage, a new power-on value no longer moves the setpoint.
    if (!m_step && !m_bare_mv) m_setpoint = mv;
}
void SimDspic33::set_bootloader(bool in_bootloader) {
    std::lock_guard lock(m_mutex);
    // Changes the mode alone and leaves the rail as it is, unlike a reset command.
    m_boot = in_bootloader;
    if (!in_bootloader) m_last_heartbeat = m_clock->now();
}
bool SimDspic33::rail_on() const {
    std::lock_guard lock(m_mutex);
    return m_rail;
}
bool SimDspic33::in_bootloader() const {
    std::lock_guard lock(m_mutex);
    return m_boot;
}
std::uint8_t SimDspic33::version() const {
    std::lock_guard lock(m_mutex);
    return m_boot ? 0x82 : m_app_fw;
}
std::uint16_t SimDspic33::setpoint_mv() const {
    std::lock_guard lock(m_mutex);
    return m_setpoint;
}
std::optional<std::uint8_t> SimDspic33::last_dac_step() const {
    std::lock_guard lock(m_mutex);
    return m_step;
}
std::optional<std::uint16_t> SimDspic33::last_bare_mv() const {
    std::lock_guard lock(m_mutex);
    return m_bare_mv;
}
std::uint16_t SimDspic33::max_on_mv() const {
    std::lock_guard lock(m_mutex);
    return m_max_on;
}
std::vector<SimDspic33::Received> SimDspic33::received() const {
    std::lock_guard lock(m_mutex);
    return m_received.to_vector();
}
std::vector<std::uint8_t> SimDspic33::received_bytes() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> out;
    out.reserve(m_received.size());
    for (const auto& r : m_received) out.push_back(r.byte);
    return out;
}
std::vector<brovand_hal::HwClock::Instant> SimDspic33::energising_writes() const {
    std::lock_guard lock(m_mutex);
    return m_energised.to_vector();
}
std::optional<brovand_hal::HwClock::Instant> SimDspic33::rail_off_at() const {
    std::lock_guard lock(m_mutex);
    return m_gaps.last_off();
}
brovand_hal::HwClock::Duration SimDspic33::longest_heartbeat_gap() const {
    std::lock_guard lock(m_mutex);
    return m_gaps.longest(m_clock->now());
}

int SimDspic33::heartbeats() const {
    std::lock_guard lock(m_mutex);
    return m_heartbeats;
}
std::vector<brovand_hal::HwClock::Instant> SimDspic33::heartbeat_times() const {
    std::lock_guard lock(m_mutex);
    return m_heartbeat_times.to_vector();
}
int SimDspic33::jumps() const {
    std::lock_guard lock(m_mutex);
    return m_jumps;
}
int SimDspic33::resets() const {
    std::lock_guard lock(m_mutex);
    return m_resets;
}
void SimDspic33::clear_received() {
    std::lock_guard lock(m_mutex);
    // Empties the byte log only; the counters and the other logs keep their contents.
    m_received.clear();
}

// Switches the rail without a command, so neither the enable faults nor the log of energising
// writes are involved.
void SimDspic33::set_rail(bool on) {
    std::lock_guard lock(m_mutex);
    m_rail = on;
    m_gaps.rail(m_rail, m_clock->now());
    note_rail();
}

}  // namespace brovand_asic::sim

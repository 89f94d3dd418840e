/*
 * Simulates power supply controllers for tests: two bus targets that parse command bytes as they
 * arrive, and a relay that answers whole requests. In both targets a frame with a good checksum is
 * logged with the clock's time and then updates the DAC, watchdog or reply state that later reads
 * and output queries use. The legacy model acts on a frame at its last byte, the APW12 model at
 * the stop that ends the write. The watchdogs have no timer: expiry is worked out when a frame or
 * an output query arrives. The relay keeps its script and log in a state shared with the exchanges
 * it hands out.
 */
#include <brovand_hal/sim/apw_models.hpp>

#include <algorithm>
#include <cmath>

#include <brovand_hal/psu/apw.hpp>

namespace brovand_hal::sim {

namespace {

// Covers the half-open range [from, to) and keeps the low 8 bits. Callers start at index 2, which
// leaves the 55 AA preamble out of the checksum: 55 AA 02 01 gives 0x03.
std::uint8_t sum_bytes(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    unsigned sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

// Code 0 gives LEGACY_DAC_V0 and each further code takes off one LEGACY_DAC_STEP_V; both supply
// models use this same line.
double linear_volts(std::uint8_t dac) { return psu::LEGACY_DAC_V0 - psu::LEGACY_DAC_STEP_V * dac; }

// Without a clock every call returns the same default instant, so the time since the last feed
// stays zero.
HwClock::Instant now_of(const std::shared_ptr<HwClock>& clock) {
    return clock ? clock->now() : HwClock::Instant{};
}

}  // namespace

// ---- legacy -------------------------------------------------------------------

LegacyApwModel::LegacyApwModel(std::shared_ptr<HwClock> clock, std::string version)
    : m_clock(std::move(clock)), m_version(std::move(version)) {}

// Each read start rewinds a pending reply to its first byte, so a read begun before the previous
// one was stopped gets the whole reply again. m_rx is left alone, which lets one frame be written
// across several transfers.
bool LegacyApwModel::start(bool read) {
    std::lock_guard lock(m_mutex);
    m_reading = read;
    if (read && m_reply_pending) m_reply_pos = 0;
    return true;
}

// Any written byte cancels an unread reply, so reads go back to echoing the last byte until a
// complete frame asks for a new one.
bool LegacyApwModel::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    m_reply_pending = false;
    m_last_byte = byte;
    m_rx.push_back(byte);
    // Resynchronise on the preamble.
    if (m_rx.size() == 1 && m_rx[0] != 0x55) m_rx.clear();
    // A wrong second byte that is itself 0x55 may open the real frame, so it is kept as the new
    // first byte: 55 55 AA still synchronises, while 55 12 empties the buffer.
    if (m_rx.size() == 2 && m_rx[1] != 0xAA) m_rx.assign(byte == 0x55 ? 1 : 0, 0x55);
    if (m_rx.size() >= 3) {
        // The length counts itself, the command and the data, but not the checksum, so 2 means no
        // data and 3 means one data byte. The full frame is len + 3 bytes: 55 AA 03 83 40 C6 has
        // length 3 and six bytes.
        const std::size_t len = m_rx[2];
        if (len < 2 || len > 3) {
            m_rx.clear();
        } else if (m_rx.size() == len + 3) {
            process_frame();
            m_rx.clear();
        }
    }
    return true;
}

void LegacyApwModel::process_frame() {
    const std::size_t len = m_rx[2];
    // A bad checksum drops the frame without a trace in the log. Its bytes were already
    // acknowledged, so the sender sees the difference only by getting an echo where it expected a
    // reply.
    if (sum_bytes(m_rx, 2, len + 2) != m_rx[len + 2]) return;
    // Expiry is settled before the command is handled; otherwise a feed that comes too late would
    // refresh m_last_feed and hide the trip.
    check_watchdog();
    const std::uint8_t cmd = m_rx[3];
    std::vector<std::uint8_t> data(m_rx.begin() + 4, m_rx.begin() + static_cast<std::ptrdiff_t>(len + 2));
    m_frames.push_back({now_of(m_clock), cmd, data});
    const auto now = now_of(m_clock);
    switch (cmd) {
        case 0x01:
            m_reply = {0x55, 0xAA};
            m_reply.insert(m_reply.end(), m_version.begin(), m_version.end());
            m_reply_pending = true;
            break;
        case 0x04: {
            const double out = output_off_locked() ? 0.0 : linear_volts(m_dac);
            // With the output off the formula gives -0.8615, which rounds to -1. The clamp lifts
            // it to 0, as converting a negative double to an unsigned 16-bit word is undefined.
            const double raw = std::clamp(std::round(out * 63.017 - 0.8615), 0.0, 65535.0);
            const auto word = static_cast<std::uint16_t>(raw);
            m_reply = {0x55, 0xAA, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
            m_reply_pending = true;
            break;
        }
        case 0x05: {
            const std::uint16_t word = output_off_locked() ? 0 : m_status_word;
            m_reply = {0x55, 0xAA, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
            m_reply_pending = true;
            break;
        }
        case 0x81:
            // Value 01 both arms the watchdog and feeds it, so a driver repeats the same command
            // to keep the supply on. Value 00 stops the supervision but leaves an earlier trip in
            // force.
            if (!data.empty() && data[0] == 0x01) {
                m_armed = true;
                m_last_feed = now;
            } else if (!data.empty() && data[0] == 0x00) {
                m_armed = false;
            }
            break;
        case 0x83:
            if (!data.empty()) m_dac = data[0];
            break;
        default: break;
    }
}

// Reads past the end of a reply give 0. With no reply pending, the last written byte comes back,
// inverted when the echo is set to be corrupt, so a driver can check each byte it wrote.
std::uint8_t LegacyApwModel::read_byte() {
    std::lock_guard lock(m_mutex);
    if (m_reply_pending) {
        const std::uint8_t b = m_reply_pos < m_reply.size() ? m_reply[m_reply_pos] : std::uint8_t{0};
        ++m_reply_pos;
        return b;
    }
    return m_corrupt_echo ? static_cast<std::uint8_t>(~m_last_byte) : m_last_byte;
}

// A read transfer that took no byte leaves the reply for the next one.
void LegacyApwModel::stop() {
    std::lock_guard lock(m_mutex);
    // A reply is handed out by one read transfer.
    if (m_reading && m_reply_pending && m_reply_pos > 0) m_reply_pending = false;
    m_reading = false;
}

// The trip is a latch: once set it holds even if feeds resume. The method is const because the
// output queries, which are const themselves, must also notice an expiry.
void LegacyApwModel::check_watchdog() const {
    // A feed every 20 s keeps the supply on: only a longer gap trips it.
    if (m_armed && !m_tripped && now_of(m_clock) - m_last_feed > WATCHDOG_TIMEOUT) m_tripped = true;
}

// The caller holds m_mutex, and the gate callback runs under that lock. A tripped watchdog decides
// the result before the gate is asked.
bool LegacyApwModel::output_off_locked() const {
    check_watchdog();
    return m_tripped || (m_output_gate && !m_output_gate());
}

void LegacyApwModel::set_output_gate(std::function<bool()> enabled) {
    std::lock_guard lock(m_mutex);
    m_output_gate = std::move(enabled);
}

double LegacyApwModel::output_voltage() const {
    std::lock_guard lock(m_mutex);
    return output_off_locked() ? 0.0 : linear_volts(m_dac);
}

bool LegacyApwModel::output_on() const {
    std::lock_guard lock(m_mutex);
    return !output_off_locked();
}

std::uint8_t LegacyApwModel::dac() const {
    std::lock_guard lock(m_mutex);
    return m_dac;
}

bool LegacyApwModel::watchdog_armed() const {
    std::lock_guard lock(m_mutex);
    return m_armed;
}

std::vector<ApwFrameRecord> LegacyApwModel::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

void LegacyApwModel::set_corrupt_echo(bool corrupt) {
    std::lock_guard lock(m_mutex);
    m_corrupt_echo = corrupt;
}

void LegacyApwModel::set_status_word(std::uint16_t word) {
    std::lock_guard lock(m_mutex);
    m_status_word = word;
}

// ---- APW12 --------------------------------------------------------------------

Apw12Model::Apw12Model(std::shared_ptr<HwClock> clock, std::uint8_t fw_byte, std::string model_text)
    : m_clock(std::move(clock)),
      m_fw_byte(fw_byte),
      m_model_text(std::move(model_text)),
      m_calibration(16, 0xFF) {}

// An absent device refuses its address and keeps its state. Clearing m_rx here means a frame must
// fit in one transfer, and that a write followed by a repeated start, with no stop between, is
// dropped unprocessed.
bool Apw12Model::start(bool read) {
    std::lock_guard lock(m_mutex);
    if (!m_present) return false;
    m_reading = read;
    m_rx.clear();
    m_discard = false;
    return true;
}

bool Apw12Model::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    if (m_discard) return false;
    m_rx.push_back(byte);
    for (auto& rule : m_fail_rules) {
        if (rule.times == 0 || m_rx.size() < 4 || m_rx[3] != rule.opcode) continue;
        // A rule for a whole opcode refuses the fourth byte, the opcode itself; a rule with a
        // payload value refuses the fifth. With opcode 0x83 and payload 0x10, the write 55 AA 04
        // 83 10 fails at 10. A positive count drops by one per hit, and a negative one lasts until
        // the rule is replaced.
        const bool hit = rule.payload0 ? (m_rx.size() == 5 && byte == *rule.payload0) : m_rx.size() == 4;
        if (!hit) continue;
        if (rule.times > 0) --rule.times;
        // The rest of this transfer is not a frame.
        m_discard = true;
        return false;
    }
    return true;
}

// Replies stay queued across transfers and new commands do not flush them, so bytes left unread
// come out ahead of the next reply. An empty queue reads as 0xF5.
std::uint8_t Apw12Model::read_byte() {
    std::lock_guard lock(m_mutex);
    if (m_tx.empty()) return 0xF5;
    const std::uint8_t b = m_tx.front();
    m_tx.pop_front();
    return b;
}

void Apw12Model::stop() {
    std::lock_guard lock(m_mutex);
    if (!m_reading && !m_discard && !m_rx.empty()) process_frame();
    m_rx.clear();
    m_discard = false;
    m_reading = false;
}

// Here the frame is len + 2 bytes, as the length also counts the checksum: 55 AA 03 01 04 is the
// shortest form. A malformed frame is ignored and not logged, although its bytes were
// acknowledged.
void Apw12Model::process_frame() {
    const auto& f = m_rx;
    if (f.size() < 5 || f[0] != 0x55 || f[1] != 0xAA) return;
    const std::size_t len = f[2];
    if (len < 3 || f.size() != len + 2) return;
    if (sum_bytes(f, 2, len + 1) != f[len + 1]) return;
    // Must come before the command takes effect, so that a late feed cannot revive an expired
    // output. Feeds (81 02 and 84) only move m_last_feed; turning the output on again takes 81 01.
    expire();
    const std::uint8_t cmd = f[3];
    std::vector<std::uint8_t> payload(f.begin() + 4, f.begin() + static_cast<std::ptrdiff_t>(len + 1));
    const auto now = now_of(m_clock);
    m_frames.push_back({now, cmd, payload});
    switch (cmd) {
        case 0x01:
        case 0x02: {
            std::vector<std::uint8_t> reply{m_fw_byte};
            reply.insert(reply.end(), m_model_text.begin(), m_model_text.end());
            queue_reply(cmd, reply);
            break;
        }
        case 0x06: queue_reply(cmd, m_calibration); break;
        case 0x81:
            if (payload.size() == 1 && payload[0] == 0x00) {
                m_enabled = false;
            } else if (payload.size() == 1 && payload[0] == 0x01) {
                m_enabled = true;
                m_last_feed = now;
            } else if (payload.size() == 1 && payload[0] == 0x02) {
                m_last_feed = now;
            }
            break;
        case 0x83:
            if (payload.size() == 1) m_dac = payload[0];
            break;
        case 0x84: m_last_feed = now; break;
        default: break;
    }
}

// While muted, a scripted override is kept for the first reply after muting ends. An override is
// queued raw, without framing or checksum, and serves one reply.
void Apw12Model::queue_reply(std::uint8_t cmd, const std::vector<std::uint8_t>& payload) {
    if (m_mute) return;
    if (m_override) {
        m_tx.insert(m_tx.end(), m_override->begin(), m_override->end());
        m_override.reset();
        return;
    }
    const auto frame = psu::build_apw12_frame(cmd, payload);
    m_tx.insert(m_tx.end(), frame.begin(), frame.end());
}

void Apw12Model::expire() const {
    if (m_fed_elsewhere) return;
    if (m_enabled && now_of(m_clock) - m_last_feed >= WATCHDOG_TIMEOUT) m_enabled = false;
}

// Both directions restart the feed time, so when the outside feeding ends the output still has a
// full WATCHDOG_TIMEOUT before it expires.
void Apw12Model::set_fed_elsewhere(bool fed) {
    std::lock_guard lock(m_mutex);
    m_fed_elsewhere = fed;
    if (fed) m_enabled = true;
    m_last_feed = now_of(m_clock);
}

void Apw12Model::set_pwr_control(std::function<bool()> asserted) {
    std::lock_guard lock(m_mutex);
    m_pwr_control = std::move(asserted);
}

// One rule exists per opcode and payload pair: a new call replaces the old count, and 0 removes
// the rule.
void Apw12Model::set_rule(std::uint8_t opcode, std::optional<std::uint8_t> payload0, int times) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_fail_rules, [&](const FailRule& r) { return r.opcode == opcode && r.payload0 == payload0; });
    if (times != 0) m_fail_rules.push_back({opcode, payload0, times});
}

void Apw12Model::fail_opcode(std::uint8_t opcode, int times) { set_rule(opcode, std::nullopt, times); }

void Apw12Model::fail_frame(std::uint8_t opcode, std::uint8_t payload0, int times) {
    set_rule(opcode, payload0, times);
}

void Apw12Model::set_mute(bool mute) {
    std::lock_guard lock(m_mutex);
    m_mute = mute;
}

void Apw12Model::set_present(bool present) {
    std::lock_guard lock(m_mutex);
    m_present = present;
}

void Apw12Model::inject_stale(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_tx.insert(m_tx.end(), bytes.begin(), bytes.end());
}

void Apw12Model::override_next_reply(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_override = std::move(bytes);
}

void Apw12Model::set_calibration(std::vector<std::uint8_t> block) {
    std::lock_guard lock(m_mutex);
    m_calibration = std::move(block);
}

// The gate is copied under the lock and called after its release, so the callback may query this
// model without blocking on m_mutex.
bool Apw12Model::output_on() const {
    std::function<bool()> gate;
    {
        std::lock_guard lock(m_mutex);
        expire();
        if (!m_enabled) return false;
        gate = m_pwr_control;
    }
    return !gate || gate();
}

double Apw12Model::output_voltage() const {
    // Asked before the lock is taken, because output_on() locks m_mutex itself.
    if (!output_on()) return 0.0;
    std::lock_guard lock(m_mutex);
    return linear_volts(m_dac.value_or(0));
}

bool Apw12Model::enabled() const {
    std::lock_guard lock(m_mutex);
    expire();
    return m_enabled;
}

std::optional<std::uint8_t> Apw12Model::dac() const {
    std::lock_guard lock(m_mutex);
    return m_dac;
}

std::vector<ApwFrameRecord> Apw12Model::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::size_t Apw12Model::pending_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_tx.size();
}

// ---- tunnel relay ---------------------------------------------------------------

struct FakeTunnelRelay::State {
    std::shared_ptr<HwClock> clock;
    std::mutex mutex;
    std::uint8_t hw = psu_apw_uart_tunnel::EXPECTED_HW_TYPE;
    std::uint8_t fw = psu_apw_uart_tunnel::EXPECTED_FW_VERSION;
    std::vector<std::uint8_t> calibration = std::vector<std::uint8_t>(8, 0xFF);
    std::deque<HalError> failures;
    std::deque<std::vector<std::uint8_t>> answers;
    std::vector<Seen> seen;
    bool watchdog_disabled = false;
};

namespace {

class FakeRelayExchange final : public psu_apw_uart_tunnel::TunnelExchange {
public:
    explicit FakeRelayExchange(std::shared_ptr<void> keep, std::function<HalResult<std::vector<std::uint8_t>>(
                                                               const psu_apw_uart_tunnel::TunnelRequest&)> fn)
        : m_keep(std::move(keep)), m_fn(std::move(fn)) {}
    HalResult<std::vector<std::uint8_t>> exchange(const psu_apw_uart_tunnel::TunnelRequest& request) override {
        return m_fn(request);
    }

private:
    std::shared_ptr<void> m_keep;
    std::function<HalResult<std::vector<std::uint8_t>>(const psu_apw_uart_tunnel::TunnelRequest&)> m_fn;
};

}  // namespace

FakeTunnelRelay::FakeTunnelRelay(std::shared_ptr<HwClock> clock) : m_state(std::make_shared<State>()) {
    m_state->clock = std::move(clock);
}

// The length is the data size plus 4 and the whole frame is one byte longer. Status 00 for opcode
// 81 becomes 55 AA 05 81 00 86, where 86 is 05 + 81 + 00.
std::vector<std::uint8_t> FakeTunnelRelay::reply_frame(std::uint8_t opcode, const std::vector<std::uint8_t>& data) {
    const auto rlen = static_cast<std::uint8_t>(data.size() + 4);
    std::vector<std::uint8_t> out{0x55, 0xAA, rlen, opcode};
    out.insert(out.end(), data.begin(), data.end());
    unsigned sum = rlen + opcode;
    for (std::uint8_t b : data) sum += b;
    out.push_back(static_cast<std::uint8_t>(sum));
    return out;
}

std::unique_ptr<psu_apw_uart_tunnel::TunnelExchange> FakeTunnelRelay::make_exchange() {
    std::shared_ptr<State> state = m_state;
    auto fn = [state](const psu_apw_uart_tunnel::TunnelRequest& request) -> HalResult<std::vector<std::uint8_t>> {
        std::unique_lock lock(state->mutex);
        // Logged before the wait and before any scripted failure, so requests() also shows the
        // requests that failed.
        state->seen.push_back({request, psu_apw_uart_tunnel::build_apw121215f_frame(request.opcode, request.payload)});
        if (state->clock) {
            auto clock = state->clock;
            // The lock is released for the sleep, so the setters and queries are not held up while
            // the clock waits.
            lock.unlock();
            clock->sleep(request.wait);
            lock.lock();
        }
        // Failures go first, and a queued answer then stays for the next request. A queued answer
        // also bypasses the opcode switch, so a scripted reply to 0x81 leaves watchdog_disabled
        // unchanged.
        if (!state->failures.empty()) {
            HalError e = std::move(state->failures.front());
            state->failures.pop_front();
            return std::unexpected(std::move(e));
        }
        std::vector<std::uint8_t> raw;
        if (!state->answers.empty()) {
            raw = std::move(state->answers.front());
            state->answers.pop_front();
        } else {
            switch (request.opcode) {
                case 0x02: raw = reply_frame(0x02, {state->hw}); break;
                case 0x01: raw = reply_frame(0x01, {state->fw}); break;
                case 0x06: raw = reply_frame(0x06, state->calibration); break;
                case 0x81:
                    state->watchdog_disabled = true;
                    raw = reply_frame(0x81, {0x00});  // one status byte: the tunnel needs six bytes
                    break;
                default: break;
            }
        }
        // The caller gets exactly read_len bytes: a six-byte reply read as eight ends in two 0xF5,
        // a longer one is cut, and an opcode without a reply reads as 0xF5 throughout.
        raw.resize(request.read_len, 0xF5);
        return raw;
    };
    return std::make_unique<FakeRelayExchange>(m_state, std::move(fn));
}

void FakeTunnelRelay::set_hw_type(std::uint8_t hw) {
    std::lock_guard lock(m_state->mutex);
    m_state->hw = hw;
}

void FakeTunnelRelay::set_fw_version(std::uint8_t fw) {
    std::lock_guard lock(m_state->mutex);
    m_state->fw = fw;
}

void FakeTunnelRelay::set_calibration(std::vector<std::uint8_t> block) {
    std::lock_guard lock(m_state->mutex);
    m_state->calibration = std::move(block);
}

void FakeTunnelRelay::fail_next(HalError error) {
    std::lock_guard lock(m_state->mutex);
    m_state->failures.push_back(std::move(error));
}

void FakeTunnelRelay::answer_next(std::vector<std::uint8_t> raw) {
    std::lock_guard lock(m_state->mutex);
    m_state->answers.push_back(std::move(raw));
}

std::vector<FakeTunnelRelay::Seen> FakeTunnelRelay::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->seen;
}

bool FakeTunnelRelay::watchdog_disabled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->watchdog_disabled;
}

}  // namespace brovand_hal::sim

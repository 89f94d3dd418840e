#include <brovand_hal/sim/bitbang_slave.hpp>

#include <fmt/format.h>

namespace brovand_hal::sim {

// ---- LineLevelI2cBus -------------------------------------------------------------

LineLevelI2cBus::LineLevelI2cBus(std::shared_ptr<FakeHwClock> clock) : m_clock(std::move(clock)) {}

void LineLevelI2cBus::attach(std::uint8_t addr, std::shared_ptr<I2cTarget> target) {
    std::lock_guard lock(m_mutex);
    m_targets[addr] = std::move(target);
}

bool LineLevelI2cBus::sda() const {
    std::lock_guard lock(m_mutex);
    return line_sda();
}

bool LineLevelI2cBus::scl() const {
    std::lock_guard lock(m_mutex);
    return !m_master_scl_low;
}

void LineLevelI2cBus::set_master(bool sda_low, bool scl_low) {
    std::lock_guard lock(m_mutex);
    const bool old_sda = line_sda();
    const bool old_scl = !m_master_scl_low;
    m_master_sda_low = sda_low;
    m_master_scl_low = scl_low;
    const bool new_scl = !m_master_scl_low;
    // One line changes per update (the master moves one bit at a time);
    // SCL is handled first so that a combined change still counts as an
    // edge rather than a condition.
    if (old_scl != new_scl) {
        if (new_scl) {
            on_rise();
        } else {
            on_fall();
        }
        return;
    }
    const bool new_sda = line_sda();
    if (new_scl && old_sda != new_sda) {
        if (new_sda) {
            on_stop();
        } else {
            on_start();
        }
    }
}

void LineLevelI2cBus::log(BitBangWireEvent::Kind kind, std::uint8_t value, bool ack, bool from_slave) {
    BitBangWireEvent e;
    e.kind = kind;
    e.value = value;
    e.ack = ack;
    e.from_slave = from_slave;
    if (m_clock) e.at = m_clock->elapsed();
    m_wire.push_back(e);
}

void LineLevelI2cBus::on_start() {
    log(BitBangWireEvent::Kind::Start);
    m_phase = Phase::Address;
    m_bit = 0;
    m_shift = 0;
    m_slave_sda_low = false;
}

void LineLevelI2cBus::on_stop() {
    log(BitBangWireEvent::Kind::Stop);
    if (m_active) m_active->stop();
    m_active.reset();
    m_phase = Phase::Idle;
    m_slave_sda_low = false;
}

void LineLevelI2cBus::on_rise() {
    switch (m_phase) {
    case Phase::Idle:
        return;
    case Phase::Address:
    case Phase::Write:
        if (m_bit < 8) {
            m_shift = static_cast<std::uint8_t>((m_shift << 1) | (line_sda() ? 1 : 0));
        } else if (m_bit == 8) {
            log(BitBangWireEvent::Kind::Byte, m_shift, !line_sda(), false);
        }
        ++m_bit;
        return;
    case Phase::Read:
        if (m_bit == 8) {
            m_acked = !line_sda();
            log(BitBangWireEvent::Kind::Byte, m_shift, m_acked, true);
        }
        ++m_bit;
        return;
    }
}

void LineLevelI2cBus::on_fall() {
    switch (m_phase) {
    case Phase::Idle:
        return;
    case Phase::Address:
        if (m_bit == 8) {
            const auto addr = static_cast<std::uint8_t>(m_shift >> 1);
            m_read = (m_shift & 1) != 0;
            const auto it = m_targets.find(addr);
            std::shared_ptr<I2cTarget> target = it == m_targets.end() ? nullptr : it->second;
            if (m_active && m_active != target) {
                m_active->stop();
                m_active.reset();
            }
            const bool ack = target && target->start(m_read);
            m_active = ack ? target : nullptr;
            m_slave_sda_low = ack;
        } else if (m_bit == 9) {
            m_slave_sda_low = false;
            m_bit = 0;
            m_shift = 0;
            if (!m_active) {
                m_phase = Phase::Idle;
            } else if (m_read) {
                m_phase = Phase::Read;
                m_shift = m_active->read_byte();
                m_slave_sda_low = (m_shift & 0x80) == 0;
            } else {
                m_phase = Phase::Write;
            }
        }
        return;
    case Phase::Write:
        if (m_bit == 8) {
            m_slave_sda_low = m_active->write_byte(m_shift);
        } else if (m_bit == 9) {
            // A NACKed data byte does not end the transfer: the master may
            // go on sending.
            m_slave_sda_low = false;
            m_bit = 0;
            m_shift = 0;
        }
        return;
    case Phase::Read:
        if (m_bit >= 1 && m_bit <= 7) {
            m_slave_sda_low = ((m_shift >> (7 - m_bit)) & 1) == 0;
        } else if (m_bit == 8) {
            m_slave_sda_low = false;
        } else if (m_bit == 9) {
            m_bit = 0;
            if (m_acked) {
                m_shift = m_active->read_byte();
                m_slave_sda_low = (m_shift & 0x80) == 0;
            } else {
                m_slave_sda_low = false;
                m_phase = Phase::Idle;
            }
        }
        return;
    }
}

std::vector<BitBangWireEvent> LineLevelI2cBus::wire() const {
    std::lock_guard lock(m_mutex);
    return m_wire;
}

std::string LineLevelI2cBus::wire_text() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& e : m_wire) {
        if (!out.empty()) out += ' ';
        switch (e.kind) {
        case BitBangWireEvent::Kind::Start:
            out += 'S';
            break;
        case BitBangWireEvent::Kind::Stop:
            out += 'P';
            break;
        case BitBangWireEvent::Kind::Byte:
            fmt::format_to(std::back_inserter(out), "{}{:02X}{}", e.from_slave ? "r" : "", e.value, e.ack ? '+' : '-');
            break;
        }
    }
    return out;
}

void LineLevelI2cBus::clear_wire() {
    std::lock_guard lock(m_mutex);
    m_wire.clear();
}

int LineLevelI2cBus::drove_high() const {
    std::lock_guard lock(m_mutex);
    return m_drove_high;
}

void LineLevelI2cBus::note_drove_high() {
    std::lock_guard lock(m_mutex);
    ++m_drove_high;
}

// ---- AxiGpioBitBangModel ---------------------------------------------------------

namespace {
constexpr std::uint32_t SDA_BIT = 0x1;
constexpr std::uint32_t SCL_BIT = 0x2;
}  // namespace

AxiGpioBitBangModel::AxiGpioBitBangModel(std::shared_ptr<LineLevelI2cBus> bus) : m_bus(std::move(bus)) {}

std::uint32_t AxiGpioBitBangModel::read32(std::uint32_t offset) {
    std::lock_guard lock(m_mutex);
    if (offset == 0x4) return m_tri;
    if (offset != 0x0) return 0;
    // Line levels for the two bus bits, the latch elsewhere.
    std::uint32_t v = m_data & ~(SDA_BIT | SCL_BIT);
    if (m_bus->sda()) v |= SDA_BIT;
    if (m_bus->scl()) v |= SCL_BIT;
    return v;
}

void AxiGpioBitBangModel::write32(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(m_mutex);
    if (offset == 0x0) m_data = value;
    if (offset == 0x4) m_tri = value;
    apply();
}

void AxiGpioBitBangModel::apply() {
    const bool sda_out = (m_tri & SDA_BIT) == 0;
    const bool scl_out = (m_tri & SCL_BIT) == 0;
    if ((sda_out && (m_data & SDA_BIT) != 0) || (scl_out && (m_data & SCL_BIT) != 0)) m_bus->note_drove_high();
    m_bus->set_master(sda_out && (m_data & SDA_BIT) == 0, scl_out && (m_data & SCL_BIT) == 0);
}

std::uint32_t AxiGpioBitBangModel::data_latch() const {
    std::lock_guard lock(m_mutex);
    return m_data;
}

std::uint32_t AxiGpioBitBangModel::tri() const {
    std::lock_guard lock(m_mutex);
    return m_tri;
}

void AxiGpioBitBangModel::preset(std::uint32_t data, std::uint32_t tri_bits) {
    std::lock_guard lock(m_mutex);
    m_data = data;
    m_tri = tri_bits;
    apply();
}

// ---- SysfsBitBangLines -----------------------------------------------------------

SysfsBitBangLines::SysfsBitBangLines(std::shared_ptr<LineLevelI2cBus> bus, std::uint32_t sda_gpio,
                                     std::uint32_t scl_gpio, std::shared_ptr<brovand_common::fs::FsHooks> inner)
    : m_bus(std::move(bus)),
      m_sda_dir(fmt::format("/sys/class/gpio/gpio{}/direction", sda_gpio)),
      m_sda_value(fmt::format("/sys/class/gpio/gpio{}/value", sda_gpio)),
      m_scl_dir(fmt::format("/sys/class/gpio/gpio{}/direction", scl_gpio)),
      m_scl_value(fmt::format("/sys/class/gpio/gpio{}/value", scl_gpio)),
      m_inner(std::move(inner)) {}

int SysfsBitBangLines::before_write(std::string_view path, std::string_view bytes) {
    return m_inner ? m_inner->before_write(path, bytes) : 0;
}

void SysfsBitBangLines::after_write(std::string_view path, std::string_view bytes) {
    if (m_inner) m_inner->after_write(path, bytes);
    std::lock_guard lock(m_mutex);
    Line* line = nullptr;
    bool direction = false;
    if (path == m_sda_dir || path == m_sda_value) line = &m_sda;
    if (path == m_scl_dir || path == m_scl_value) line = &m_scl;
    if (line == nullptr) return;
    direction = path == m_sda_dir || path == m_scl_dir;
    ++m_writes;
    if (direction) {
        line->output = bytes.starts_with("out") || bytes.starts_with("low") || bytes.starts_with("high");
        // "out" keeps the value; "low"/"high" set it, as the kernel does.
        if (bytes.starts_with("low")) line->value = false;
        if (bytes.starts_with("high")) line->value = true;
    } else {
        line->value = bytes.starts_with("1");
    }
    apply();
}

void SysfsBitBangLines::apply() {
    if ((m_sda.output && m_sda.value) || (m_scl.output && m_scl.value)) m_bus->note_drove_high();
    m_bus->set_master(m_sda.output && !m_sda.value, m_scl.output && !m_scl.value);
}

std::optional<std::expected<std::string, int>> SysfsBitBangLines::on_read(std::string_view path) {
    if (path == m_sda_value) return std::expected<std::string, int>(m_bus->sda() ? "1\n" : "0\n");
    return m_inner ? m_inner->on_read(path) : std::nullopt;
}

int SysfsBitBangLines::line_writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

// ---- RecordingTarget -------------------------------------------------------------

bool RecordingTarget::start(bool read) {
    std::lock_guard lock(m_mutex);
    if (m_in_write) {
        m_writes.push_back(std::move(m_current));
        m_current.clear();
        m_in_write = false;
    }
    if (!m_present) return false;
    m_in_write = !read;
    return true;
}

bool RecordingTarget::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    const std::size_t index = m_current.size();
    m_current.push_back(byte);
    return !(m_nack_at && *m_nack_at == index);
}

std::uint8_t RecordingTarget::read_byte() {
    std::lock_guard lock(m_mutex);
    if (m_read_pos < m_reads.size()) return m_reads[m_read_pos++];
    return 0xFF;
}

void RecordingTarget::stop() {
    std::lock_guard lock(m_mutex);
    if (m_in_write) m_writes.push_back(std::move(m_current));
    m_current.clear();
    m_in_write = false;
}

std::vector<std::vector<std::uint8_t>> RecordingTarget::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void RecordingTarget::queue_reads(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_reads.insert(m_reads.end(), bytes.begin(), bytes.end());
}

void RecordingTarget::set_present(bool present) {
    std::lock_guard lock(m_mutex);
    m_present = present;
}

void RecordingTarget::nack_data_at(std::optional<std::size_t> index) {
    std::lock_guard lock(m_mutex);
    m_nack_at = index;
}

}  // namespace brovand_hal::sim

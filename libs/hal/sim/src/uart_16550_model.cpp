#include <brovand_hal/sim/uart_16550_model.hpp>

#include <brovand_hal/serial.hpp>

namespace brovand_hal::sim {

namespace reg = brovand_hal::serial;

std::uint32_t Uart16550Model::read32(std::uint32_t offset) {
    std::lock_guard lock(m_mutex);
    const bool dlab = (m_lcr & 0x80) != 0;
    switch (offset) {
        case reg::UART_RBR_THR: {
            if (dlab) return m_dll;
            if (!m_rx.empty() && m_rx.front() != GAP) {
                const int byte = m_rx.front();
                m_rx.pop_front();
                return static_cast<std::uint32_t>(byte);
            }
            return m_babble.value_or(0);
        }
        case reg::UART_IER:
            return dlab ? m_dlm : m_ier;
        case reg::UART_LCR:
            return m_lcr;
        case reg::UART_MCR:
            return m_mcr;
        case reg::UART_LSR: {
            ++m_lsr_reads;
            if (m_lsr_ff) return 0xFF;
            std::uint32_t lsr = m_thre_never ? 0 : (reg::LSR_THRE | reg::LSR_TEMT);
            if (!m_rx.empty()) {
                if (m_rx.front() == GAP) {
                    m_rx.pop_front();  // this read sees the line idle
                } else {
                    lsr |= reg::LSR_DR;
                }
            } else if (m_babble) {
                lsr |= reg::LSR_DR;
            }
            return lsr;
        }
        case reg::UART_DLF:
            return m_dlf;
        default:
            return 0;
    }
}

void Uart16550Model::write32(std::uint32_t offset, std::uint32_t value) {
    std::shared_ptr<ChainReplyScript> script;
    std::vector<Bytes> answer;
    {
        std::lock_guard lock(m_mutex);
        const bool dlab = (m_lcr & 0x80) != 0;
        m_writes.push_back({offset, value, dlab});
        switch (offset) {
            case reg::UART_RBR_THR:
                if (dlab) {
                    m_dll = value & 0xFF;
                } else if (!m_thre_never && !m_lsr_ff) {
                    const auto byte = static_cast<std::uint8_t>(value);
                    m_tx.push_back(byte);
                    if (m_script) {
                        m_checker.feed(std::span<const std::uint8_t>(&byte, 1), [&](std::span<const std::uint8_t> p) {
                            auto pieces = m_script->on_command(p);
                            answer.insert(answer.end(), pieces.begin(), pieces.end());
                        });
                    }
                }
                break;
            case reg::UART_IER:
                (dlab ? m_dlm : m_ier) = value & 0xFF;
                break;
            case reg::UART_FCR:
                m_fcr = value;
                if ((value & 0x02) != 0) m_rx.clear();
                break;
            case reg::UART_LCR:
                m_lcr = value & 0xFF;
                break;
            case reg::UART_MCR:
                if (!m_mcr_sticky) m_mcr = value & 0xFF;
                break;
            case reg::UART_DLF:
                m_dlf = value & 0xFF;
                break;
            default:
                break;
        }
        for (const Bytes& piece : answer) {
            m_rx.insert(m_rx.end(), piece.begin(), piece.end());
            m_rx.push_back(GAP);
        }
    }
}

void Uart16550Model::push_rx(std::span<const std::uint8_t> bytes, bool gap_after) {
    std::lock_guard lock(m_mutex);
    m_rx.insert(m_rx.end(), bytes.begin(), bytes.end());
    if (gap_after) m_rx.push_back(GAP);
}

void Uart16550Model::push_gap() {
    std::lock_guard lock(m_mutex);
    m_rx.push_back(GAP);
}

std::size_t Uart16550Model::rx_pending() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (int b : m_rx) n += b != GAP ? 1 : 0;
    return n;
}

void Uart16550Model::babble(std::optional<std::uint8_t> byte) {
    std::lock_guard lock(m_mutex);
    m_babble = byte;
}

void Uart16550Model::fail_thre(bool never_ready) {
    std::lock_guard lock(m_mutex);
    m_thre_never = never_ready;
}

void Uart16550Model::stuck_lsr(bool stuck_ff) {
    std::lock_guard lock(m_mutex);
    m_lsr_ff = stuck_ff;
}

void Uart16550Model::mcr_ignores_writes(bool ignore) {
    std::lock_guard lock(m_mutex);
    m_mcr_sticky = ignore;
}

void Uart16550Model::attach(std::shared_ptr<ChainReplyScript> script) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

void Uart16550Model::preset(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(m_mutex);
    switch (offset) {
        case reg::UART_IER: m_ier = value; break;
        case reg::UART_LCR: m_lcr = value; break;
        case reg::UART_MCR: m_mcr = value; break;
        case reg::UART_DLF: m_dlf = value; break;
        case reg::UART_RBR_THR: m_dll = value; break;
        default: break;
    }
}

std::uint32_t Uart16550Model::ier() const {
    std::lock_guard lock(m_mutex);
    return m_ier;
}
std::uint32_t Uart16550Model::lcr() const {
    std::lock_guard lock(m_mutex);
    return m_lcr;
}
std::uint32_t Uart16550Model::mcr() const {
    std::lock_guard lock(m_mutex);
    return m_mcr;
}
std::uint32_t Uart16550Model::divisor() const {
    std::lock_guard lock(m_mutex);
    return m_dlm << 8 | m_dll;
}
std::uint32_t Uart16550Model::dlf() const {
    std::lock_guard lock(m_mutex);
    return m_dlf;
}
std::vector<Uart16550Model::Write> Uart16550Model::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}
void Uart16550Model::clear_writes() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}
Bytes Uart16550Model::transmitted() const {
    std::lock_guard lock(m_mutex);
    return m_tx;
}
std::uint64_t Uart16550Model::lsr_reads() const {
    std::lock_guard lock(m_mutex);
    return m_lsr_reads;
}
int Uart16550Model::good_frames() const {
    std::lock_guard lock(m_mutex);
    return m_checker.good_frames();
}
int Uart16550Model::bad_frames() const {
    std::lock_guard lock(m_mutex);
    return m_checker.bad_frames();
}

}  // namespace brovand_hal::sim

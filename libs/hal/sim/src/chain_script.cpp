#include <brovand_hal/sim/chain_script.hpp>

#include <brovand_hal/serial_chain.hpp>

namespace brovand_hal::sim {

void QueuedReplies::push(std::vector<Bytes> pieces) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(pieces));
}

std::vector<Bytes> QueuedReplies::on_command(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(m_mutex);
    m_payloads.emplace_back(payload.begin(), payload.end());
    if (m_answers.empty()) return {};
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

std::vector<Bytes> QueuedReplies::payloads() const {
    std::lock_guard lock(m_mutex);
    return m_payloads;
}

void CommandFrameChecker::feed(std::span<const std::uint8_t> bytes,
                               const std::function<void(std::span<const std::uint8_t>)>& on_good) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    std::size_t i = 0;
    while (i < m_pending.size()) {
        if (m_pending[i] != 0x55) {
            ++m_bad;  // a stray byte outside any frame
            ++i;
            continue;
        }
        if (m_pending.size() - i < 4) break;  // need the length byte
        if (m_pending[i + 1] != 0xAA) {
            ++m_bad;
            ++i;
            continue;
        }
        const std::uint8_t len = m_pending[i + 3];
        if (len != 5 && len != 9) {
            ++m_bad;
            i += 2;
            continue;
        }
        const std::size_t frame_len = static_cast<std::size_t>(len) + 2;
        if (m_pending.size() - i < frame_len) break;
        const std::span<const std::uint8_t> payload(&m_pending[i + 2], len - 1);
        if (serial_chain::crc5(payload) == m_pending[i + frame_len - 1]) {
            ++m_good;
            on_good(payload);
        } else {
            ++m_bad;
        }
        i += frame_len;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(i));
}

Bytes reply_frame(std::span<const std::uint8_t> body) {
    Bytes out{0xAA, 0x55};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace brovand_hal::sim

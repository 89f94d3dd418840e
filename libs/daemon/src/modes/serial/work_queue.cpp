#include <brovand/modes/serial/work_queue.hpp>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

namespace brovand::serial_mining {

namespace blog = brovand_common::log;

std::optional<WorkBody> WorkQueue::push(WorkBody body) {
    std::lock_guard lock(m_mutex);
    std::optional<WorkBody> dropped;
    if (m_items.size() >= m_capacity) {
        dropped = std::move(m_items.front());
        m_items.pop_front();
    }
    m_items.push_back(std::move(body));
    return dropped;
}

std::optional<WorkBody> WorkQueue::pop_front() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty()) return std::nullopt;
    WorkBody body = std::move(m_items.front());
    m_items.pop_front();
    return body;
}

void WorkQueue::clear() {
    std::lock_guard lock(m_mutex);
    m_items.clear();
}

std::size_t WorkQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

std::vector<std::uint8_t> work_frame(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame;
    frame.reserve(body.size() + 4);
    frame.push_back(0x55);
    frame.push_back(0xAA);
    frame.insert(frame.end(), body.begin(), body.end());
    const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(body);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

bool send_queued_work(WorkQueue& queue, brovand_hal::serial_chain::SerialChainBackend& chain, std::uint32_t limit,
                      std::uint64_t& sent) {
    for (std::uint32_t i = 0; i < limit; ++i) {
        std::optional<WorkBody> body = queue.pop_front();
        if (!body) return true;
        const std::vector<std::uint8_t> frame = work_frame(*body);
        auto written = chain.write_raw(frame);
        if (!written) {
            BROVAND_WARN(TARGET, "Serial work send failed", blog::display("error", written.error().to_string()));
            return false;
        }
        BROVAND_TRACE("brovand_hal::serial_chain", "TX work", blog::field("chain_id", chain.chain_id()),
                      blog::field("frame_len", frame.size()));
        ++sent;
    }
    return true;
}

}  // namespace brovand::serial_mining

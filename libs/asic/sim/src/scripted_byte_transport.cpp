/*
 * Replays a queue of byte chunks as the answers to timed reads. A read takes bytes from the front
 * chunk only, so chunk borders show up as short reads, and what does not fit the buffer stays for
 * the next one. Once the queue is empty, a read returns 0 bytes, or a buffer full of the babble
 * byte if that is set.
 */
#include <brovand_asic/sim/scripted_byte_transport.hpp>

#include <algorithm>

namespace brovand_asic::sim {

void ScriptedByteTransport::push(std::vector<std::uint8_t> chunk) { m_chunks.push_back(std::move(chunk)); }

void ScriptedByteTransport::push_split(std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        // Ten bytes with sizes {3, 4} become chunks of 3, 4 and 3.
        const std::size_t n = i < sizes.size() ? std::min(sizes[i], bytes.size() - at) : bytes.size() - at;
        m_chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
}

std::size_t ScriptedByteTransport::read_timeout(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) {
    ++m_reads;
    m_last_timeout = timeout_ms;
    if (m_chunks.empty()) {
        if (!m_babble) return 0;
        std::fill(buffer.begin(), buffer.end(), *m_babble);
        return buffer.size();
    }
    std::vector<std::uint8_t>& front = m_chunks.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::copy_n(front.begin(), n, buffer.begin());
    if (n == front.size()) {
        m_chunks.pop_front();
    } else {
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return n;
}

}  // namespace brovand_asic::sim

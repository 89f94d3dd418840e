#include <brovand_hal/sim/tunnel_relay_target.hpp>

#include <algorithm>

namespace brovand_hal::sim {

namespace {
// Longer than any reply the tunnel reads.
constexpr std::size_t REPLY_WINDOW = 32;
}  // namespace

TunnelRelayTarget::TunnelRelayTarget(std::shared_ptr<FakeTunnelRelay> relay)
    : m_relay(std::move(relay)), m_exchange(m_relay->make_exchange()) {}

bool TunnelRelayTarget::start(bool read) {
    std::lock_guard lock(m_mutex);
    if (!read) m_frame.clear();
    return true;
}

bool TunnelRelayTarget::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    m_frame.push_back(byte);
    return true;
}

std::uint8_t TunnelRelayTarget::read_byte() {
    std::lock_guard lock(m_mutex);
    if (m_reply.empty()) return 0xF5;
    const std::uint8_t b = m_reply.front();
    m_reply.pop_front();
    return b;
}

void TunnelRelayTarget::stop() {
    std::lock_guard lock(m_mutex);
    if (m_frame.size() < 7) return;
    psu_apw_uart_tunnel::TunnelRequest request;
    request.opcode = m_frame[4];
    const std::size_t n = m_frame[3] >= 4 ? m_frame[3] - 4u : 0u;
    const std::size_t take = std::min(n, m_frame.size() - 5);
    request.payload.assign(m_frame.begin() + 5, m_frame.begin() + 5 + static_cast<std::ptrdiff_t>(take));
    request.read_len = REPLY_WINDOW;
    m_frame.clear();
    auto answer = m_exchange->exchange(request);
    m_reply.clear();
    if (answer) m_reply.assign(answer->begin(), answer->end());
}

}  // namespace brovand_hal::sim

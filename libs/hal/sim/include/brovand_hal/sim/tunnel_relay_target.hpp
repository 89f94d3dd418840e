#pragma once
// The BeagleBone supply's I2C relay as a bus target: each frame written to
// it (11 55 AA (n+4) op payload.. CHK 00) becomes one request to a
// FakeTunnelRelay, and the reads that follow return the relay's raw answer
// (0xF5 once it is used up).

#include <brovand_hal/psu_apw_uart_tunnel.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace brovand_hal::sim {

class TunnelRelayTarget final : public I2cTarget {
public:
    explicit TunnelRelayTarget(std::shared_ptr<FakeTunnelRelay> relay);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

private:
    std::shared_ptr<FakeTunnelRelay> m_relay;
    std::unique_ptr<psu_apw_uart_tunnel::TunnelExchange> m_exchange;
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_frame;
    std::deque<std::uint8_t> m_reply;
};

}  // namespace brovand_hal::sim

// The tunnel's relay on an I2C bus.

#include <brovand_hal/psu_apw_uart_tunnel.hpp>

#include <brovand_hal/i2c/bus.hpp>

namespace brovand_hal::psu_apw_uart_tunnel {

I2cRelayExchange::I2cRelayExchange(std::unique_ptr<i2c::I2cBus> bus, std::uint8_t addr,
                                   std::shared_ptr<HwClock> clock)
    : m_bus(std::move(bus)), m_addr(addr), m_clock(std::move(clock)) {}

I2cRelayExchange::~I2cRelayExchange() = default;

HalResult<std::vector<std::uint8_t>> I2cRelayExchange::exchange(const TunnelRequest& request) {
    const auto frame = build_apw121215f_frame(request.opcode, request.payload);
    if (auto selected = m_bus->set_slave_address(m_addr); !selected) return std::unexpected(selected.error());
    if (auto written = m_bus->write(frame); !written) return std::unexpected(std::move(written.error()));
    m_clock->sleep(request.wait);
    if (auto selected = m_bus->set_slave_address(m_addr); !selected) return std::unexpected(selected.error());
    std::vector<std::uint8_t> buf(request.read_len, 0);
    if (auto read = m_bus->read(buf); !read) return std::unexpected(std::move(read.error()));
    return buf;
}

}  // namespace brovand_hal::psu_apw_uart_tunnel

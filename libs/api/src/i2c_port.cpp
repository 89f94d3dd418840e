#include <brovand_api/i2c_port.hpp>

#include <brovand_hal/i2c/service.hpp>

namespace brovand_api {
namespace {

class ServicePort final : public I2cDebugPort {
public:
    explicit ServicePort(brovand_hal::i2c::I2cServiceHandle service) : m_service(std::move(service)) {}
    std::uint8_t bus() const override { return brovand_hal::i2c::I2C_SERVICE_BUS; }
    brovand_hal::HalResult<std::vector<std::uint8_t>> read(std::uint8_t addr, std::uint32_t len) override {
        return m_service.read(addr, len);
    }
    brovand_hal::HalResult<std::vector<std::uint8_t>> write_read(std::uint8_t addr, std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t len) override {
        return m_service.write_read(addr, bytes, len);
    }

private:
    brovand_hal::i2c::I2cServiceHandle m_service;
};

}  // namespace

std::shared_ptr<I2cDebugPort> service_i2c_port(const brovand_hal::i2c::I2cServiceHandle& service) {
    return std::make_shared<ServicePort>(service);
}

}  // namespace brovand_api

#pragma once
// The daemon's I2C service as the debug routes reach it. Every exchange goes
// through the service's queue, so it never interleaves with a controller
// heartbeat or a voltage frame, and the service's write denylist holds for
// it as for every other client.
//
// The running mode installs its port into the state's slot and keeps it; the
// slot holds it weakly, so the API never keeps a service alive past the
// mode's teardown. An empty slot means no service runs.

#include <brovand_hal/error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace brovand_hal::i2c {
class I2cServiceHandle;
}

namespace brovand_api {

class I2cDebugPort {
public:
    virtual ~I2cDebugPort() = default;
    // The Linux bus number the service owns.
    [[nodiscard]] virtual std::uint8_t bus() const = 0;
    // Both block until the service has answered.
    [[nodiscard]] virtual brovand_hal::HalResult<std::vector<std::uint8_t>> read(std::uint8_t addr,
                                                                                std::uint32_t len) = 0;
    [[nodiscard]] virtual brovand_hal::HalResult<std::vector<std::uint8_t>> write_read(
        std::uint8_t addr, std::span<const std::uint8_t> bytes, std::uint32_t len) = 0;
};

class I2cDebugPortSlot {
public:
    void install(const std::shared_ptr<I2cDebugPort>& port) {
        std::lock_guard lock(m_mutex);
        m_port = port;
    }
    [[nodiscard]] std::shared_ptr<I2cDebugPort> get() const {
        std::lock_guard lock(m_mutex);
        return m_port.lock();
    }

private:
    mutable std::mutex m_mutex;
    std::weak_ptr<I2cDebugPort> m_port;
};

// A port over a clone of the service's handle.
[[nodiscard]] std::shared_ptr<I2cDebugPort> service_i2c_port(const brovand_hal::i2c::I2cServiceHandle& service);

}  // namespace brovand_api

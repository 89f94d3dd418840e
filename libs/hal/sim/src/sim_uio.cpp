#include <brovand_hal/sim/sim_uio.hpp>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace brovand_hal::sim {

void SimUio::place_chain(std::uint8_t first, std::shared_ptr<FpgaChainEngine> engine) {
    std::lock_guard lock(m_mutex);
    for (std::uint32_t i = 0; i < fpga_chain::BLOCK_COUNT; ++i) {
        m_slots[static_cast<std::uint8_t>(first + i)] = Slot{engine, i * fpga_chain::BLOCK_SIZE};
    }
}

void SimUio::fail_open(std::uint8_t uio, int errnum) {
    std::lock_guard lock(m_mutex);
    if (errnum == 0) {
        m_errno.erase(uio);
    } else {
        m_errno[uio] = errnum;
    }
}

HalResult<std::unique_ptr<RegisterBlock>> SimUio::open(std::uint8_t uio) {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(uio);
    const std::string path = fmt::format("/dev/uio{}", uio);
    if (const auto e = m_errno.find(uio); e != m_errno.end()) {
        return std::unexpected(HalError::device_open(path, OsError::from_errno(e->second)));
    }
    const auto it = m_slots.find(uio);
    if (it == m_slots.end()) return std::unexpected(HalError::device_open(path, OsError::from_errno(ENOENT)));
    return std::make_unique<ModelBlock>(it->second.engine, it->second.base, fpga_chain::BLOCK_SIZE,
                                        fmt::format("uio{}", uio));
}

std::vector<std::uint8_t> SimUio::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

}  // namespace brovand_hal::sim

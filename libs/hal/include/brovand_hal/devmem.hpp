#pragma once
// Physical memory pages of the programmable logic ("/dev/mem"): the AXI IIC
// controller, the AXI GPIO blocks, the FPGA chain engine when it has no UIO
// node. Code maps a page through this seam and touches it as a
// RegisterBlock; tests hand in register models instead of the host's memory.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal::devmem {

inline constexpr std::string_view DEV_MEM_PATH = "/dev/mem";

class PhysMem {
public:
    virtual ~PhysMem() = default;
    // Maps `length` bytes at physical address `phys` (page aligned), shared,
    // read-write. Fails with DeviceOpen ("/dev/mem", the OS error) when the
    // node cannot be opened and MmapFailed (device `label`) when the mapping
    // fails. The window is unmapped when the block is released.
    [[nodiscard]] virtual HalResult<std::unique_ptr<RegisterBlock>> map(std::uint64_t phys, std::uint32_t length,
                                                                      std::string_view label) = 0;
};

// "/dev/mem" under `root`, opened O_RDWR | O_SYNC for each mapping and closed
// once mapped. Under a test root a sparse regular file stands in for it.
[[nodiscard]] std::shared_ptr<PhysMem> host_phys_mem(brovand_common::fs::Root root);

}  // namespace brovand_hal::devmem

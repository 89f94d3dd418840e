#pragma once
// One primitive for every memory-mapped register window: a UIO block, a
// /dev/mem page, or a simulated register model in tests. Offsets are byte
// offsets into the window; implementations check bounds and 4-byte alignment
// and treat a refused access as harmless (a read yields 0, a write does
// nothing), logging it.

#include <cstdint>
#include <string_view>

namespace brovand_hal {

class RegisterBlock {
public:
    virtual ~RegisterBlock() = default;
    [[nodiscard]] virtual std::uint32_t read32(std::uint32_t offset) const = 0;
    virtual void write32(std::uint32_t offset, std::uint32_t value) const = 0;
    // Mapped length in bytes.
    [[nodiscard]] virtual std::uint32_t size() const = 0;
    // Name used in log fields ("fan-control", "axi-iic @ 0x41600000").
    [[nodiscard]] virtual std::string_view name() const = 0;
};

}  // namespace brovand_hal

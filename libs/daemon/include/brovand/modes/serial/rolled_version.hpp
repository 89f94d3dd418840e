#pragma once
// The version a chip hashed with, rebuilt from its nonce reply: either the
// rolled bits the reply reports, or the midstate it worked on (each midstate
// one further step of the masked version bits).

#include <cstdint>

namespace brovand::serial_mining {

struct RolledVersion {
    // False: the reply's version data does not fit the job; the header is
    // not tested.
    bool valid = false;
    std::uint32_t version = 0;
    friend bool operator==(const RolledVersion&, const RolledVersion&) = default;
};

// One step of the bits under `mask` read as a counter; the other bits stay.
[[nodiscard]] constexpr std::uint32_t step_masked_version(std::uint32_t version, std::uint32_t mask) noexcept {
    return (version & ~mask) | (((version | ~mask) + 1U) & mask);
}

[[nodiscard]] constexpr RolledVersion rolled_version_for_response(std::uint32_t base, std::uint32_t mask,
                                                                  std::uint16_t version_bits, bool midstate_mode,
                                                                  std::uint8_t midstate_index) noexcept {
    if (!midstate_mode) {
        const std::uint32_t shifted = static_cast<std::uint32_t>(version_bits) << 13;
        const std::uint32_t version = (base & 0xE0001FFFU) | shifted;
        return {mask == 0 || (shifted & ~mask) == 0, version};
    }
    if (midstate_index > 3) return {false, base};
    std::uint32_t version = base;
    if (mask != 0) {
        for (std::uint8_t i = 0; i < midstate_index; ++i) version = step_masked_version(version, mask);
    }
    return {true, version};
}

}  // namespace brovand::serial_mining

#pragma once
// A loopback TCP port for tests' own listeners and peers.

#include <cstdint>

namespace brovand_common::sim {

// A port on 127.0.0.1 that was free a moment ago (0 when none could be had).
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace brovand_common::sim

#pragma once
// A loopback TCP port for tests' own listeners and peers.

#include <cstdint>
#include <string>

namespace brovand_common::sim {

// A port on 127.0.0.1 that was free a moment ago (0 when none could be had).
[[nodiscard]] std::uint16_t free_loopback_port();

// The file the ports are counted in, shared by every test process:
// BROVAND_TEST_PORTS when set, else brovand-test-ports in TMPDIR (or /tmp).
// A child given a TMPDIR of its own is handed this path to keep counting
// with the others.
[[nodiscard]] std::string loopback_port_counter_path();

}  // namespace brovand_common::sim

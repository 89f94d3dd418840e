#pragma once
// Which I/O path carries a BM1362 chain's work: the chain's own serial I/O
// thread, or the BeagleBone lab routing through userspace uart_trans when
// the device names /dev/ttyO lines and the lab switch is present.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brovand::serial_mining {

// "/dev/ttyO1" 0, "/dev/ttyO2" 1, "/dev/ttyO4" 2, "/dev/ttyO5" 3, split at
// commas and trimmed, first seen order without duplicates; any other piece
// (an empty one too) gives none.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> uart_trans_chains(std::string_view serial_device);
// Bit i for every chain index i below 4.
[[nodiscard]] std::uint8_t uart_trans_chain_mask(const std::vector<std::uint8_t>& chains);

enum class IoRoute : std::uint8_t { SerialIo, UartTrans };
// The route for a family and device, with its log lines (the WARN when the
// lab switch is absent, the INFO when uart_trans is chosen).
[[nodiscard]] IoRoute choose_io_route(bool bm1362, std::string_view serial_device);

}  // namespace brovand::serial_mining

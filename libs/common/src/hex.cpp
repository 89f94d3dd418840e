#include <brovand_common/hex.hpp>

#include <fmt/format.h>

namespace brovand_common {

std::string hex2(std::uint64_t value) { return fmt::format("0x{:02X}", value); }
std::string hex4(std::uint64_t value) { return fmt::format("0x{:04X}", value); }
std::string hex8(std::uint64_t value) { return fmt::format("0x{:08X}", value); }

}  // namespace brovand_common

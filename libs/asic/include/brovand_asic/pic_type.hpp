#pragma once
// The kind of a hash board's voltage controller.

#include <cstdint>
#include <string_view>

namespace brovand_asic {

enum class PicType : std::uint8_t {
    Pic16F1704,
    DsPic33EP,
    // No controllable voltage controller on the board.
    NoPic,
};

// "pic16f1704", "dspic33ep", "nopic".
[[nodiscard]] std::string_view to_string(PicType type);

// The variant name as written in log fields that show the debug form:
// "Pic16F1704", "DsPic33EP", "NoPic".
[[nodiscard]] std::string_view debug_name(PicType type);

}  // namespace brovand_asic

#pragma once
// Recognises the board-target name of the S9 (AM1) control board.

#include <string_view>

namespace brovand_api_types {

// True when `target`, trimmed and with ASCII letters lower-cased, is exactly
// "am1-s9".
[[nodiscard]] bool is_am1_s9_board_target(std::string_view target);

}  // namespace brovand_api_types

#pragma once
// What a baked board-target text ("/etc/brovaos/board_target") means to the
// start-up gates. Pure lookups; each first reduces the text with
// normalize_model_key.

#include <optional>
#include <string_view>

namespace brovand::board_identity {

// Display name of a board target that is still experimental or in
// development; none for every other target, the empty text included.
[[nodiscard]] std::optional<std::string_view> display_name_for_board_target(std::string_view board_target);

// The chip label ("BM1362") of a board target. The chip table is not filled
// in yet: every target answers none.
[[nodiscard]] std::optional<std::string_view> chip_label_for_board_target(std::string_view board_target);

}  // namespace brovand::board_identity

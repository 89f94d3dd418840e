#pragma once
// The board-target lookups (display_name_for_board_target,
// chip_label_for_board_target) live with the other identity tables.

#include <brovand/board/board_identity.hpp>

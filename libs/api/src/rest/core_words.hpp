#pragma once
// Small classifiers of the API core that the swarm view and the MCP tools
// read: pool status words, the control board's platform family and board
// version, and the chip id of a chip-type text. Private to these units.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest::core_words {

// The trimmed word equals, ignoring ASCII case, a word that means hashing
// ("alive", "active", "mining", "donating") or, for connected, also
// "connected" or "authorized".
[[nodiscard]] bool pool_is_hashing(std::string_view status);
[[nodiscard]] bool pool_is_connected(std::string_view status);
[[nodiscard]] bool pool_is_connecting(std::string_view status);

// "antminer-amlogic" (starts with "AML"), "antminer-zynq-am2" (contains
// "am2") or "antminer-zynq-am1".
[[nodiscard]] std::string_view platform_family(std::string_view control_board);
// The control-board text when it starts with "AML" or names a known board
// family, else "am1-s9".
[[nodiscard]] std::string board_version(std::string_view control_board);
// 0x1387 ... 0x1370 for the six-character family names, ignoring case and
// surrounding white space.
[[nodiscard]] std::optional<std::uint16_t> chip_id(std::string_view chip_type);

}  // namespace brovand_api::rest::core_words

#pragma once
// Which voltage controllers a PIC heartbeat keeps alive besides the one it
// is started for.

#include <cstdint>
#include <vector>

namespace brovand_api_types {

// The effective chain PIC alone when it is known and is not the selected
// PIC; otherwise nothing.
[[nodiscard]] std::vector<std::uint8_t> extra_heartbeat_addrs(std::uint8_t selected_pic_addr, bool effective_known,
                                                              std::uint8_t effective_chain_pic_addr);

}  // namespace brovand_api_types

/*
 * Adds the effective chain address as an extra heartbeat target only when it is known and differs
 * from the selected one.
 */
#include <brovand_api_types/pic_heartbeat.hpp>

namespace brovand_api_types {

std::vector<std::uint8_t> extra_heartbeat_addrs(std::uint8_t selected_pic_addr, bool effective_known,
                                                std::uint8_t effective_chain_pic_addr) {
    if (!effective_known || effective_chain_pic_addr == selected_pic_addr) return {};
    return {effective_chain_pic_addr};
}

}  // namespace brovand_api_types

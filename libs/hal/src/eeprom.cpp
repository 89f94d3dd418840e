#include <brovand_hal/eeprom.hpp>

#include <brovand_common/text.hpp>

#include <array>
#include <string_view>
#include <type_traits>

namespace brovand_hal::eeprom {
namespace {

namespace text = brovand_common::text;

constexpr std::array<std::string_view, 20> SKU_NAMES = {
    "Bhb42601", "Bhb42801", "Bhb42611", "Bhb42603", "Bhb42621", "Bhb42641", "Bhb42631",
    "Bhb42632", "Bhb42651", "Bhb42811", "Bhb42821", "Bhb42831", "Bhb42803", "Bhb42701",
    "Bhb42841", "Bhb56902", "BhbS9",    "BhbS11",   "BhbS17",   "BhbT15",
};

std::string debug_preamble(const Preamble& preamble) {
    return text::debug(std::vector<std::uint8_t>(preamble.begin(), preamble.end()));
}

}  // namespace

std::string debug(const HashboardSku& sku) {
    const auto name = SKU_NAMES[static_cast<std::size_t>(sku.kind())];
    if (const auto chain_index = sku.chain_index()) {
        return text::debug_struct(name).field("chain_index", text::debug(*chain_index)).finish();
    }
    return std::string(name);
}

std::string debug(const EepromClassification& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Classified>) {
                return text::debug_struct("Classified")
                    .field("chain_id", text::debug(o.chain_id))
                    .field("preamble", debug_preamble(o.preamble))
                    .field("sku", debug(o.sku))
                    .finish();
            } else if constexpr (std::is_same_v<T, MalformedPreamble>) {
                return text::debug_struct("MalformedPreamble")
                    .field("chain_id", text::debug(o.chain_id))
                    .field("preamble", debug_preamble(o.preamble))
                    .finish();
            } else if constexpr (std::is_same_v<T, Unpopulated>) {
                return text::debug_struct("Unpopulated").field("chain_id", text::debug(o.chain_id)).finish();
            } else if constexpr (std::is_same_v<T, Timeout>) {
                return text::debug_struct("Timeout").field("chain_id", text::debug(o.chain_id)).finish();
            } else {
                return text::debug_struct("ReadError").field("chain_id", text::debug(o.chain_id)).finish();
            }
        },
        outcome);
}

std::string debug(const SkuBinding& binding) {
    return text::debug_struct("SkuBinding")
        .field("chain_id", text::debug(binding.chain_id))
        .field("sku", debug(binding.sku))
        .finish();
}

std::string debug(FpgaChainLayout layout) {
    return layout == FpgaChainLayout::Am1S9 ? "Am1S9" : "Am2Uio16";
}

}  // namespace brovand_hal::eeprom

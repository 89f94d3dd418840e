#include <brovand_asic/pic_type.hpp>

namespace brovand_asic {

std::string_view to_string(PicType type) {
    switch (type) {
        case PicType::Pic16F1704: return "pic16f1704";
        case PicType::DsPic33EP: return "dspic33ep";
        case PicType::NoPic: return "nopic";
    }
    return "nopic";
}

std::string_view debug_name(PicType type) {
    switch (type) {
        case PicType::Pic16F1704: return "Pic16F1704";
        case PicType::DsPic33EP: return "DsPic33EP";
        case PicType::NoPic: return "NoPic";
    }
    return "NoPic";
}

}  // namespace brovand_asic

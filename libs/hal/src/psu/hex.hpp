#pragma once
// Byte renderings of the supply drivers' log fields and error texts.

#include <brovand_common/lossy_utf8.hpp>

namespace brovand_hal::psu {

using brovand_common::text::lossy_utf8;

}  // namespace brovand_hal::psu

#pragma once
// The daemon's status records use the shared Unix-epoch conversions.

#include <brovand_common/unix_time.hpp>

namespace brovand {

using brovand_common::clock::unix_ms;
using brovand_common::clock::unix_seconds;

}  // namespace brovand

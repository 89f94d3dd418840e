#pragma once
// The API's word comparisons (chip types, confidence words, pool status
// words) fold case as the rest of the system does.

#include <brovand_common/ascii_case.hpp>

namespace brovand_api {

namespace ascii_case = brovand_common::ascii_case;

}  // namespace brovand_api

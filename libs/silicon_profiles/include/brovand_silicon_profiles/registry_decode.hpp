#pragma once
// The readers of the bundle records, for request bodies that carry a bundle
// or a model key (the JSON body reader finds them by the record's type).

#include <brovand_common/decode.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <type_traits>

namespace brovand_silicon_profiles::registry {

[[nodiscard]] const brovand_common::decode::PlainEnumSpec<MinerModel>& decode_spec(std::type_identity<MinerModel>);
[[nodiscard]] const brovand_common::decode::RecordSpec<ProfileBundle>& decode_spec(std::type_identity<ProfileBundle>);

}  // namespace brovand_silicon_profiles::registry

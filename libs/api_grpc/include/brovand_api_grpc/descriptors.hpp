#pragma once
// The two encoded descriptor sets the server embeds, each a
// FileDescriptorSet of one file exactly as protoc wrote it, comments
// (source info) and JSON names included: brova_v1.proto and the reflection
// protocol's reflection_v1.proto.

#include <string_view>

namespace brovand_api_grpc::descriptors {

[[nodiscard]] std::string_view brova_v1_set();
[[nodiscard]] std::string_view reflection_v1_set();

}  // namespace brovand_api_grpc::descriptors

# Writes OUT, a C++ source holding the descriptor sets BROVA and REFLECTION
# as byte arrays. Run by the build after protoc.
function(_brovand_bytes file var)
  file(READ ${file} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
  set(${var} "${_bytes}" PARENT_SCOPE)
endfunction()
_brovand_bytes(${BROVA} _brova)
_brovand_bytes(${REFLECTION} _reflection)
file(WRITE ${OUT}.tmp "// Generated from the protocol files by protoc; do not edit.
#include <brovand_api_grpc/descriptors.hpp>

namespace brovand_api_grpc::descriptors {

namespace {
constexpr unsigned char BROVA_V1[] = {
${_brova}};
constexpr unsigned char REFLECTION_V1[] = {
${_reflection}};
}  // namespace

std::string_view brova_v1_set() { return {reinterpret_cast<const char*>(BROVA_V1), sizeof BROVA_V1}; }
std::string_view reflection_v1_set() { return {reinterpret_cast<const char*>(REFLECTION_V1), sizeof REFLECTION_V1}; }

}  // namespace brovand_api_grpc::descriptors
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

/*
 * Reads a node as an ordinary string, then moves the text into a SecretString; a failed read
 * passes its error on unchanged.
 */
#include <brovand_common/secret.hpp>

namespace brovand_common {

decode::ReadResult<SecretString> decode_value(std::type_identity<SecretString>, const decode::Context& ctx,
                                              const decode::Node& node) {
    decode::ReadResult<std::string> text = decode::read<std::string>(ctx, node);
    if (!text) return std::unexpected(std::move(text.error()));
    return SecretString(std::move(*text));
}

}  // namespace brovand_common

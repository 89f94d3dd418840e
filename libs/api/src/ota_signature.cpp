#include <brovand_api/ota_signature.hpp>

namespace brovand_api::ota_signature {

std::expected<VerificationReport, std::string> verify_bundle(const brovand_common::fs::Root& /*root*/,
                                                             std::string_view /*bundle_path*/,
                                                             std::optional<std::string_view> /*pinned_key_file*/) {
    // The verifier comes with the update routes; until then no bundle passes.
    return std::unexpected(std::string("OTA bundle verification is not built yet"));
}

}  // namespace brovand_api::ota_signature

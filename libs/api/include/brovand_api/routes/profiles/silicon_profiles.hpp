#pragma once
// The silicon-profile routes: list, read, reload, delete, import and select
// the active bundle. Bundles are named by their profile id, the model, hash
// board, chip and source class keys joined by "__"; imports write only into
// the "operator" subdirectory of the profile directory and deletion removes
// only files from there.

#include <brovand_api/http/readers.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::routes::profiles {

struct ProfileIdParts {
    std::string hashboard;
    brovand_silicon_profiles::registry::MinerModel miner_model{};
    brovand_silicon_profiles::registry::ProfileChip chip{};
    brovand_silicon_profiles::registry::SourceClass source_class{};
    friend bool operator==(const ProfileIdParts&, const ProfileIdParts&) = default;
};

// Exactly four "__"-separated pieces; the first, third and fourth read as
// JSON string contents must be a model, chip and source class key (exact
// case); the second is the hash board, unchanged (may be empty).
[[nodiscard]] std::optional<ProfileIdParts> parse_profile_id(std::string_view id);

// BROVAND_PROFILE_DIR, else "/etc/brovand/profiles.d"; read on every call.
[[nodiscard]] std::string profile_dir();

// {"error": message} with `status`.
[[nodiscard]] http::Response error_response(std::uint16_t status, std::string_view message);

// The charset a part's content type names ("UTF-8" when none) converted to
// UTF-8 text, or the reason it could not be.
[[nodiscard]] std::expected<std::string, std::string> decode_part_text(const http::FormPart& part);

[[nodiscard]] brovand_common::runtime::Task<http::Response> list_silicon_profiles(http::Request request,
                                                                                   std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_silicon_profile(http::Request request,
                                                                                 std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> reload_silicon_profiles(http::Request request,
                                                                                     std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> delete_silicon_profile(http::Request request,
                                                                                    std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> import_silicon_profile_json(
    http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> import_silicon_profile_multipart(
    http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> set_active_silicon_profile(
    http::Request request, std::shared_ptr<AppState> state);

// The seven bindings above.
[[nodiscard]] http::RouteList profile_routes();

}  // namespace brovand_api::routes::profiles

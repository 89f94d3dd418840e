#pragma once
// File helpers shared by the store and the onboarding record.

#include <brovand_api/fs_util.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace brovand_api::auth::detail {

// Creates `path` with its missing parents (0777 less the umask); an existing
// directory is fine.
[[nodiscard]] inline fs_util::IoStatus create_dir_all(const brovand_common::fs::Root& root, std::string_view path) {
    std::error_code ec;
    std::filesystem::create_directories(root.resolve(path), ec);
    if (ec) return std::unexpected(fs_util::IoError{ec.value(), brovand_common::os_error_text(ec.value())});
    return {};
}

}  // namespace brovand_api::auth::detail

#include <brovand_silicon_profiles/registry.hpp>

namespace brovand_silicon_profiles::registry {

brovand_common::Result<LoadReport> ProfileRegistry::load(const brovand_common::fs::Root& root, std::string_view dir) {
    auto meta = brovand_common::fs::metadata(root, dir);
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (meta->type != brovand_common::fs::FileType::Directory) {
        return brovand_common::fail("profile path " + std::string(dir) + " is not a directory");
    }
    return LoadReport{};
}

ProfileRegistry& global() {
    static ProfileRegistry registry;
    return registry;
}

}  // namespace brovand_silicon_profiles::registry

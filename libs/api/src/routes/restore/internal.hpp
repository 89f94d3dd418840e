#pragma once
// Pieces the restore units share among themselves.

#include <brovand_api/routes/restore/restore_to_stock.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::restore_to_stock {

inline constexpr std::string_view TARGET = "brovand_api::routes::restore_to_stock";

[[nodiscard]] nlohmann::ordered_json finding_value(const IocFinding& finding);

// Depth first below `root`, the most recently found directory next, links
// never followed: `visit` sees every entry with the directory it is in and
// answers false to stop the walk. A directory that cannot be listed is
// passed over; an error while listing ends that directory. Blocking.
void walk_tree(const std::filesystem::path& root,
               const std::function<bool(const std::filesystem::path& dir, const std::filesystem::directory_entry& entry)>&
                   visit);

}  // namespace brovand_api::routes::restore_to_stock

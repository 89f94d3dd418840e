#pragma once
// The REST route table: every path-and-method binding of the management API,
// the subsystem that owns its handler, the route list (family) that binds it
// and the alias group it shares a handler with.

#include <brovand_api/http/types.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace brovand_api::rest {

// Alias groups: bindings of one group are served by one handler and cannot
// tell which path was used.
enum class AliasGroup : std::uint8_t {
    None,
    AutotunerStatus,        // GET /api/autotuner/status, /api/autotuner/state
    CompatibilityManifest,  // GET /api/compatibility/manifest, /api/system/api-compatibility/manifest
    Restart,                // POST /api/system/restart, /api/action/restart
    PoolTest,               // POST /api/pools/test, /api/setup/test-pool
    NightMode,              // POST /api/home/night-mode, /api/setup/quiet-hours
    ReCatalogIndex,         // GET /api/re/catalog, /api/re/catalog/index
    UpgradeStatus,          // GET the four upgrade-status paths
    Upgrade,                // POST /api/system/upgrade, /api/v1/system/upgrade, /api/v1/firmware/update
};

struct RouteEntry {
    http::Method method = http::Method::Get;
    std::string_view path;
    // The subsystem whose handler serves the binding (18, 27 to 36, 38).
    std::uint8_t owner = 0;
    // The route family that binds it: its folder under routes/ and its list
    // (`routes::<family>_routes()`).
    std::string_view family;
    AliasGroup alias = AliasGroup::None;
};

// The bindings grouped by owning subsystem, each group by method.
[[nodiscard]] std::span<const RouteEntry> route_table();

// The route families in the order they are merged: as their first rows
// stand in the table.
[[nodiscard]] std::span<const std::string_view> route_families();

}  // namespace brovand_api::rest

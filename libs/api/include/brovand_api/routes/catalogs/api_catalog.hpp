#pragma once
// The API's description of itself for dashboards and fleet tools: a constant
// catalog of the management surfaces, their routes and commands, compiled
// into the daemon. Serving it reads no runtime state and calls none of the
// listed endpoints; it says which routes exist, not whether they are healthy.

#include <brovand_api/http/types.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_api::rest {

struct CatalogRoute {
    std::string_view method;
    std::string_view path;
    std::string_view support;
    std::span<const std::string_view> compatibility;
    std::string_view provenance;
    std::span<const std::string_view> unsupported_fields;
    std::span<const std::string_view> limitations;
    bool mutates = false;
};

struct CatalogCommand {
    std::string_view name;
    std::string_view support;
    std::string_view provenance;
    std::span<const std::string_view> limitations;
    bool mutates = false;
};

struct CatalogSurface {
    std::string_view id;
    std::string_view label;
    std::string_view protocol;
    std::optional<std::uint16_t> default_port;
    std::optional<std::string_view> default_bind;
    std::span<const std::string_view> compatibility;
    std::span<const CatalogRoute> routes;
    std::span<const CatalogCommand> commands;
    std::span<const std::string_view> limitations;
};

// The five surfaces in table order; rows keep their table order.
[[nodiscard]] std::span<const CatalogSurface> api_catalog();

// The route index document (GET /api/index): every object's keys in
// ascending byte order.
[[nodiscard]] nlohmann::json api_index();

// The compatibility manifest, written compactly in field order. Two calls
// give identical bytes.
[[nodiscard]] std::string compatibility_manifest_json();

// GET /api/index, both manifest paths, GET /api/competitive/readiness and
// GET /api/v1/capabilities.
[[nodiscard]] http::RouteList catalog_routes();

}  // namespace brovand_api::rest

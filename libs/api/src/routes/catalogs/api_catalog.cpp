#include <brovand_api/routes/catalogs/api_catalog.hpp>

#include <brovand_api/identity.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/catalogs/readiness.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

namespace brovand_api::rest {
namespace {

namespace json = brovand_common::json;
using brovand_common::runtime::Task;

constexpr std::string_view READINESS_PATH = "/api/competitive/readiness";

void write_texts(json::Writer& w, std::string_view key, std::span<const std::string_view> texts) {
    w.key(key).begin_array();
    for (std::string_view t : texts) w.value(t);
    w.end_array();
}

http::Response index_handler(http::Request, std::shared_ptr<AppState>) {
    return http::Response::json(200, json::to_string(api_index()));
}

http::Response manifest_handler(http::Request, std::shared_ptr<AppState>) {
    return http::Response::json(200, compatibility_manifest_json());
}

http::Response readiness_handler(http::Request, std::shared_ptr<AppState> state) {
    const auto mode = state->operating_mode ? state->operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    if (auto refused = mode_middleware::check_mode_allowed(READINESS_PATH, mode)) return std::move(*refused);
    const auto since_epoch = state->clock->wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const std::uint64_t fetched_at_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return http::Response::json(200, json::to_string(competitive_readiness_document(state->root, fetched_at_ms)));
}

http::Response capabilities_handler(http::Request, std::shared_ptr<AppState> state) {
    // The identity is derived from copies taken one lock at a time; the
    // document is written with no lock held.
    return http::Response::json(200, to_json(resolve_hardware_identity(*state)));
}

}  // namespace

nlohmann::json api_index() {
    nlohmann::json surfaces = nlohmann::json::array();
    nlohmann::json routes = nlohmann::json::array();
    nlohmann::json commands = nlohmann::json::array();
    for (const CatalogSurface& s : api_catalog()) {
        surfaces.push_back({
            {"command_count", s.commands.size()},
            {"default_bind", s.default_bind ? nlohmann::json(*s.default_bind) : nlohmann::json(nullptr)},
            {"default_port", s.default_port ? nlohmann::json(*s.default_port) : nlohmann::json(nullptr)},
            {"id", s.id},
            {"label", s.label},
            {"protocol", s.protocol},
            {"route_count", s.routes.size()},
        });
        for (const CatalogRoute& r : s.routes) {
            routes.push_back({{"method", r.method},
                              {"mutates", r.mutates},
                              {"path", r.path},
                              {"support", r.support},
                              {"surface", s.id}});
        }
        for (const CatalogCommand& c : s.commands) {
            commands.push_back({{"mutates", c.mutates}, {"name", c.name}, {"support", c.support}, {"surface", s.id}});
        }
    }
    nlohmann::json index = nlohmann::json::object();
    index["aliases"] = {
        {"autotune_status", "/api/autotuner/status"}, {"fans", "/api/status"},
        {"pools.failover", "/api/pools/failover_policy"}, {"thermal", "/api/thermal/supervisor"},
        {"tuning_profiles", "/api/profiles"},
    };
    index["api_contract_version"] = "brovaos.api.v1";
    index["command_count"] = commands.size();
    index["commands"] = std::move(commands);
    index["generated_from"] = "/api/system/api-compatibility/manifest";
    index["limitations"] = {
        "Catalog is declared by firmware source; listed routes are not called or probed.",
        "Aliases map common fleet-tool field names onto canonical BROVA routes; they are documentation, not "
        "separate endpoints.",
    };
    index["read_only"] = true;
    index["route_count"] = routes.size();
    index["routes"] = std::move(routes);
    index["schema"] = "brovaos.api.index.v1";
    index["status"] = "ok";
    index["surface_count"] = api_catalog().size();
    index["surfaces"] = std::move(surfaces);
    return index;
}

std::string compatibility_manifest_json() {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    w.member("status", "ok");
    w.member("schema_version", 1);
    w.member("read_only", true);
    w.member("content_collected", false);
    w.member("probe_performed", false);
    w.member("handlers_executed", false);
    w.key("surfaces").begin_array();
    for (const CatalogSurface& s : api_catalog()) {
        w.begin_object();
        w.member("id", s.id);
        w.member("label", s.label);
        w.member("protocol", s.protocol);
        w.member("default_port", s.default_port);
        w.member("default_bind", s.default_bind);
        write_texts(w, "compatibility", s.compatibility);
        w.key("routes").begin_array();
        for (const CatalogRoute& r : s.routes) {
            w.begin_object();
            w.member("method", r.method);
            w.member("path", r.path);
            w.member("support", r.support);
            w.member("mutates", r.mutates);
            write_texts(w, "compatibility", r.compatibility);
            w.member("provenance", r.provenance);
            write_texts(w, "unsupported_fields", r.unsupported_fields);
            write_texts(w, "limitations", r.limitations);
            w.end_object();
        }
        w.end_array();
        w.key("commands").begin_array();
        for (const CatalogCommand& c : s.commands) {
            w.begin_object();
            w.member("name", c.name);
            w.member("support", c.support);
            w.member("mutates", c.mutates);
            w.member("provenance", c.provenance);
            write_texts(w, "limitations", c.limitations);
            w.end_object();
        }
        w.end_array();
        write_texts(w, "limitations", s.limitations);
        w.end_object();
    }
    w.end_array();
    w.key("omissions").begin_array();
    w.begin_object();
    w.key("path").null();
    w.member("surface", "full VNish OpenAPI /api/v1");
    w.member("reason",
             "Only mounted firmware/update aliases are declared; a full VNish-style /api/v1 surface is not "
             "implemented.");
    w.end_object();
    w.begin_object();
    w.key("path").null();
    w.member("surface", "Bitmain proprietary UI/API clone");
    w.member("reason",
             "BROVA_OS exposes compatibility contracts where implemented, not proprietary Bitmain firmware internals.");
    w.end_object();
    w.end_array();
    static constexpr std::string_view LIMITATIONS[] = {
        "This manifest is declared by firmware source code.",
        "It does not call, probe, test, upload, write, reboot, or open the listed endpoints.",
        "Support values describe mounted or recognized compatibility surfaces, not live endpoint health.",
        "Side-effecting routes are identified so tools can avoid unsafe automatic calls.",
    };
    write_texts(w, "limitations", LIMITATIONS);
    w.end_object();
    return out;
}

http::RouteList catalog_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/index", .handler = http::at_once(index_handler)},
        http::Binding{.method = Method::Get, .path = "/api/system/api-compatibility/manifest",
                      .handler = http::at_once(manifest_handler)},
        http::Binding{.method = Method::Get, .path = "/api/compatibility/manifest",
                      .handler = http::at_once(manifest_handler)},
        http::Binding{.method = Method::Get, .path = std::string(READINESS_PATH),
                      .handler = http::at_once(readiness_handler)},
        http::Binding{.method = Method::Get, .path = "/api/v1/capabilities",
                      .handler = http::at_once(capabilities_handler)},
    };
}

}  // namespace brovand_api::rest

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/catalogs/api_catalog.hpp>
#include <brovand_api/routes/config/io.hpp>
#include <brovand_api/routes/fleet/fleet.hpp>
#include <brovand_api/routes/posture/network_block.hpp>
#include <brovand_api/routes/posture/posture.hpp>
#include <brovand_api/routes/actions/actions.hpp>
#include <brovand_api/routes/catalogs/descriptors.hpp>
#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/routes/energy/energy_routes.hpp>
#include <brovand_api/routes/diagnostics/handoff.hpp>
#include <brovand_api/routes/led/led.hpp>
#include <brovand_api/routes/reports/tuner_routes.hpp>
#include <brovand_api/routes/pools/pool_test.hpp>
#include <brovand_api/routes/setup/routes.hpp>
#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/routes/upgrade/upgrade.hpp>
#include <brovand_api/routes/home/home.hpp>
#include <brovand_api/routes/status/supervisor.hpp>
#include <brovand_api/routes/autotuner/targets.hpp>
#include <brovand_api/routes/profiles/silicon_profiles.hpp>
#include <brovand_api/routes/catalogs/re_catalog.hpp>
#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/routes/autotuner/autotuner_quota.hpp>
#include <brovand_api/routes/system/boot_phase.hpp>
#include <brovand_api/routes/chips/chip_health.hpp>
#include <brovand_api/routes/config/donation_info.hpp>
#include <brovand_api/routes/protocol/jd.hpp>
#include <brovand_api/routes/metrics/perf.hpp>
#include <brovand_api/routes/chips/pvt_table.hpp>
#include <brovand_api/routes/metrics/rolling_metrics.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>
#include <brovand_api/routes/protocol/sv2.hpp>
#include <brovand_api/routes/profiles/vf_profile.hpp>
#include <brovand_api/router/normalize.hpp>
#include <brovand_api/routes/pipeline/pipeline.hpp>
#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_api/router/route_table.hpp>
#include <brovand_api/routes/config/shared_config.hpp>
#include <brovand_api/router/router.hpp>

#include <brovand_api/routes/autotuner/silicon_report_route.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/mqtt/settings.hpp>

#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace brovand_api::rest {

namespace {

using http::Method;

constexpr std::size_t METHOD_SLOTS = static_cast<std::size_t>(Method::Other) + 1;
constexpr std::int16_t NONE = -1;

// Methods as the "allow" value lists them; HEAD rides on GET.
constexpr std::array<Method, 5> ALLOW_ORDER{Method::Get, Method::Head, Method::Post, Method::Put, Method::Delete};

std::size_t slot_of(Method m) { return static_cast<std::size_t>(m); }

// One path's method table.
struct PathEntry {
    std::string path;
    // For a parameter path: the pattern up to and including the last '/',
    // and the parameter's name (the segment after ':').
    std::string prefix;
    std::string param_name;
    std::array<std::int16_t, METHOD_SLOTS> by_method{};
    std::string allow;

    PathEntry() { by_method.fill(NONE); }
};

bool is_param_pattern(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash != std::string_view::npos && slash + 1 < path.size() && path[slash + 1] == ':';
}

std::string allow_value(const PathEntry& entry) {
    std::string allow;
    for (Method m : ALLOW_ORDER) {
        const bool bound = entry.by_method[slot_of(m)] != NONE ||
                           (m == Method::Head && entry.by_method[slot_of(Method::Get)] != NONE);
        if (!bound) continue;
        if (!allow.empty()) allow += ',';
        allow += http::method_name(m);
    }
    return allow;
}

}  // namespace

struct Router::Impl {
    std::vector<http::Binding> bindings;
    // Literal paths in byte order, for a binary search.
    std::vector<PathEntry> literals;
    std::vector<PathEntry> params;
};

Router::Router() : m_impl(std::make_unique<Impl>()) {}
Router::Router(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

const std::vector<http::Binding>& Router::bindings() const { return m_impl->bindings; }

Router::Route Router::find(Method method, std::string_view path) const noexcept {
    const PathEntry* entry = nullptr;
    Route route;
    const auto& literals = m_impl->literals;
    const auto it = std::lower_bound(literals.begin(), literals.end(), path,
                                     [](const PathEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    if (it != literals.end() && it->path == path) {
        entry = &*it;
    } else {
        for (const PathEntry& p : m_impl->params) {
            if (!path.starts_with(p.prefix)) continue;
            const std::string_view rest = path.substr(p.prefix.size());
            if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
            entry = &p;
            route.param_name = p.param_name;
            route.raw_param = rest;
            break;
        }
    }
    if (entry == nullptr) return Route{};
    std::int16_t index = entry->by_method[slot_of(method)];
    if (index == NONE && method == Method::Head) index = entry->by_method[slot_of(Method::Get)];
    if (index == NONE) return Route{.outcome = Outcome::MethodNotAllowed, .allow = entry->allow};
    route.outcome = Outcome::Matched;
    route.binding = &m_impl->bindings[static_cast<std::size_t>(index)];
    return route;
}

Router::Match Router::match(Method method, std::string_view path) const {
    const Route route = find(method, path);
    Match m{.outcome = route.outcome, .binding = route.binding};
    if (route.outcome == Outcome::MethodNotAllowed) m.allow = std::string(route.allow);
    if (route.outcome == Outcome::Matched && !route.param_name.empty()) {
        if (auto decoded = http::decode_path_segment(route.raw_param)) {
            m.params.emplace_back(std::string(route.param_name), std::move(*decoded));
        }
    }
    return m;
}

brovand_common::runtime::Task<http::Response> Router::dispatch(Match match, http::Request request,
                                                               std::shared_ptr<AppState> state) const {
    if (match.outcome == Outcome::NotFound) co_return normalize_error_body(http::Response::empty(404));
    if (match.outcome == Outcome::MethodNotAllowed) {
        http::Response r = http::Response::empty(405);
        r.headers.set("allow", std::move(match.allow));
        co_return normalize_error_body(std::move(r));
    }
    const http::Binding& binding = *match.binding;
    const bool head = request.method == Method::Head;
    http::Response response;
    // The parameter is taken from the raw path here, whatever the caller
    // copied, so a segment that does not decode never reaches a handler.
    bool param_ok = true;
    if (is_param_pattern(binding.path)) {
        const std::size_t slash = binding.path.rfind('/');
        const std::string_view name = std::string_view(binding.path).substr(slash + 2);
        const std::string_view raw = std::string_view(request.path).substr(std::min(slash + 1, request.path.size()));
        request.path_params.clear();
        if (auto decoded = http::decode_path_segment(raw)) {
            request.path_params.emplace_back(std::string(name), std::move(*decoded));
        } else {
            param_ok = false;
            response = http::path_param_refusal(name);
        }
    }
    if (param_ok) {
        if (!binding.handler) {
            response = not_built(binding.method, binding.path);
        } else {
            brovand_common::runtime::Task<http::Response> call = binding.handler(std::move(request), std::move(state));
            response = co_await std::move(call);
        }
    }
    response = normalize_error_body(std::move(response));
    if (head) {
        http::collect_body(response);
        // The answer to HEAD announces the length the GET answer would have.
        if (!response.headers.contains("content-length")) {
            response.headers.set("content-length", std::to_string(response.body.size()));
        }
        response.body.clear();
    }
    co_return response;
}

std::expected<Router, std::string> build_router_from(std::vector<FamilyRoutes> families) {
    const std::span<const RouteEntry> table = route_table();
    auto impl = std::make_unique<Router::Impl>();
    impl->bindings.reserve(table.size());
    std::vector<bool> bound(table.size(), false);

    auto row_of = [&table](Method method, std::string_view path) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].method == method && table[i].path == path) return i;
        }
        return std::nullopt;
    };
    auto label = [](Method method, std::string_view path) { return fmt::format("{} {}", http::method_name(method), path); };

    // Bindings in table order: the main table, then each family's rows.
    std::vector<std::size_t> order;
    order.reserve(table.size());
    for (std::string_view family : route_families()) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].family == family) order.push_back(i);
        }
    }
    BROVAND_ASSERT(order.size() == table.size());
    std::vector<std::size_t> position(table.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const RouteEntry& e = table[order[k]];
        position[order[k]] = k;
        impl->bindings.push_back(http::Binding{.method = e.method, .path = std::string(e.path), .handler = {}});
    }

    for (FamilyRoutes& family : families) {
        for (http::Binding& b : family.routes) {
            const std::optional<std::size_t> row = row_of(b.method, b.path);
            if (!row) return std::unexpected(label(b.method, b.path) + " is not in the route table");
            if (table[*row].family != family.family) {
                return std::unexpected(fmt::format("{} belongs to the {} routes, not {}", label(b.method, b.path),
                                                   table[*row].family, family.family));
            }
            if (bound[*row]) return std::unexpected(label(b.method, b.path) + " is bound twice");
            bound[*row] = true;
            http::Binding& slot = impl->bindings[position[*row]];
            slot.handler = std::move(b.handler);
            slot.body = b.body;
        }
    }

    for (std::size_t i = 0; i < impl->bindings.size(); ++i) {
        const http::Binding& b = impl->bindings[i];
        std::vector<PathEntry>& list = is_param_pattern(b.path) ? impl->params : impl->literals;
        auto it = std::find_if(list.begin(), list.end(), [&b](const PathEntry& e) { return e.path == b.path; });
        if (it == list.end()) {
            PathEntry entry;
            entry.path = b.path;
            if (&list == &impl->params) {
                const std::size_t slash = b.path.rfind('/');
                entry.prefix = b.path.substr(0, slash + 1);
                entry.param_name = b.path.substr(slash + 2);
            }
            list.push_back(std::move(entry));
            it = std::prev(list.end());
        }
        if (it->by_method[slot_of(b.method)] != NONE) return std::unexpected(label(b.method, b.path) + " is bound twice");
        it->by_method[slot_of(b.method)] = static_cast<std::int16_t>(i);
    }
    for (auto* list : {&impl->literals, &impl->params}) {
        for (PathEntry& e : *list) e.allow = allow_value(e);
    }
    std::sort(impl->literals.begin(), impl->literals.end(),
              [](const PathEntry& a, const PathEntry& b) { return a.path < b.path; });
    return Router(std::move(impl));
}

Router build_router() {
    std::vector<FamilyRoutes> families;
    families.push_back({"rest", silicon_report_routes()});
    families.push_back({"rest", late::session_and_setup_routes()});
    families.push_back({"rest", catalog_routes()});
    families.push_back({"rest", late::system_view_routes()});
    families.push_back({"rest", config_store_routes()});
    families.push_back({"rest", mining_pipeline_routes()});
    families.push_back({"rest", pool_routes()});
    families.push_back({"rest", config_io_routes()});
    families.push_back({"rest", fleet_routes()});
    families.push_back({"rest", late::network_block_routes()});
    families.push_back({"rest", posture_routes()});
    families.push_back({"rest", late::actions_routes()});
    families.push_back({"rest", late::diagnostics_routes()});
    families.push_back({"rest", late::pool_test_routes()});
    families.push_back({"rest", status_routes()});
    families.push_back({"rest", late::supervisor_routes()});
    families.push_back({"rest", late::diagnostics_report_routes()});
    families.push_back({"rest", late::upgrade_routes()});
    families.push_back({"rest", late::autotuner_target_routes()});
    families.push_back({"profiles", routes::profiles::profile_routes()});
    families.push_back({"rest", mqtt::mqtt_test_routes()});
    families.push_back({"rest", late::led_routes()});
    families.push_back({"rest", late::tuner_report_routes()});
    families.push_back({"re_catalog", routes::re_catalog::re_catalog_routes()});
    families.push_back({"rest", late::descriptor_routes()});
    families.push_back({"rest", late::energy_routes()});
    families.push_back({"rest", late::debug_home_history_routes()});
    families.push_back({"restore_to_stock", routes::restore_to_stock::restore_to_stock_routes()});
    families.push_back({"audit_log", routes::audit_log::audit_log_routes()});
    families.push_back({"autotuner_quota", routes::autotuner_quota::autotuner_quota_routes()});
    families.push_back({"boot_phase", routes::boot_phase::boot_phase_routes()});
    families.push_back({"chip_health", routes::chip_health::chip_health_routes()});
    families.push_back({"donation", routes::donation::donation_routes()});
    families.push_back({"jd", routes::jd::jd_routes()});
    families.push_back({"perf", routes::perf::perf_routes()});
    families.push_back({"pvt_table", routes::pvt_table::pvt_table_routes()});
    families.push_back({"rolling_metrics", routes::rolling_metrics::rolling_metrics_routes()});
    families.push_back({"stock_parity", routes::stock_parity::stock_parity_routes()});
    families.push_back({"sv2", routes::sv2::sv2_routes()});
    families.push_back({"vf_profile", routes::vf_profile::vf_profile_routes()});
    std::expected<Router, std::string> router = build_router_from(std::move(families));
    // The lists are fixed at build time: a failure here is a programming
    // error that the table test names.
    BROVAND_ASSERT(router.has_value());
    return std::move(*router);
}

http::Response not_built(Method method, std::string_view path) {
    return http::Response::text(501, fmt::format("{} {} is not built yet", http::method_name(method), path));
}


}  // namespace brovand_api::rest

/*
 * Builds the routing table and answers requests through it. build_router collects each family's
 * handlers, and build_router_from lays them over route_table(), then derives one PathEntry per
 * path, split into sorted literal paths and parameter paths. At run time find picks the path first
 * and the method second, match copies the strings of that result, and dispatch takes the match,
 * runs the handler and normalizes the answer. A PathEntry refers to a handler by its index in
 * Impl::bindings, so that vector must not be reordered once the entries exist.
 */
#include <brovand_api/http/readers.hpp>
#include <brovand_api/router/normalize.hpp>
#include <brovand_api/router/route_table.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/routes/autotuner/family.hpp>
#include <brovand_api/routes/setup/family.hpp>
#include <brovand_api/routes/catalogs/family.hpp>
#include <brovand_api/routes/config/family.hpp>
#include <brovand_api/routes/system/family.hpp>
#include <brovand_api/routes/diagnostics/family.hpp>
#include <brovand_api/routes/fleet/family.hpp>
#include <brovand_api/routes/actions/family.hpp>
#include <brovand_api/routes/pools/family.hpp>
#include <brovand_api/routes/pipeline/family.hpp>
#include <brovand_api/routes/posture/family.hpp>
#include <brovand_api/routes/status/family.hpp>
#include <brovand_api/routes/reports/family.hpp>
#include <brovand_api/routes/chips/family.hpp>
#include <brovand_api/routes/led/family.hpp>
#include <brovand_api/routes/profiles/family.hpp>
#include <brovand_api/routes/debug/family.hpp>
#include <brovand_api/routes/history/family.hpp>
#include <brovand_api/routes/home/family.hpp>
#include <brovand_api/routes/upgrade/family.hpp>
#include <brovand_api/routes/integrations/family.hpp>
#include <brovand_api/routes/energy/family.hpp>
#include <brovand_api/routes/mcp/family.hpp>
#include <brovand_api/routes/metrics/family.hpp>
#include <brovand_api/routes/protocol/family.hpp>
#include <brovand_api/routes/restore/family.hpp>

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

// Other must stay the last enumerator, since its value sizes the per-method array.
constexpr std::size_t METHOD_SLOTS = static_cast<std::size_t>(Method::Other) + 1;
// Marks a method without a binding; 0 cannot serve, being the index of the first binding.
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
    // Index into Impl::bindings for each method. The constructor overwrites the zeros, which would
    // otherwise point each method at binding 0.
    std::array<std::int16_t, METHOD_SLOTS> by_method{};
    std::string allow;

    PathEntry() { by_method.fill(NONE); }
};

// Only the last segment can be a parameter: "/a/:id" is one, while "/a/:id/b" ends in "b" and is
// treated as a literal path.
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
    // Match and Route point into this vector, so it must stay unchanged while either is in use.
    std::vector<http::Binding> bindings;
    // Literal paths in byte order, for a binary search.
    std::vector<PathEntry> literals;
    // Kept in binding order, because find takes the first pattern that fits.
    std::vector<PathEntry> params;
};

Router::Router() : m_impl(std::make_unique<Impl>()) {}
Router::Router(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Router::~Router() = default;
// A move hands over the Impl itself, so pointers to bindings stay valid, but the router moved from
// has none and must not be asked for routes.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

const std::vector<http::Binding>& Router::bindings() const { return m_impl->bindings; }

// The path is settled before the method. A literal wins over a parameter: with "/a/b" and "/a/:id"
// in the table, "/a/b" goes to the literal, and if that lacks the method the answer is
// MethodNotAllowed even when "/a/:id" has it. The views in the result point into this router and
// into the caller's path, so both must outlive it.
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
            // The parameter is exactly one non-empty segment: for "/a/:id" neither "/a/" nor
            // "/a/b/c" fits.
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

// Copies the allow value and the decoded parameter, so only the binding still points into the
// router. A segment that does not decode leaves params empty and the outcome Matched; dispatch
// then turns it into a refusal.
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

// The arguments are taken by value because the coroutine can outlive the caller's own copies. The
// router itself is not kept alive by them: binding points into it until the handler has finished,
// so it must live that long.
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
        // A matched path shares the pattern's prefix, so its last segment starts at the same
        // offset: in "/a/:id" the slash is at 2, and "/a/x" gives "x" from 3. The min keeps substr
        // from throwing when the path is shorter than that.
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
        // A table row that no family has bound still matches, and answers 501.
        if (!binding.handler) {
            response = not_built(binding.method, binding.path);
        } else {
            brovand_common::runtime::Task<http::Response> call = binding.handler(std::move(request), std::move(state));
            response = co_await std::move(call);
        }
    }
    // Goes before the HEAD step, so that the announced length is that of the rewritten body.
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

// Fails with a text naming the route when a family binds one missing from the table, one of
// another family, or one already bound. A table row without a handler is no failure.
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

    // Bindings in family order, each family's rows in table order.
    std::vector<std::size_t> order;
    order.reserve(table.size());
    for (std::string_view family : route_families()) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].family == family) order.push_back(i);
        }
    }
    // A row whose family is not in route_families() would make order too short, and a family
    // listed twice would make it too long.
    BROVAND_ASSERT(order.size() == table.size());
    // From table row to index in bindings, the inverse of order. For rows of families B, A, A with
    // A listed first, order is 1, 2, 0 and position is 2, 0, 1.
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
        // Catches a method and path that stand twice in the table itself; row_of finds only the
        // first of such rows, so the check above cannot see it.
        if (it->by_method[slot_of(b.method)] != NONE) return std::unexpected(label(b.method, b.path) + " is bound twice");
        // The index has to fit in 16 signed bits, which allows values up to 32767.
        it->by_method[slot_of(b.method)] = static_cast<std::int16_t>(i);
    }
    for (auto* list : {&impl->literals, &impl->params}) {
        for (PathEntry& e : *list) e.allow = allow_value(e);
    }
    // The binary search in find depends on this byte order. Entries can change places freely, as
    // they hold indexes into bindings and nothing points at them yet.
    std::sort(impl->literals.begin(), impl->literals.end(),
              [](const PathEntry& a, const PathEntry& b) { return a.path < b.path; });
    return Router(std::move(impl));
}

// Each name must equal the family column of the table rows its list binds. The order here has no
// effect on the bindings, which follow route_families().
Router build_router() {
    std::vector<FamilyRoutes> families;
    families.push_back({"autotuner", routes::autotuner_routes()});
    families.push_back({"setup", routes::setup_routes()});
    families.push_back({"catalogs", routes::catalogs_routes()});
    families.push_back({"config", routes::config_routes()});
    families.push_back({"system", routes::system_routes()});
    families.push_back({"diagnostics", routes::diagnostics_routes()});
    families.push_back({"fleet", routes::fleet_routes()});
    families.push_back({"actions", routes::actions_routes()});
    families.push_back({"pools", routes::pools_routes()});
    families.push_back({"pipeline", routes::pipeline_routes()});
    families.push_back({"posture", routes::posture_routes()});
    families.push_back({"status", routes::status_routes()});
    families.push_back({"reports", routes::reports_routes()});
    families.push_back({"chips", routes::chips_routes()});
    families.push_back({"led", routes::led_routes()});
    families.push_back({"profiles", routes::profiles_routes()});
    families.push_back({"debug", routes::debug_routes()});
    families.push_back({"history", routes::history_routes()});
    families.push_back({"home", routes::home_routes()});
    families.push_back({"upgrade", routes::upgrade_routes()});
    families.push_back({"integrations", routes::integrations_routes()});
    families.push_back({"energy", routes::energy_routes()});
    families.push_back({"mcp", routes::mcp_routes()});
    families.push_back({"metrics", routes::metrics_routes()});
    families.push_back({"protocol", routes::protocol_routes()});
    families.push_back({"restore", routes::restore_routes()});
    std::expected<Router, std::string> router = build_router_from(std::move(families));
    // The lists are fixed at build time: a failure here is a programming
    // error that the table test names.
    BROVAND_ASSERT(router.has_value());
    return std::move(*router);
}

// Stands in for a missing handler; dispatch still normalizes it like other error answers.
http::Response not_built(Method method, std::string_view path) {
    return http::Response::text(501, fmt::format("{} {} is not built yet", http::method_name(method), path));
}


}  // namespace brovand_api::rest

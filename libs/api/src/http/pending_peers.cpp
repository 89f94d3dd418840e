// Stand-ins for the route table and the request guard, compiled only while
// those have not landed beside the server (the build defines
// BROVAND_API_PEERS_PENDING then): every request passes the guard and every
// path answers 404, so the server can be built and run on its own.

#ifdef BROVAND_API_PEERS_PENDING

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/rest/router.hpp>

namespace brovand_api::rest {

struct Router::Impl {
    std::vector<http::Binding> bindings;
};

Router::Router() : m_impl(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router::Match Router::match(http::Method, std::string_view) const { return {}; }

brovand_common::runtime::Task<http::Response> Router::dispatch(Match, http::Request,
                                                               std::shared_ptr<AppState>) const {
    co_return http::Response::empty(404);
}

const std::vector<http::Binding>& Router::bindings() const { return m_impl->bindings; }

Router build_router() { return Router(); }

}  // namespace brovand_api::rest

namespace brovand_api::auth {

brovand_common::runtime::Task<std::optional<http::Response>> auth_middleware(http::Request,
                                                                             std::shared_ptr<AppState>) {
    co_return std::nullopt;
}

}  // namespace brovand_api::auth

#endif

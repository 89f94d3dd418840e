#pragma once
// The REST route table and its matching. Built once before serving, then
// read-only and shared by every connection without a lock.
//
// The server matches on the request head, before any body is read: an unknown
// path or method is answered at once and its body never buffered, and the
// binding's body mode says whether the body is buffered or streamed.

#include <brovand_api/http/types.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::rest {

class Router {
public:
    enum class Outcome : std::uint8_t { Matched, NotFound, MethodNotAllowed };

    // The outcome of a lookup as views into the router: no allocation.
    struct Route {
        Outcome outcome = Outcome::NotFound;
        // Matched only; HEAD resolves to the GET binding.
        const http::Binding* binding = nullptr;
        // Matched on a parameter path only: the name and the raw segment.
        std::string_view param_name{};
        std::string_view raw_param{};
        // MethodNotAllowed only: the "allow" header value.
        std::string_view allow{};
    };

    struct Match {
        Outcome outcome = Outcome::NotFound;
        // Matched only; HEAD resolves to the GET binding.
        const http::Binding* binding = nullptr;
        // Matched only: the %-decoded path parameters. A segment that does
        // not decode is left out; dispatch answers it 400.
        std::vector<std::pair<std::string, std::string>> params{};
        // MethodNotAllowed only: the "allow" header value.
        std::string allow{};
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // `path` is the raw request path, matched exactly and case-sensitively: a
    // literal path wins over the parameter path, then the method is looked up.
    [[nodiscard]] Route find(http::Method method, std::string_view path) const noexcept;
    [[nodiscard]] Match match(http::Method method, std::string_view path) const;

    // Runs a matched request (params and body already in `request`) through
    // its handler and the error-body normaliser; a binding without a handler
    // answers 501 "<METHOD> <path> is not built yet". HEAD answers carry the
    // GET answer's status and headers and no body. Unmatched requests answer
    // 404 / 405 (with "allow") with empty bodies. The router must outlive the
    // returned task.
    [[nodiscard]] brovand_common::runtime::Task<http::Response> dispatch(Match match, http::Request request,
                                                                        std::shared_ptr<AppState> state) const;

    // Every binding in table order (route index, auth matrix, tests).
    [[nodiscard]] const std::vector<http::Binding>& bindings() const;

    struct Impl;
    explicit Router(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

// One route family's list, under the family's name in the table.
struct FamilyRoutes {
    std::string_view family;
    http::RouteList routes;
};

// The route table with the families' handlers bound into it, merged in the
// order given. Fails, naming the binding, on a binding absent from the table
// or listed by another family, and on a binding bound twice.
[[nodiscard]] std::expected<Router, std::string> build_router_from(std::vector<FamilyRoutes> families);

// The complete table: every family's route list merged in order; bindings
// whose family has not landed answer not_built.
[[nodiscard]] Router build_router();

// 501, text/plain "<METHOD> <path> is not built yet": the answer of a binding
// whose handler has not landed.
[[nodiscard]] http::Response not_built(http::Method method, std::string_view path);

}  // namespace brovand_api::rest

#pragma once
// The REST route table and its matching. Built once before serving, then
// read-only and shared by every connection without a lock.
//
// The server matches on the request head, before any body is read: an unknown
// path or method is answered at once and its body never buffered, and the
// binding's body mode says whether the body is buffered or streamed.

#include <brovand_api/http/types.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::rest {

class Router {
public:
    enum class Outcome : std::uint8_t { Matched, NotFound, MethodNotAllowed };

    struct Match {
        Outcome outcome = Outcome::NotFound;
        // Matched only; HEAD resolves to the GET binding.
        const http::Binding* binding = nullptr;
        // Matched only: the %-decoded path parameters.
        std::vector<std::pair<std::string, std::string>> params{};
        // MethodNotAllowed only: the "allow" header value.
        std::string allow{};
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // `path` is the raw request path, matched exactly and case-sensitively.
    [[nodiscard]] Match match(http::Method method, std::string_view path) const;

    // Runs a matched request (params and body already in `request`) through
    // its handler and the error-body normaliser; a binding without a handler
    // answers 501 "<METHOD> <path> is not built yet". HEAD answers carry the
    // GET answer's status and headers and no body. Unmatched requests answer
    // 404 / 405 (with "allow") with empty bodies.
    [[nodiscard]] brovand_common::runtime::Task<http::Response> dispatch(Match match, http::Request request,
                                                                        std::shared_ptr<AppState> state) const;

    // Every binding in table order (route index, auth matrix, tests).
    [[nodiscard]] const std::vector<http::Binding>& bindings() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The complete table: every family's route list merged in order; bindings
// whose family has not landed answer not_built.
[[nodiscard]] Router build_router();

}  // namespace brovand_api::rest

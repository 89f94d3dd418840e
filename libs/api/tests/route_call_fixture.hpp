#pragma once
// A router over a temporary root and a test clock, with one call that runs a
// request through the whole router (readers, gates, handler) and hands back
// the answer with any piece-by-piece body collected.

#include "clocked_state_fixture.hpp"

#include <brovand_api/router/router.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brovand_api::test {

class RouteCallFixture : public ClockedStateFixture {
protected:
    void grant_capabilities() { grant_every_capability(*state); }

    http::Response call(http::Method method, std::string path, std::string body = {},
                        std::string content_type = "application/json") {
        http::Request request;
        request.method = method;
        const std::size_t q = path.find('?');
        if (q != std::string::npos) {
            request.query = path.substr(q + 1);
            path.resize(q);
        }
        request.path = path;
        request.headers = headers;
        if (!body.empty() || method == http::Method::Post || method == http::Method::Put) {
            request.headers.add("content-type", std::move(content_type));
        }
        request.body = std::move(body);
        auto match = router().match(method, request.path);
        http::Response response = run(router().dispatch(std::move(match), request, state));
        http::collect_body(response);
        return response;
    }
    http::Response get(std::string path) { return call(http::Method::Get, std::move(path)); }
    http::Response post(std::string path, std::string body) {
        return call(http::Method::Post, std::move(path), std::move(body));
    }

    static const rest::Router& router() {
        static const rest::Router r = rest::build_router();
        return r;
    }

    // Sent with every call (an Authorization header, say).
    http::Headers headers;
};

}  // namespace brovand_api::test

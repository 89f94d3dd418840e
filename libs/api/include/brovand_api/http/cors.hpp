#pragma once
// Cross-origin rules of the HTTP API: which page origins may read answers,
// and the headers the server adds for them.

#include <brovand_api/http/types.hpp>

#include <string_view>

namespace brovand_api {

// True when a page of `origin` may read this API's answers: loopback pages
// (http or https, any port), hosts under the "local" name, and the page the
// server itself was reached as (Origin authority equal to the Host header).
// `head` is the request the Origin came with.
[[nodiscard]] bool cors_origin_allowed(std::string_view origin, const http::Request& head);

}  // namespace brovand_api

namespace brovand_api::http {

inline constexpr std::string_view CORS_ALLOW_METHODS = "GET,POST,OPTIONS";
inline constexpr std::string_view CORS_ALLOW_HEADERS = "content-type,accept,authorization";
inline constexpr std::string_view CORS_VARY = "origin,access-control-request-method,access-control-request-headers";

// The answer to any OPTIONS request: 200, empty, the allowed methods and
// headers, and the origin when it is accepted.
[[nodiscard]] Response cors_preflight(const Request& head);
// Adds the accepted origin and the Vary header to an answer to `head`.
void cors_decorate(const Request& head, Response& response);

}  // namespace brovand_api::http

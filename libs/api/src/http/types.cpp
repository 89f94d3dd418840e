/*
 * Holds the basic operations on requests and responses: method names, header fields, and the ways
 * to build an answer. A response carries its body either as a string or as a source that yields
 * pieces, and collect_body() turns the second form into the first. Plain handlers that return a
 * response directly are wrapped so they can be used where a coroutine is expected.
 */
#include <brovand_api/http/types.hpp>
#include "ascii_case.hpp"

#include <algorithm>
#include <array>

namespace brovand_api::http {
namespace {

using ascii_case::equals_ignoring_case;

// Read in both directions: a name not listed parses as Other, and a method not listed has an empty
// name.
constexpr std::array<std::pair<Method, std::string_view>, 7> METHOD_NAMES{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Patch, "PATCH"},
}};

}  // namespace

std::string_view method_name(Method m) {
    for (const auto& [method, name] : METHOD_NAMES) {
        if (method == m) return name;
    }
    return {};
}

// Method names are case-sensitive tokens: "get" is not GET.
Method parse_method(std::string_view name) {
    for (const auto& [method, text] : METHOD_NAMES) {
        if (text == name) return method;
    }
    return Method::Other;
}

void Headers::add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }

// Drops all fields of that name, whatever their letter case, before adding the new one last. The
// removal must come first, as the name is moved from afterwards.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(m_fields, [&](const auto& f) { return equals_ignoring_case(f.first, name); });
}

// Returns the first match as a view into the stored field, so changing the headers may leave it
// dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : m_fields) {
        if (equals_ignoring_case(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// Unlike header names, these compare with their letter case.
std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [n, v] : path_params) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

Response Response::empty(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

namespace {

// An answer of `status` whose whole body is `body`, of `content_type`.
Response whole_body(std::uint16_t status, std::string_view content_type, std::string body) {
    Response r = Response::empty(status);
    r.headers.add("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

}  // namespace

Response Response::text(std::uint16_t status, std::string body) {
    return whole_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(std::uint16_t status, std::string body) {
    return whole_body(status, "application/json", std::move(body));
}

Response Response::streamed(std::uint16_t status, std::string content_type, std::shared_ptr<BodySource> source) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body_source = std::move(source);
    return r;
}

// Appends pieces until the source reports no more, then lets go of it, so a second call does
// nothing.
void collect_body(Response& response) {
    if (!response.body_source) return;
    std::string piece;
    while (response.body_source->next(piece)) response.body.append(piece);
    response.body_source.reset();
}

namespace {

// Takes its arguments by value, so the coroutine's frame owns them until the handler runs. The
// lambda in at_once() is no coroutine itself, which means the task does not depend on the lambda's
// captures staying alive.
brovand_common::runtime::Task<Response> answer_at_once(PlainHandler handler, Request request,
                                                       std::shared_ptr<AppState> state) {
    co_return handler(std::move(request), std::move(state));
}

}  // namespace

Handler at_once(PlainHandler handler) {
    return [handler](Request request, std::shared_ptr<AppState> state) {
        return answer_at_once(handler, std::move(request), std::move(state));
    };
}

}  // namespace brovand_api::http

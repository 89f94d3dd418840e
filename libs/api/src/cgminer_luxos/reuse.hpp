#pragma once
// Running a REST handler in process and wrapping its answer as a LuxOS
// reply.

#include <brovand_api/cgminer_luxos/rest_reuse.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/runtime.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace brovand_api::cgminer_luxos::reuse {

// The handler's answer, run on the blocking pool (the handlers do file I/O).
template <class F>
brovand_common::runtime::Task<http::Response> on_blocking_pool(F handler) {
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(handler));
    if (!joined) {
        co_return http::Response::json(500, R"({"message":"the handler did not finish","status":"error"})");
    }
    co_return std::move(*joined);
}

[[nodiscard]] inline nlohmann::json wrap(const AppState& state, std::string_view section,
                                         const http::Response& response, std::uint16_t success_code = LUXOS_SET_CODE) {
    const RestAnswer answer = collect_body_bytes(response);
    return wrap_luxos_envelope(state, section, answer.success, answer.body, success_code);
}

// A body the REST side would answer with, as an HTTP answer.
[[nodiscard]] inline http::Response json_answer(std::uint16_t status, const nlohmann::json& body) {
    return http::Response::json(status, body.dump());
}

}  // namespace brovand_api::cgminer_luxos::reuse

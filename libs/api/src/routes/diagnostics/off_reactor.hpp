#pragma once
// How the diagnostics handlers run: the work of a request (file reads and
// writes, child processes, bus transfers) goes to the blocking pool, the
// answer comes back on the request's executor.

#include <brovand_api/http/readers.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/uuid.hpp>
#include <brovand_hal/error.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest::diag {

// `job` on the blocking pool; a job that panicked is the 500 plain-text
// answer.
[[nodiscard]] brovand_common::runtime::Task<http::Response> off_reactor(std::function<http::Response()> job);

// An answer that needs no work.
[[nodiscard]] brovand_common::runtime::Task<http::Response> ready(http::Response response);

// 200 (or `status`) with the value's keys in byte order.
[[nodiscard]] http::Response json_answer(std::uint16_t status, const nlohmann::json& body);
// {"message": text, "status": "error"}.
[[nodiscard]] http::Response error_answer(std::uint16_t status, std::string_view message);

// The canonical test id of a query, or the refusal (400 for a missing key
// or a text that is no UUID). `given` receives the text as sent.
[[nodiscard]] std::variant<brovand_common::Uuid, http::Response> query_test_id(const http::Query& query,
                                                                              std::string& given);

// Whether the page of report `id` exists in the report store.
[[nodiscard]] bool report_page_exists(const AppState& state, const brovand_common::Uuid& id);

// A single-precision figure as the number it reads as (61.7f is 61.7, not
// its widened double); not finite is null.
[[nodiscard]] nlohmann::json f32_number(float v);
// The same for a figure that may not have been read: null when absent.
[[nodiscard]] nlohmann::json f32_number(const std::optional<float>& v);

// The whole file at the real path `real_path` as UTF-8 text; the errno of the
// failed open or read, or the UTF-8 refusal, otherwise.
[[nodiscard]] std::expected<std::string, brovand_hal::OsError> read_utf8_file(const std::string& real_path);

// The texts as a JSON array, in their order.
[[nodiscard]] nlohmann::json text_list(const std::vector<std::string>& texts);

// Runs one of the board's tools to its end through the state's runner; no
// runner reads as a tool that did not start.
[[nodiscard]] brovand_common::process::RunResult run_tool(const AppState& state, std::string program,
                                                          std::vector<std::string> args);

// The start body of the three report jobs: members other than these two
// are ignored, a number outside 0..255 is refused (422).
struct DiagStartRequest {
    std::optional<std::uint8_t> chain;
    std::optional<std::uint8_t> duration_minutes;
};
[[nodiscard]] const brovand_common::decode::RecordSpec<DiagStartRequest>& decode_spec(
    std::type_identity<DiagStartRequest>);
[[nodiscard]] std::expected<DiagStartRequest, http::Response> read_start_request(const http::Request& request);

// The stored report of `id`: its JSON document (compact) for format=json in
// any letter case, else its page.
[[nodiscard]] http::Response stored_report_answer(const AppState& state, const brovand_common::Uuid& id,
                                                  const http::Query& query);
// GET .../report?test_id=&format=, shared by the three report kinds.
[[nodiscard]] brovand_common::runtime::Task<http::Response> report_route(http::Request request,
                                                                         std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest::diag

// The diagnostics family's route list and the one place its handlers
// suspend: every request's work runs on the blocking pool from here.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_diagnostics/report.hpp>

#include "routes/setup/answers.hpp"
#include "off_reactor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cmath>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace diag {

// The job is taken by value and moved on, so the coroutine frame owns it across the suspension;
// whatever the job captures must be owned too, because the handler that built it has usually
// returned by the time it runs. A failure of the blocking run itself comes back as the error side
// of `answer` and is turned into a response here, so callers see an http::Response either way.
brovand_common::runtime::Task<http::Response> off_reactor(std::function<http::Response()> job) {
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return std::move(*answer);
}

// Wraps an answer that is already known, such as a refused test id, in the same Task type that
// off_reactor returns. That lets a plain function return either one without being a coroutine
// itself.
brovand_common::runtime::Task<http::Response> ready(http::Response response) { co_return response; }

http::Response json_answer(std::uint16_t status, const nlohmann::json& body) {
    return http::Response::json(status, brovand_common::json::to_string(body));
}

// Builds the same two members that parse_test_id writes by hand, so a client meets one error shape
// from both. The numeric code goes into the HTTP status and not into the body.
http::Response error_answer(std::uint16_t status, std::string_view message) {
    nlohmann::json body = nlohmann::json::object();
    body["message"] = message;
    body["status"] = "error";
    return json_answer(status, body);
}

// The variant holds either the parsed id or the refusal to send, so callers test for the Response
// before they take the Uuid. `given` is written once the parameter is present, even if parsing
// then fails, and keeps the client's own spelling for answers that echo it.
std::variant<brovand_common::Uuid, http::Response> query_test_id(const http::Query& query, std::string& given) {
    auto text = query.required_text("test_id");
    if (!text) return std::move(text.error());
    given = *text;
    return parse_test_id(given);
}

// Checks the HTML page alone, not the JSON stored beside it. The path is built from the parsed
// id's hyphenated form, never from the query text. A failed lookup of whatever kind counts as no
// page.
bool report_page_exists(const AppState& state, const brovand_common::Uuid& id) {
    return brovand_common::fs::metadata(
               state.root, brovand_diagnostics::report::default_report_dir().dir + "/" + id.hyphenated() + ".html")
        .has_value();
}

// Widening a float straight to double exposes its rounding: 0.1f becomes 0.10000000149011612.
// Going through the float's display text and parsing that as a double keeps the displayed number
// instead; the plain cast is the fallback if the text does not parse. NaN and infinities become
// null because JSON has no form for them.
nlohmann::json f32_number(float v) {
    if (!std::isfinite(v)) return nullptr;
    const auto wide = brovand_common::text::parse_f64(brovand_common::text::display_f32(v));
    return wide ? nlohmann::json(*wide) : nlohmann::json(static_cast<double>(v));
}

// An absent value and a non-finite one both end up as null, so a reader of the JSON cannot tell
// them apart.
nlohmann::json f32_number(const std::optional<float>& v) { return v ? f32_number(*v) : nlohmann::json(nullptr); }

std::expected<std::string, brovand_hal::OsError> read_utf8_file(const std::string& real_path) {
    const brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real_path.c_str(), O_RDONLY));
    // errno has to be picked up here, before another library call can overwrite it. read_all below
    // hands back its error code directly instead.
    if (!fd.ok()) return std::unexpected(brovand_hal::OsError::from_errno(errno));
    std::string text;
    if (const int err = brovand_common::fs::read_all(fd.get(), text)) {
        return std::unexpected(brovand_hal::OsError::from_errno(err));
    }
    // One malformed sequence rejects the whole text; nothing is repaired or cut, so callers that
    // go on to put the text into JSON can rely on its encoding.
    if (!brovand_common::text::is_valid_utf8(text)) {
        return std::unexpected(brovand_hal::OsError::custom("stream did not contain valid UTF-8"));
    }
    return text;
}

// Starting from an explicit array makes an empty list serialise as [] and not as null.
nlohmann::json text_list(const std::vector<std::string>& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& t : texts) out.push_back(t);
    return out;
}

brovand_common::process::RunResult run_tool(const AppState& state, std::string program,
                                            std::vector<std::string> args) {
    namespace process = brovand_common::process;
    // A state without a runner yields a spawn failure with ENOENT, so callers handle it in the
    // same error branch as a program that could not be started.
    if (!state.runner) {
        return std::unexpected(
            process::CommandError{.kind = process::CommandErrorKind::SpawnFailed, .os_error = ENOENT,
                                  .message = "no command runner"});
    }
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    return state.runner->run(command);
}

}  // namespace diag

// Starts and the one cancel are POST, the reads are GET. Board and chip health have no cancel
// route because their start handlers finish the snapshot before they answer. Paths are matched by
// clients as written, including the mix of hyphens and underscores, and report_url builds links
// that must agree with the report paths here.
http::RouteList diagnostics_report_routes() {
    using http::Method;
    auto get = [](std::string path, http::Handler handler) {
        return http::Binding{.method = Method::Get, .path = std::move(path), .handler = std::move(handler)};
    };
    auto post = [](std::string path, http::Handler handler) {
        return http::Binding{.method = Method::Post, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        post("/api/diagnostics/board-health/start", board_health_start),
        get("/api/diagnostics/board-health/status", board_health_status),
        get("/api/diagnostics/board-health/result", board_health_result),
        get("/api/diagnostics/board-health/report", board_health_report),
        post("/api/diagnostics/chip-health/start", chip_health_start),
        get("/api/diagnostics/chip-health/status", chip_health_status),
        get("/api/diagnostics/chip-health/result", chip_health_result),
        get("/api/diagnostics/chip-health/report", chip_health_report),
        post("/api/diagnostics/hashreport/start", hashreport_start),
        get("/api/diagnostics/hashreport/status", hashreport_status),
        get("/api/diagnostics/hashreport/result", hashreport_result),
        get("/api/diagnostics/hashreport/report", hashreport_report),
        post("/api/diagnostics/hashreport/cancel", hashreport_cancel),
        get("/api/diagnostics/reports/recent", diagnostics_reports_recent),
        get("/api/diagnostics/logs/manifest", diagnostics_logs_manifest),
        get("/api/diagnostics/troubleshoot/i2c-scan", troubleshoot_i2c_scan),
        get("/api/diagnostics/troubleshoot/asic-comm", troubleshoot_asic_comm),
        get("/api/diagnostics/troubleshoot/fpga", troubleshoot_fpga),
        get("/api/diagnostics/troubleshoot/psu", troubleshoot_psu),
        get("/api/diagnostics/troubleshoot/network", troubleshoot_network),
        get("/api/diagnostics/chain", diagnostics_chain),
        get("/api/diagnostics/failure_modes", diagnostics_failure_modes),
        get("/api/diagnostics/shares/local_rejects", diagnostics_local_rejects),
        get("/api/hardware/thermal/bm1368/chip_temps", bm1368_chip_temps),
        get("/api/hardware/pic_info", pic_info),
    };
}

}  // namespace brovand_api::rest

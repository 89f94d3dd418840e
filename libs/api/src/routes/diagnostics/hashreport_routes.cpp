// The timed HashReport job: started here, run by the diagnostics service,
// followed through its registry record, read back from the report store.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/autotuner/silicon_report_route.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_diagnostics/report.hpp>

#include "off_reactor.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_diagnostics::DiagnosticRun;
using brovand_diagnostics::RunStatus;
using brovand_diagnostics::TestType;
using brovand_common::Uuid;
using diag::error_answer;
using diag::json_answer;
using json = nlohmann::json;

// Handed to start_hashreport beside the window length, so the interval is the same for a 1 minute
// job and a 60 minute one.
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(5);

// The id stays plain text here. cancel_answer turns it into a UUID through lookup, so a malformed
// id is refused there and not by the JSON decoder.
struct DiagCancelRequest {
    std::string test_id;
};

const brovand_common::decode::RecordSpec<DiagCancelRequest>& decode_spec(std::type_identity<DiagCancelRequest>) {
    namespace decode = brovand_common::decode;
    // Static because the function returns a reference: the spec is built on the first call and
    // must outlive each one. A body without test_id is refused, while extra members are skipped.
    static const decode::RecordSpec<DiagCancelRequest> spec = decode::record<DiagCancelRequest>(
        "DiagCancelRequest", decode::UnknownKeys::Skip,
        {decode::field<&DiagCancelRequest::test_id>("test_id", decode::Need::Required)});
    return spec;
}

http::Response no_service() { return error_answer(503, "The diagnostics service is not running."); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// RunStatus grows. The empty text after it is reached only by a value that matches no case.
std::string_view status_message(RunStatus status) {
    switch (status) {
        case RunStatus::Running: return "Timed HashReport job is still running.";
        case RunStatus::Completed: return "Timed HashReport job completed and report is available.";
        case RunStatus::Failed: return "Timed HashReport job failed.";
        case RunStatus::Cancelled: return "Timed HashReport job was cancelled.";
    }
    return "";
}

bool page_exists(const AppState& state, const Uuid& id) { return diag::report_page_exists(state, id); }

// The run of a query's test id: the refusal, the 404, or the record copy.
std::variant<std::pair<Uuid, DiagnosticRun>, http::Response> lookup(const AppState& state,
                                                                    const std::string& test_id_text) {
    // The id is parsed before the service is checked, so a malformed id gets its own refusal even
    // when no diagnostics service is running.
    auto id = parse_test_id(test_id_text);
    if (auto* refusal = std::get_if<http::Response>(&id)) return std::move(*refusal);
    const Uuid uuid = std::get<Uuid>(id);
    if (!state.diagnostics) return no_service();
    std::optional<DiagnosticRun> run = state.diagnostics->get(uuid);
    if (!run) return artifact_not_found_response(uuid.hyphenated());
    // Callers work on this copy, not on the live record. The run can progress or end while they
    // build their answer, so nothing read from it is a promise about the present state.
    return std::pair<Uuid, DiagnosticRun>{uuid, std::move(*run)};
}

http::Response status_answer(const AppState& state, const std::string& given) {
    auto found = lookup(state, given);
    if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
    const auto& [id, run] = std::get<std::pair<Uuid, DiagnosticRun>>(found);
    json body = json::object();
    // test_id repeats the text as the client sent it, while report_id below is the parsed UUID in
    // hyphenated form. The two can differ in spelling and still name the same run.
    body["test_id"] = given;
    body["status"] = brovand_diagnostics::run_status_name(run.status);
    body["progress_pct"] = run.progress_pct;
    body["phase"] = run.phase;
    body["detail"] = run.message;
    body["elapsed_s"] = run.elapsed_s;
    body["measurement_type"] = "timed_background_job";
    body["report_id"] = id.hyphenated();
    body["started_at_epoch_s"] = run.created_at;
    // The key is present for an unfinished run too, with null as its value, so clients can tell
    // "not ended" from a time.
    body["completed_at_epoch_s"] = run.completed_at ? json(*run.completed_at) : json(nullptr);
    // The registry keeps no plan of the window: the observed time stands in.
    body["duration_seconds"] = run.elapsed_s;
    // Asked of the report store and not derived from run.status, so the flag says whether the page
    // is there at this moment, whatever the registry says.
    body["report_available"] = page_exists(state, id);
    body["message"] = status_message(run.status);
    return json_answer(200, body);
}

// The HTTP status carries the outcome, so a polling client can branch on it alone: 202 while
// running, 200 with the report, 500 for a failed run, 409 for a cancelled one.
http::Response result_answer(const AppState& state, const std::string& given) {
    auto found = lookup(state, given);
    if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
    const auto& [id, run] = std::get<std::pair<Uuid, DiagnosticRun>>(found);
    json body = json::object();
    body["test_id"] = given;
    switch (run.status) {
        case RunStatus::Running:
            body["status"] = "running";
            body["progress_pct"] = run.progress_pct;
            body["phase"] = run.phase;
            body["detail"] = run.message;
            body["elapsed_s"] = run.elapsed_s;
            body["message"] = "Timed HashReport job is still running; no final result is available yet.";
            return json_answer(202, body);
        case RunStatus::Completed: {
            // The stored document is sent as the whole answer, so the test_id put in body above is
            // not part of it. If the read fails, its own error response goes out although the run
            // is marked completed.
            auto document = read_stored_report_json(state.root, id);
            if (!document) return std::move(document.error());
            return json_answer(200, *document);
        }
        case RunStatus::Failed:
            body["status"] = "failed";
            // The run's own error text is preferred; the fixed sentence is used only when the
            // record holds none.
            body["message"] = run.error.value_or("Timed HashReport job failed");
            return json_answer(500, body);
        case RunStatus::Cancelled:
            body["status"] = "cancelled";
            body["message"] = "Timed HashReport job was cancelled before a final result was persisted.";
            return json_answer(409, body);
    }
    // Reached only when the status matches no case above; body then holds nothing but test_id.
    return json_answer(500, body);
}

http::Response cancel_answer(const AppState& state, const std::string& given) {
    auto found = lookup(state, given);
    if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
    const auto& [id, run] = std::get<std::pair<Uuid, DiagnosticRun>>(found);
    // The kind is checked before the status, so the id of another kind of test gets this 400
    // whether that run is still going or long over.
    if (run.test_type != TestType::HashReport) {
        return error_answer(400, "Only timed HashReport jobs can be cancelled through this endpoint.");
    }
    json body = json::object();
    body["test_id"] = given;
    // Cancelling twice is not a success: once the record reads cancelled, a second request gets
    // the 409 with that status name in its message.
    if (run.status != RunStatus::Running) {
        body["status"] = "error";
        body["message"] = "HashReport job is already " + std::string(brovand_diagnostics::run_status_name(run.status)) + ".";
        return json_answer(409, body);
    }
    // lookup has already answered 503 for an absent service, so the pointer can be used here. The
    // status checked above came from a copy and the run may have changed since; a cancel that
    // returns false is answered as not found.
    if (!state.diagnostics->cancel(id)) return artifact_not_found_response(id.hyphenated());
    // This "ok" confirms the request, not the end of the job. A status poll right after it can
    // still read running.
    body["status"] = "ok";
    body["message"] = "Timed HashReport cancellation requested. The running job will stop on its next control step.";
    return json_answer(200, body);
}

http::Response start_answer(const std::shared_ptr<AppState>& state, std::optional<std::uint8_t> chain,
                            std::uint8_t minutes) {
    if (!state->diagnostics) return no_service();
    auto job = std::make_shared<TimedHashReportJob>();
    // The job reads the state when its window ends; it does not keep the
    // state alive.
    std::weak_ptr<AppState> weak = state;
    // The lock is taken anew for each snapshot, and the shared pointer it yields keeps the state
    // alive until that snapshot is built. Once the state is gone, the job gets an empty snapshot
    // and touches nothing of it.
    job->snapshot = [weak] {
        const std::shared_ptr<AppState> s = weak.lock();
        if (!s) return TimedReportSnapshot{};
        // The time is read before the board report is built, so the snapshot is stamped with the
        // start of that work, however long it takes.
        const auto now = brovand_common::clock::wall_now_or_system(s->clock);
        return timed_report_snapshot(build_chip_board_report(*s, DEFAULT_TUNING_PROFILE_DIR), now);
    };
    job->chain = chain;
    // Root and clock are set on the job itself, so they can be reached without locking the weak
    // pointer.
    job->root = state->root;
    job->clock = state->clock;
    // The job pointer is moved into the builder here, so its fields must be filled in before this
    // call; afterwards `job` is null.
    auto started = state->diagnostics->start_hashreport(std::chrono::minutes(minutes), PROGRESS_INTERVAL,
                                                        timed_hashreport_builder(std::move(job)));
    if (!started) {
        // Only this kind gets its own 409 text. The other errors go through the mapping in
        // diagnostics_error_response.
        if (started.error().kind() == brovand_diagnostics::DiagnosticsError::Kind::AlreadyRunning) {
            return error_answer(409, "A HashReport diagnostic job is already running.");
        }
        return diagnostics_error_response(started.error());
    }
    json body = json::object();
    body["status"] = "started";
    body["measurement_type"] = "timed_background_job";
    body["test_type"] = "hashreport";
    body["test_id"] = started->hyphenated();
    // This is the length after hashreport_minutes has limited it: a client that asked for 200
    // reads 60 here.
    body["requested_duration_minutes"] = minutes;
    // Phase and progress are fixed opening values, not read from the registry; the first status
    // poll brings the recorded ones.
    body["phase"] = "queued";
    body["progress_pct"] = 0;
    body["report_available"] = false;
    body["message"] =
        "HashReport timed background job started. Poll status or subscribe to diagnostic_progress WebSocket updates.";
    return json_answer(200, body);
}

// The registry is in memory and its lock is held only for a copy: these
// answers need no blocking pool, except reading a stored report.
std::expected<std::string, http::Response> query_text(const http::Request& request) {
    // Only the presence of the key is settled here. Whether the text is a UUID is decided later in
    // lookup, so the status and result handlers can echo it exactly as given.
    return http::Query::parse(request.query).required_text("test_id");
}

}  // namespace

// An absent length means 15 minutes, but a given one is limited instead of refused: 0 becomes 1,
// 45 stays 45 and 200 becomes 60.
std::uint8_t hashreport_minutes(std::optional<std::uint8_t> requested) {
    if (!requested) return 15;
    // The explicit template argument gives the literals the same type as the requested value;
    // without it the three arguments would not deduce to one type.
    return std::clamp<std::uint8_t>(*requested, 1, 60);
}

brovand_common::runtime::Task<http::Response> hashreport_start(http::Request request, std::shared_ptr<AppState> state) {
    auto body = diag::read_start_request(request);
    if (!body) return diag::ready(std::move(body.error()));
    // start_answer runs to its end right here, before ready wraps its response. It only registers
    // the job, whose window then passes outside this request.
    return diag::ready(start_answer(state, body->chain, hashreport_minutes(body->duration_minutes)));
}

brovand_common::runtime::Task<http::Response> hashreport_status(http::Request request, std::shared_ptr<AppState> state) {
    auto given = query_text(request);
    if (!given) return diag::ready(std::move(given.error()));
    // The job owns the state and the text by move, because this function returns its task while
    // the job may still have to run; references to the locals would dangle.
    return diag::off_reactor([state = std::move(state), given = std::move(*given)] { return status_answer(*state, given); });
}

brovand_common::runtime::Task<http::Response> hashreport_result(http::Request request, std::shared_ptr<AppState> state) {
    auto given = query_text(request);
    if (!given) return diag::ready(std::move(given.error()));
    return diag::off_reactor([state = std::move(state), given = std::move(*given)] { return result_answer(*state, given); });
}

brovand_common::runtime::Task<http::Response> hashreport_report(http::Request request, std::shared_ptr<AppState> state) {
    return diag::report_route(std::move(request), std::move(state));
}

brovand_common::runtime::Task<http::Response> hashreport_cancel(http::Request request, std::shared_ptr<AppState> state) {
    // The id comes from the JSON body here, not from the query as in the status and result
    // handlers.
    auto body = http::read_json<DiagCancelRequest>(request);
    if (!body) return diag::ready(std::move(body.error()));
    return diag::ready(cancel_answer(*state, body->test_id));
}

}  // namespace brovand_api::rest

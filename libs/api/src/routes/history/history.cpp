// GET /api/history and GET /api/history/shares.
#include "routes/home/handlers.hpp"

#include <brovand_api/history.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include "routes/posture/observation.hpp"

namespace brovand_api::rest {

namespace {

using brovand_common::json::Writer;

// One entry with its keys in byte order.
void write_sorted(Writer& w, const share_history::ShareHistoryEntry& e) {
    w.begin_object()
        .member("difficulty", e.difficulty)
        .member("error_code", e.error_code)
        .member("error_msg", e.error_msg)
        .member("extranonce2", e.extranonce2)
        .member("job_id", e.job_id)
        .member("nonce", e.nonce)
        .member("ntime", e.ntime)
        .member("protocol_meta_present", e.protocol_meta_present)
        .member("result", e.result)
        .member("target_difficulty", e.target_difficulty)
        .member("timestamp_ms", e.timestamp_ms)
        .member("version", e.version)
        .member("version_bits", e.version_bits)
        .member("worker_name", e.worker_name)
        .end_object();
}

}  // namespace

std::string share_history_answer(const std::vector<share_history::ShareHistoryEntry>& entries) {
    std::string out;
    Writer w(out);
    w.begin_object().key("events").begin_array();
    for (const auto& e : entries) write_sorted(w, e);
    w.end_array().end_object();
    return out;
}

http::Response get_history(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = mode_middleware::check_mode_allowed("/api/history", observation::current_mode(*state))) {
        return std::move(*refused);
    }
    if (!state->history_rows) return history_collection_status({});
    return history_collection_status(load_history_samples(*state->history_rows));
}

http::Response get_share_history(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = mode_middleware::check_mode_allowed("/api/history/shares", observation::current_mode(*state))) {
        return std::move(*refused);
    }
    // The copy is taken under the list's lock; JSON is built outside it.
    std::vector<share_history::ShareHistoryEntry> entries;
    if (state->recent_share_history) entries = state->recent_share_history->snapshot();
    return http::Response::json(200, share_history_answer(entries));
}

}  // namespace brovand_api::rest

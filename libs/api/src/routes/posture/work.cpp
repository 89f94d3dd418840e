// The work posture document: the pool connection and its protocol, SV2 and
// Job Declaration state, the current job, hashrate and the recent share
// history, each with how far it can be trusted. Values only the mining
// pipeline publisher can supply appear only while its snapshot is live.
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/posture/posture.hpp>

#include "ascii_case.hpp"
#include "observation.hpp"

#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;
using brovand_common::text::trim;

constexpr std::size_t RECENT_JOB_IDS = 8;
constexpr std::size_t RECENT_EVENTS = 10;

json sv2_session_json(const brovand_stratum::Sv2SessionStats& s) {
    return {
        {"bytes_decrypted", s.bytes_decrypted},
        {"bytes_encrypted", s.bytes_encrypted},
        {"certificate_not_after", s.certificate_not_after},
        {"certificate_valid_from", s.certificate_valid_from},
        {"channel_id", optional_or_null(s.channel_id)},
        {"cipher_suite", s.cipher_suite},
        {"handshake_latency_ms", s.handshake_latency_ms},
        {"messages_received", s.messages_received},
        {"messages_sent", s.messages_sent},
        {"noise_nonce_rx", s.noise_nonce_rx},
        {"noise_nonce_tx", s.noise_nonce_tx},
        {"pool_pubkey_fingerprint", s.pool_pubkey_fingerprint},
    };
}

json custom_job_json(const CustomJobRecord& b) {
    return {
        {"channel_id", optional_or_null(b.channel_id)},     {"job_id", optional_or_null(b.job_id)},
        {"last_error", optional_or_null(b.last_error)},     {"request_id", optional_or_null(b.request_id)},
        {"status", b.status},                  {"template_id", optional_or_null(b.template_id)},
        {"updated_at_s", optional_or_null(b.updated_at_s)},
    };
}

// A share history entry in its JSON form, keys in byte order.
json share_entry_json(const share_history::ShareHistoryEntry& e) {
    std::string text;
    brovand_common::json::Writer w(text);
    share_history::write_json(w, e);
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

struct ShareSummary {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t unknown = 0;
    const share_history::ShareHistoryEntry* latest_event = nullptr;
    const share_history::ShareHistoryEntry* latest_job = nullptr;
    std::vector<std::string> job_ids;
};

ShareSummary summarize(const std::vector<share_history::ShareHistoryEntry>& history) {
    ShareSummary s;
    for (const auto& row : history) {
        const std::string result = ascii_case::to_lower(row.result);
        if (result == "accepted" || result == "lucky") {
            ++s.accepted;
        } else if (result == "rejected") {
            ++s.rejected;
        }
    }
    const std::uint64_t rows = history.size();
    s.unknown = rows > s.accepted + s.rejected ? rows - s.accepted - s.rejected : 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (s.latest_event == nullptr && it->timestamp_ms != 0) s.latest_event = &*it;
        const std::string_view id = trim(it->job_id);
        if (id.empty()) continue;
        if (s.latest_job == nullptr) s.latest_job = &*it;
        if (s.job_ids.size() < RECENT_JOB_IDS && std::find(s.job_ids.begin(), s.job_ids.end(), id) == s.job_ids.end()) {
            s.job_ids.emplace_back(id);
        }
    }
    return s;
}

std::string_view jd_reason(const WorkPostureInputs& in) {
    const auto& b = in.miner.pool.last_custom_job;
    const auto& jd = in.jd;
    if (b && b->status == "accepted") {
        return "SV2 Job Declaration custom work has been accepted by the upstream mining connection and dispatched to "
               "the local mining pipeline.";
    }
    if (b && b->status == "declared") {
        return "SV2 Job Declaration custom work has been sent to the upstream mining connection and is awaiting pool "
               "commitment.";
    }
    if (jd.custom_job_candidate_ready) {
        return "SV2 Job Declaration has a live Template Provider candidate and JDS mining-job token. The mining bridge "
               "will inject it after SV2 work-selection channel setup.";
    }
    if (jd.connected && jd.mining_job_token_available) {
        return "SV2 Job Declaration completed both setup handshakes and allocated a mining-job token, but a complete "
               "Template Provider candidate is not ready.";
    }
    if (jd.connected) {
        return "SV2 Job Declaration completed both setup handshakes. Mining-job token allocation or template candidate "
               "readiness is still pending.";
    }
    if (in.jd_file.enabled && jd.configured) {
        return "SV2 Job Declaration is configured, but the live supervisor has not completed both protocol handshakes.";
    }
    if (in.jd_file.enabled) return "SV2 Job Declaration is enabled but missing a Template Provider or Job Declarator endpoint.";
    return "SV2 Job Declaration is disabled.";
}

}  // namespace

JdFileSettings jd_file_settings(const std::expected<TomlValue, std::string>& document) {
    JdFileSettings s;
    if (!document) return s;
    const TomlValue* table = table_get(*document, "job_declaration");
    if (table == nullptr || !is_table(*table)) return s;
    if (const TomlValue* enabled = table_get(*table, "enabled"); enabled && enabled->kind == TomlKind::Bool) {
        s.enabled = enabled->boolean;
    }
    if (const TomlValue* mode = table_get(*table, "mode"); mode && is_string(*mode)) s.mode = mode->text;
    return s;
}

json work_posture_document(const WorkPostureInputs& in) {
    const MinerState& miner = in.miner;
    const PoolState& pool = miner.pool;
    const auto& snap = in.snapshot;
    const bool live = snap.snapshot_available;
    const std::uint64_t now_ms = in.now_ms;

    const bool hashing = pool_status_is_hashing(pool.status);
    const bool connected_word = pool_status_is_connected(pool.status);
    const bool connecting_word = pool_status_is_connecting(pool.status);
    const bool url_set = !trim(pool.url).empty();
    const bool active_hashrate = miner.hashrate_ghs > 0.0 || miner.hashrate_5s_ghs > 0.0;
    std::string_view status = "unavailable";
    if (hashing && active_hashrate) {
        status = "active";
    } else if (hashing) {
        status = "mining_capable";
    } else if (connected_word) {
        status = "connected";
    } else if (connecting_word) {
        status = "connecting";
    } else if (url_set) {
        status = "waiting";
    }

    json notify_age = live && snap.last_notify_age_ms ? json(*snap.last_notify_age_ms / 1000) : json(nullptr);
    const std::optional<std::string> current_job = live ? snap.current_job_id : std::nullopt;
    auto live_u64 = [live](const std::optional<std::uint64_t>& v) { return live && v ? json(*v) : json(nullptr); };

    const ShareSummary summary = summarize(in.history);
    const std::uint64_t total = observation::saturating_add(miner.accepted, miner.rejected);
    json accept_rate = nullptr;
    json reject_rate = nullptr;
    if (total != 0) {
        accept_rate = static_cast<double>(miner.accepted) / static_cast<double>(total) * 100.0;
        reject_rate = static_cast<double>(miner.rejected) / static_cast<double>(total) * 100.0;
    }
    json latest_event_age = nullptr;
    if (summary.latest_event && now_ms >= summary.latest_event->timestamp_ms) {
        latest_event_age = (now_ms - summary.latest_event->timestamp_ms) / 1000;
    }
    json latest_job_age = nullptr;
    if (summary.latest_job && summary.latest_job->timestamp_ms > 0 && summary.latest_job->timestamp_ms <= now_ms) {
        latest_job_age = (now_ms - summary.latest_job->timestamp_ms) / 1000;
    }
    json last_accepted_age = nullptr;
    if (pool.last_share_s != 0) {
        const std::uint64_t now_s = now_ms / 1000;
        last_accepted_age = now_s >= pool.last_share_s ? now_s - pool.last_share_s : 0;
    }

    json recent_events = json::array();
    for (auto it = in.history.rbegin(); it != in.history.rend() && recent_events.size() < RECENT_EVENTS; ++it) {
        recent_events.push_back(share_entry_json(*it));
    }

    const auto& b = pool.last_custom_job;
    const bool injection_active = b && b->status == "accepted";
    const bool injection_ready = in.jd.custom_job_candidate_ready && pool.encrypted;

    json doc = json::object();
    doc["asic_version_rolling"] = {
        {"bm1362_status", "not_claimed_pending_accepted_share_proof"},
        {"claim_default_enabled", false},
        {"operator_label", "BM1362 version rolling is not claimed until hardware accepted-share proof is captured."},
        {"reason",
         "The BM1362 serial path sends full-header work frames and keeps version bits explicit, but BROVA_OS does not "
         "advertise BM1362 version-rolling support as proven without an accepted-share fixture from target "
         "hardware."},
        {"source", "static_serial_bm1362_contract"},
    };
    doc["control_actions"] = false;
    doc["donation"] = {
        {"active", pool.donating},
        {"reason", pool.donating ? "The daemon reports that the transparent donation window is active."
                                 : "The daemon does not report an active donation window."},
        {"source", "miner_state.pool.donating"},
    };
    doc["fetched_at_ms"] = now_ms;
    doc["filesystem_mutation"] = false;
    doc["generated_at_s"] = now_ms / 1000;
    doc["hardware_writes"] = false;
    doc["job_declaration"] = {
        {"available", in.jd.custom_job_candidate_ready},
        {"configured", in.jd.configured},
        {"connected", in.jd.connected},
        {"custom_job_bridge", b ? custom_job_json(*b) : json(nullptr)},
        {"custom_job_candidate_ready", in.jd.custom_job_candidate_ready},
        {"custom_job_injection_active", injection_active},
        {"custom_job_injection_ready", injection_ready},
        {"enabled", in.jd_file.enabled},
        {"endpoint", "/api/jd/status"},
        {"job_declarator_url", in.jd.job_declarator_url},
        {"mining_job_token_available", in.jd.mining_job_token_available},
        {"mode", in.jd_file.mode},
        {"reason", jd_reason(in)},
        {"runtime_state", in.jd.runtime_state},
        {"source", "jd_status_rx"},
        {"template_prev_hash_ready", in.jd.template_prev_hash_ready},
        {"template_provider_url", in.jd.template_provider_url},
    };
    std::string_view jobs_reason = "No persisted job IDs are available. BROVA_OS will not infer job IDs from hashrate "
                                   "or aggregate share counters.";
    if (live) {
        jobs_reason = "Current job ID is copied from the mining pipeline snapshot publisher. Recent share history "
                      "remains available as a stale-safe fallback.";
    } else if (summary.latest_job) {
        jobs_reason = "Recent share history contains real pool job IDs, but REST state does not persist the current "
                      "mining.notify job yet.";
    }
    doc["jobs"] = {
        {"available", current_job.has_value() || !summary.job_ids.empty()},
        {"current_job_available", current_job.has_value()},
        {"current_job_id", optional_or_null(current_job)},
        {"current_job_source", live ? "mining_pipeline_snapshot" : "not_persisted"},
        {"latest_observed_job_age_s", latest_job_age},
        {"latest_observed_job_id", summary.latest_job ? json(summary.latest_job->job_id) : json(nullptr)},
        {"latest_observed_job_source", summary.latest_job ? "recent_share_history" : "not_persisted"},
        {"reason", jobs_reason},
        {"recent_job_ids", summary.job_ids},
    };
    doc["limitations"] = {
        "Read-only posture only: no pool reconfiguration, pool reconnect, failover, sleep/wake, fan, voltage, "
        "frequency, PSU, watchdog, upgrade, rollback, or filesystem write is invoked.",
        "Current mining.notify age, work-ring occupancy, dispatcher queue depth, and local nonce drop buckets are "
        "populated only when the mining pipeline publishes a live nonblocking snapshot.",
        "Latest job IDs come only from real recent share history and may be stale.",
        "Hashrate proves mining activity, not current job identity; this endpoint does not infer missing job or share "
        "rows.",
        "Detailed share rows remain available through /api/history/shares.",
    };
    doc["mode"] = brovand_api_types::to_string(in.mode);
    doc["pool"] = {
        {"active", hashing},
        {"auto_fallback_active", pool.auto_fallback_active},
        {"auto_fallback_reason", optional_or_null(pool.auto_fallback_reason)},
        {"auto_retry_sv2_after_s", optional_or_null(pool.auto_retry_sv2_after_s)},
        {"available", url_set},
        {"connected", connected_word},
        {"connecting", connecting_word},
        {"difficulty", pool.difficulty},
        {"encrypted", pool.encrypted},
        {"failover_policy", "observability_only"},
        {"health_limitations",
         {"last_accepted_share_s is accepted-share age, not mining.notify age.",
          "recent_share_events.difficulty is achieved difficulty only when locally proven; target_difficulty is the "
          "pool target.",
          "Current mining.notify age is copied only from the default-off mining pipeline snapshot publisher when that "
          "publisher is live.",
          "This endpoint is read-only and does not switch pools or trigger failover."}},
        {"last_accepted_share_s", last_accepted_age},
        {"mining_capable", hashing},
        {"no_notify_age_s", notify_age},
        {"pool_target_difficulty", pool.difficulty},
        {"protocol", pool.protocol},
        {"published_authorize_state", live ? optional_or_null(snap.pool_authorize_state) : json(nullptr)},
        {"published_authorized", live ? optional_or_null(snap.pool_authorized) : json(nullptr)},
        {"status", pool.status},
        {"telemetry_source", "miner_state.pool"},
        {"url", brovand_stratum::redact_url(pool.url)},
    };
    doc["protocol"] = {
        {"encrypted", pool.encrypted},
        {"name", pool.protocol},
        {"reason", "Protocol labels come from the existing pool runtime state."},
        {"source", "miner_state.pool"},
    };
    doc["read_only"] = true;
    doc["schema"] = "brovaos.mining.work.posture.v1";
    doc["shares"] = {
        {"accept_rate_pct", accept_rate},
        {"accepted_recent", summary.accepted},
        {"accepted_total", miner.accepted},
        {"available", !in.history.empty() || total != 0},
        {"latest_event_age_s", latest_event_age},
        {"latest_event_timestamp_ms", summary.latest_event ? json(summary.latest_event->timestamp_ms) : json(nullptr)},
        {"latest_job_id", summary.latest_job ? json(summary.latest_job->job_id) : json(nullptr)},
        {"latest_result", summary.latest_event ? json(summary.latest_event->result) : json(nullptr)},
        {"reason", in.history.empty() ? "No recent share rows are recorded; aggregate accepted/rejected counters are "
                                        "reported without fabricating rows."
                                      : "Recent rows are real accepted/rejected share events recorded by the daemon."},
        {"recent_count", in.history.size()},
        {"recent_events", std::move(recent_events)},
        {"reject_rate_pct", reject_rate},
        {"rejected_recent", summary.rejected},
        {"rejected_total", miner.rejected},
        {"source", "miner_state_counters_and_recent_share_history"},
        {"total", total},
        {"unknown_recent", summary.unknown},
    };
    doc["source"] = "existing_daemon_state_only";
    doc["sources"] = {"state_rx",          "recent_share_history", "/api/mining/pipeline/snapshot",
                      "/api/pools",        "/api/history/shares",  "/api/pool/sv2/status",
                      "/api/jd/status"};
    doc["status"] = status;
    doc["sv2"] = {
        {"available", pool.sv2_session.has_value()},
        {"encrypted", pool.encrypted},
        {"reason", pool.sv2_session ? "SV2 session metadata is present in miner state."
                                    : "No SV2 session metadata is present in miner state."},
        {"session", pool.sv2_session ? sv2_session_json(*pool.sv2_session) : json(nullptr)},
        {"source", "miner_state.pool.sv2_session"},
    };
    doc["telemetry_source"] =
        live ? "state_rx_recent_share_history_mining_pipeline_snapshot" : "state_rx_recent_share_history";
    std::string_view work_reason = "No active hashrate is reported in miner state.";
    if (live) {
        work_reason = "Queue depth, work-ring occupancy, notify age, and drop counters are copied from the mining "
                      "pipeline snapshot publisher without polling dispatcher internals from REST.";
    } else if (active_hashrate) {
        work_reason = "Hashrate is active in miner state, but current work-ring and dispatcher internals are "
                      "intentionally not read by this endpoint.";
    }
    doc["work"] = {
        {"active_hashrate", active_hashrate},
        {"available", active_hashrate || live},
        {"current_notify_age_s", notify_age},
        {"dispatch_queue_depth", live_u64(snap.dispatch_queue_depth)},
        {"hashrate_5s_ghs", miner.hashrate_5s_ghs},
        {"hashrate_ghs", miner.hashrate_ghs},
        {"local_validation_drops_total", live_u64(snap.local_validation_drops_total)},
        {"reason", work_reason},
        {"source", live ? "mining_pipeline_snapshot" : "miner_state.hashrate_only"},
        {"stale_nonce_drops_total", live_u64(snap.stale_nonce_drops_total)},
        {"unsupported_version_drops_total", live_u64(snap.unsupported_version_drops_total)},
        {"work_ring_occupancy", live_u64(snap.work_ring_occupancy)},
    };
    return doc;
}

}  // namespace brovand_api::rest

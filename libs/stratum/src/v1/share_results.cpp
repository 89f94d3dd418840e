#include <brovand_stratum/v1/share_results.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <limits>

namespace brovand_stratum::v1::client {

namespace {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using messages::Json;

constexpr std::string_view LOG_TARGET = "brovand_stratum::v1::client";

std::string debug_optional_json(const std::optional<Json>& v) {
    if (!v) return std::string(text::DEBUG_NONE);
    return text::debug_some(messages::debug_json(*v));
}

// A field whose value is already in its debug form.
blog::Field debug_text(std::string_view name, std::string value) {
    return blog::Field{name, blog::FieldKind::Debug, std::move(value)};
}

bool present(const std::optional<Json>& v) { return v.has_value() && !v->is_null(); }

using brovand_common::num::saturating_add;

struct Accounting {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    StratumEvent::LocalAccounting window;
};

// Records one result in the window and the shared counters.
Accounting record_result(const SubmitResultContext& ctx, bool accepted) {
    ctx.acceptance->record_at(ctx.now, accepted);
    const double pct = ctx.acceptance->acceptance_pct_at(ctx.now);
    const auto [window_accepted, window_total] = ctx.acceptance->counts_at(ctx.now);
    const std::uint64_t pending = ctx.pending_submits->size();
    return ctx.status->with([&](SharedPoolStatus& s) {
        if (accepted) {
            s.accepted = saturating_add(s.accepted, 1);
        } else {
            s.rejected = saturating_add(s.rejected, 1);
        }
        s.pending_submits = pending;
        s.acceptance_pct = pct;
        s.window_accepted = window_accepted;
        s.window_total = window_total;
        return Accounting{s.accepted, s.rejected, {window_accepted, window_total, pct}};
    });
}

// Stores the latency of an answered share; returns it in milliseconds.
std::uint64_t record_latency(const SubmitResultContext& ctx, const PendingSubmit& entry) {
    const auto elapsed = ctx.now - entry.sent_at;
    const std::uint64_t ms =
        elapsed.count() <= 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const std::uint32_t ms32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    const std::uint64_t pending = ctx.pending_submits->size();
    ctx.status->with([&](SharedPoolStatus& s) {
        s.last_submit_latency_ms = ms;
        s.last_submit_latency_ms_u32 = ms32;
        s.pending_submits = pending;
        if (s.pool_latency_ms.size() < ctx.configured_pools) s.pool_latency_ms.resize(ctx.configured_pools);
        if (ctx.active_pool_index < s.pool_latency_ms.size()) s.pool_latency_ms[ctx.active_pool_index] = ms32;
    });
    return ms;
}

blog::Field opt_text_field(std::string_view name, const std::optional<std::string>& v) { return blog::debug(name, v); }

}  // namespace

std::string_view donation_phase_name(DonationPhase phase) {
    switch (phase) {
        case DonationPhase::User: return "User";
        case DonationPhase::Donation: return "Donation";
        case DonationPhase::Disabled: return "Disabled";
    }
    return "User";
}

SubmitErrorParts submit_error_parts(const Json& error) {
    if (!error.is_array()) return SubmitErrorParts{-1, brovand_common::json::to_string(error)};
    SubmitErrorParts parts;
    if (!error.empty()) {
        const Json& first = error[0];
        if (first.is_number_unsigned()) {
            const auto v = first.get<std::uint64_t>();
            parts.code = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? -1
                             : static_cast<std::int64_t>(v);
        } else if (first.is_number_integer()) {
            parts.code = first.get<std::int64_t>();
        }
    }
    if (error.size() >= 2 && error[1].is_string()) {
        parts.message = error[1].get<std::string>();
    } else {
        parts.message = "Unknown error";
    }
    return parts;
}

std::string_view submit_reject_hint(std::int64_t code) {
    switch (code) {
        case 20: return " — other/unknown pool reject. Check the pool's message text for specifics.";
        case 21:
            return " — job not found (stale): the pool no longer recognizes this job ID (it expired, usually during a "
                   "block transition). Harmless if occasional; reduce stales by improving network latency.";
        case 22:
            return " — duplicate share: we already submitted this exact nonce. Shouldn't happen with proper "
                   "extranonce2 incrementing; may indicate a work-dispatch bug.";
        case 23:
            return " — low difficulty: the share hash doesn't meet the pool's target. Could mean our difficulty "
                   "target is miscalculated or the ASIC reported a false positive.";
        case 24:
            return " — unauthorized worker: the pool no longer recognizes this worker. Session is dead; will "
                   "reconnect and re-authorize.";
        case 25:
            return " — canonical 'not subscribed' (auth-class). NOTE: many legacy pools overload code 25 for "
                   "low-difficulty shares, so we treat it as non-fatal to avoid disconnect loops. If shares are "
                   "persistently rejected with 25 on a modern pool, the session may need to re-subscribe.";
        case 26:
            return " — reserved reject code with no canonical meaning. Check the pool's documentation for its "
                   "specific use.";
        case 27:
            return " — invalid version mask: the pool rejected our BIP310 rolled version bits (ASICBoost mask "
                   "drift). If persistent, reduce or disable version-rolling for this pool.";
        default: return " — check pool documentation or support for this error code.";
    }
}

bool is_session_fatal(std::int64_t code, std::string_view message) {
    if (code == 24) return true;
    const std::string lower = brovand_common::ascii_case::to_lower(message);
    return lower.find("unauthoriz") != std::string::npos || lower.find("not authenticated") != std::string::npos ||
           lower.find("not subscribed") != std::string::npos;
}

SubmitResultOutcome process_submit_response(const SubmitResultContext& ctx, const std::optional<Json>& result,
                                            const std::optional<Json>& error, std::uint64_t id) {
    SubmitResultOutcome out;
    auto& pending = *ctx.pending_submits;

    std::optional<ShareSubmission> share;
    Instant sent_at{};
    // The pool credits a share at the difficulty it was sent under.
    double difficulty = 0.0;
    const auto it = std::find_if(pending.begin(), pending.end(), [id](const PendingSubmit& p) { return p.id == id; });
    if (it == pending.end()) {
        BROVAND_WARN(LOG_TARGET, "Submit response had no correlated pending share metadata", blog::field("id", id),
                     blog::field("pending_len", pending.size()),
                     blog::text("phase", donation_phase_name(ctx.donation_phase)),
                     debug_text("result", debug_optional_json(result)),
                     debug_text("error", debug_optional_json(error)));
    } else {
        share = std::move(it->share);
        sent_at = it->sent_at;
        difficulty = it->difficulty;
        pending.erase(it);
    }

    std::optional<std::uint64_t> latency_ms;
    if (share) {
        latency_ms = record_latency(ctx, PendingSubmit{std::nullopt, sent_at, id});
        out.events.emplace_back(StratumEvent::Latency{*latency_ms});
    }

    if (!share) {
        if (!present(error)) return out;
        const SubmitErrorParts parts = submit_error_parts(*error);
        if (is_session_fatal(parts.code, parts.message)) {
            BROVAND_ERROR(LOG_TARGET,
                          "Pool sent a session-fatal auth error on an UNCORRELATED submit response — reconnecting",
                          blog::field("id", id), blog::field("code", parts.code), blog::text("msg", parts.message));
            out.end_session = true;
        }
        return out;
    }

    const ShareSubmission& s = *share;
    if (present(error)) {
        const SubmitErrorParts parts = submit_error_parts(*error);
        const bool fatal = is_session_fatal(parts.code, parts.message);
        const std::string_view hint = submit_reject_hint(parts.code);
        if (fatal) {
            BROVAND_ERROR(LOG_TARGET, "POOL REVOKED SESSION mid-mining (error {}: '{}'){}", parts.code, parts.message,
                          hint, blog::field("id", id), blog::text("job_id", s.job_id), blog::field("code", parts.code),
                          blog::text("msg", parts.message));
        } else {
            BROVAND_WARN(LOG_TARGET,
                         "SHARE REJECTED by pool (error {}: '{}'){} Rejected shares don't earn mining credit.",
                         parts.code, parts.message, hint, blog::field("id", id), blog::text("job_id", s.job_id),
                         blog::text("nonce", s.nonce), blog::text("ntime", s.ntime),
                         blog::text("extranonce2", s.extranonce2), opt_text_field("version_bits", s.version_bits),
                         blog::debug("version", s.version), blog::field("code", parts.code),
                         blog::text("msg", parts.message));
        }
        out.events.emplace_back(StratumEvent::ShareRejected{s.job_id, parts.code, parts.message, s});
        const Accounting acc = record_result(ctx, false);
        out.events.emplace_back(acc.window);
        const std::uint64_t total = saturating_add(acc.accepted, acc.rejected);
        const double rate =
            total == 0 ? 0.0 : static_cast<double>(acc.rejected) / static_cast<double>(total) * 100.0;
        if (total >= 11 && rate > 5.0) {
            BROVAND_WARN(LOG_TARGET,
                         "Share rejection rate is {}% — above 5% is concerning. Check: network latency to pool, "
                         "difficulty settings, clock sync, and ASIC health.",
                         text::fixed_f64(rate, 1), blog::field("reject_pct", rate),
                         blog::field("accepted", acc.accepted), blog::field("rejected", acc.rejected));
        }
        out.end_session = fatal;
        return out;
    }

    const bool is_true = result.has_value() && result->is_boolean() && result->get<bool>();
    const bool is_false = result.has_value() && result->is_boolean() && !result->get<bool>();
    if (!is_true && !is_false) {
        BROVAND_WARN(LOG_TARGET,
                     "Pool returned an ambiguous mining.submit response (no error, result is neither true nor false) "
                     "— share is unresolved (NOT counted as accepted or rejected). If this repeats, the pool may be "
                     "non-conformant; check the pool's Stratum V1 implementation.",
                     blog::field("id", id), blog::text("job_id", s.job_id), blog::text("nonce", s.nonce),
                     blog::text("ntime", s.ntime), debug_text("result", debug_optional_json(result)));
        return out;
    }

    if (is_false) {
        BROVAND_WARN(LOG_TARGET, "Pool returned result=false for mining.submit without an explicit error payload",
                     blog::field("id", id), blog::text("job_id", s.job_id), blog::text("nonce", s.nonce),
                     blog::text("ntime", s.ntime), opt_text_field("version_bits", s.version_bits),
                     blog::debug("version", s.version));
        out.events.emplace_back(StratumEvent::ShareRejected{s.job_id, -1, "submit returned false", s});
        const Accounting acc = record_result(ctx, false);
        out.events.emplace_back(acc.window);
        return out;
    }

    const Accounting acc = record_result(ctx, true);
    const std::uint64_t n = acc.accepted;
    const std::string suffix = latency_ms ? fmt::format(" [{}ms]", *latency_ms) : std::string();
    const std::string difficulty_text = text::display_f64(difficulty);
    if (n < 4 || n % 10 == 0) {
        BROVAND_INFO(LOG_TARGET,
                     "Share ACCEPTED by pool (#{} at pool target difficulty {}{}). Each accepted share earns "
                     "proportional credit toward block rewards.",
                     n, difficulty_text, suffix, blog::field("id", id), blog::text("job_id", s.job_id),
                     blog::text("nonce", s.nonce), blog::text("ntime", s.ntime),
                     blog::text("extranonce2", s.extranonce2), opt_text_field("version_bits", s.version_bits),
                     blog::debug("version", s.version), blog::field("total_accepted", n),
                     blog::field("difficulty", difficulty), blog::debug("latency_ms", latency_ms));
    } else {
        BROVAND_DEBUG(LOG_TARGET, "Share accepted (#{} at pool target diff {}{})", n, difficulty_text, suffix,
                      blog::field("id", id), blog::text("job_id", s.job_id), blog::text("nonce", s.nonce),
                      blog::text("ntime", s.ntime), opt_text_field("version_bits", s.version_bits),
                      blog::debug("version", s.version), blog::field("total_accepted", n),
                      blog::debug("latency_ms", latency_ms));
    }
    out.events.emplace_back(StratumEvent::ShareAccepted{s.job_id, difficulty, s});
    out.events.emplace_back(acc.window);
    return out;
}

brovand_common::runtime::Task<void> send_status_events(brovand_common::sync::mpsc::Sender<StratumEvent> status_tx,
                                                       std::vector<StratumEvent> events) {
    for (StratumEvent& event : events) {
        auto sent = co_await status_tx.send(std::move(event));
        if (!sent) BROVAND_WARN(LOG_TARGET, "Status channel closed");
    }
}

brovand_common::runtime::Task<bool> handle_submit_response(SubmitResultContext context,
                                                           brovand_common::sync::mpsc::Sender<StratumEvent> status_tx,
                                                           std::optional<messages::Json> result,
                                                           std::optional<messages::Json> error, std::uint64_t id) {
    SubmitResultOutcome outcome = process_submit_response(context, result, error, id);
    co_await send_status_events(std::move(status_tx), std::move(outcome.events));
    co_return outcome.end_session;
}

}  // namespace brovand_stratum::v1::client

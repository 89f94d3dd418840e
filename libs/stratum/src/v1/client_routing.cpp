// The V1 client's per-client decisions: its construction with the donation
// and split schedules, the position arithmetic of both cycles, endpoint
// choice, the status publishers, the flush before a pool switch, the wait
// that keeps draining shares, and the smart-failover observation.

#include <brovand_stratum/v1/client.hpp>

#include "v1/client_internal.hpp"

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using Duration = brovand_common::clock::Duration;
using Instant = brovand_common::clock::Instant;

namespace {

constexpr std::string_view LOG_TARGET = "brovand_stratum::v1::client";

// Durations far beyond any real cycle (about 292 years) are capped.
Duration duration_from_secs(double secs) {
    if (!(secs > 0.0)) return Duration::zero();
    const double ns = std::round(secs * 1e9);
    if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4)) {
        return Duration(std::numeric_limits<std::int64_t>::max() / 4);
    }
    return Duration(static_cast<std::int64_t>(ns));
}

double to_secs(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Position inside a cycle of `first` + `second` counted from `start`; nullopt
// for a zero cycle.
std::optional<Duration> cycle_position(Instant now, Instant start, Duration first, Duration second) {
    const Duration cycle = first + second;
    if (cycle <= Duration::zero()) return std::nullopt;
    const Duration elapsed = now > start ? now - start : Duration::zero();
    return duration_from_secs(std::fmod(to_secs(elapsed), to_secs(cycle)));
}

router::RouterEndpoint primary_endpoint(const router::StratumRouterConfig& c) {
    return router::RouterEndpoint{c.url, c.worker, c.password, c.sv2_url, c.protocol, c.split_bps};
}

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Task<void> send_event(const StratumV1Client::StatusSender& tx, StratumEvent event) {
    auto sent = co_await tx.send(std::move(event));
    if (!sent) BROVAND_WARN(LOG_TARGET, "Status channel closed");
}

bool split_requested(const router::StratumRouterConfig& c) {
    return brovand_common::ascii_case::equals_ignoring_case(c.routing_mode, "weighted_split");
}

StratumV1Client StratumV1Client::create(router::StratumRouterConfig config, brovand_common::clock::Clock& clock,
                                        JobSender job_tx, ShareReceiver share_rx, StatusSender status_tx) {
    StratumV1Client c(std::move(config), clock, std::move(job_tx), std::move(share_rx), std::move(status_tx));
    const auto& cfg = c.config;
    const Instant now = clock.now();

    const auto& d = cfg.donation;
    if (d.enabled && d.percent > 0.0F) {
        const double cycle = static_cast<double>(std::max<std::uint64_t>(d.cycle_duration_s, 60));
        const double fraction = std::min(static_cast<double>(d.percent) / 100.0, 1.0);
        c.donation_len = duration_from_secs(fraction * cycle);
        c.donation_user_len = std::max(duration_from_secs(cycle) - c.donation_len, Duration::zero());
        c.donation_phase = DonationPhase::User;
    } else {
        c.donation_phase = DonationPhase::Disabled;
    }

    c.split_primary_bps = cfg.split_bps.value_or(8000);
    if (cfg.failover1 && cfg.failover1->split_bps) {
        c.split_secondary_bps = *cfg.failover1->split_bps;
    } else {
        c.split_secondary_bps = c.split_primary_bps > 10000 ? 0 : static_cast<std::uint16_t>(10000 - c.split_primary_bps);
    }
    c.split_active = split_requested(cfg) && cfg.failover1.has_value() && c.split_primary_bps != 0 &&
                     c.split_secondary_bps != 0 &&
                     static_cast<std::uint32_t>(c.split_primary_bps) + c.split_secondary_bps == 10000;
    if (c.split_active) {
        const double cycle = static_cast<double>(std::max<std::uint64_t>(cfg.split_cycle_duration_s, 120));
        c.split_primary_len = duration_from_secs(c.split_primary_bps / 10000.0 * cycle);
        c.split_secondary_len = duration_from_secs(c.split_secondary_bps / 10000.0 * cycle);
    }
    c.donation_cycle_start = now;
    c.split_slice_start = now;
    c.active_pool_index = 0;
    c.donation_pool_index = 0;
    return c;
}

std::uint32_t StratumV1Client::configured_pool_count() const {
    return 1 + (config.failover1 ? 1U : 0U) + (config.failover2 ? 1U : 0U);
}

std::uint32_t StratumV1Client::split_route_index() const {
    if (!split_active) return active_pool_index;
    const auto pos = cycle_position(clock->now(), split_slice_start, split_primary_len, split_secondary_len);
    if (!pos) return 0;
    return *pos >= split_primary_len ? 1 : 0;
}

Duration StratumV1Client::split_slice_remaining() const {
    if (!split_active) return Duration::zero();
    const auto pos = cycle_position(clock->now(), split_slice_start, split_primary_len, split_secondary_len);
    if (!pos) return Duration::zero();
    if (*pos >= split_primary_len) return std::max(split_secondary_len - (*pos - split_primary_len), Duration::zero());
    return split_primary_len - *pos;
}

Duration StratumV1Client::donation_phase_remaining() const {
    if (donation_phase == DonationPhase::Disabled) return Duration::zero();
    const auto pos = cycle_position(clock->now(), donation_cycle_start, donation_user_len, donation_len);
    if (!pos) return Duration::zero();
    if (donation_phase == DonationPhase::User) return std::max(donation_user_len - *pos, Duration::zero());
    return std::max(donation_len - std::max(*pos - donation_user_len, Duration::zero()), Duration::zero());
}

router::RouterEndpoint StratumV1Client::endpoint_for_index(std::uint32_t index) const {
    if (index == 1 && config.failover1) return *config.failover1;
    if (index == 2 && config.failover2) return *config.failover2;
    return primary_endpoint(config);
}

router::RouterEndpoint StratumV1Client::donation_endpoint(bool use_fallback) const {
    const auto& d = config.donation;
    if (use_fallback && d.fallback_enabled && !trim(d.fallback_pool_url).empty() && !trim(d.fallback_worker).empty()) {
        return router::RouterEndpoint{d.fallback_pool_url, d.fallback_worker, d.fallback_password, {}, {}, {}};
    }
    return router::RouterEndpoint{d.pool_url, d.worker, d.password, {}, {}, {}};
}

bool StratumV1Client::try_donation_fallback(std::string_view reason) {
    const auto& d = config.donation;
    if (donation_pool_index == 1 || !d.fallback_enabled || trim(d.fallback_pool_url).empty() ||
        trim(d.fallback_worker).empty()) {
        return false;
    }
    donation_pool_index = 1;
    BROVAND_WARN(LOG_TARGET, "Primary donation pool unavailable; trying visible BraiinsPool donation fallback",
                 blog::text("reason", reason), blog::text("fallback_pool", redact_url(d.fallback_pool_url)),
                 blog::text("fallback_worker", brovand_common::wallet_mask::mask_middle(d.fallback_worker)));
    return true;
}

void StratumV1Client::return_to_user_phase() {
    donation_phase = DonationPhase::User;
    donation_pool_index = 0;
    donation_cycle_start = clock->now();
}

Task<void> StratumV1Client::publish_pool_switch(std::string event, std::uint32_t consecutive_failures,
                                                std::uint64_t backoff_ms) {
    PoolFailoverStatus s;
    const std::uint32_t n = configured_pool_count();
    s.enabled = n > 1;
    s.smart_failover_enabled = config.smart_failover_enabled;
    s.configured_pool_count = n;
    s.active_pool_index = active_pool_index;
    s.active_pool_priority = active_pool_index + 1;
    const router::RouterEndpoint active = endpoint_for_index(active_pool_index);
    s.active_pool_url = active.url;
    s.active_pool_worker = active.worker;
    s.consecutive_failures = consecutive_failures;
    s.backoff_ms = backoff_ms;
    s.switch_count = pool_switch_count;
    s.last_switch_reason = last_switch_reason;
    s.last_failure_reason = last_failure_reason;
    s.last_failure_pool_index = last_failed_pool_index;
    if (last_failed_pool_index) s.last_failure_pool_priority = *last_failed_pool_index + 1;
    s.stale_jobs_flushed_on_switch = stale_jobs_flushed_on_switch;
    s.pending_submit_correlations_cleared = pending_cleared_total;
    s.pending_submit_dropped = dropped_pending_total;
    s.shares_unresolved = pending_submits.size();
    s.pending_share_preserved = held_share.has_value();
    s.event = std::move(event);
    s.telemetry_source = "stratum_v1_client";
    status->with([&](SharedPoolStatus& st) {
        st.failover = s;
        st.active_pool_index = active_pool_index;
        st.pending_submits = s.shares_unresolved;
        st.pending_submits_dropped_total = s.pending_submit_dropped;
    });
    StratumEvent out = StratumEvent::PoolFailover{std::move(s)};
    co_await send_event(status_tx, std::move(out));
}

void StratumV1Client::publish_donation_status() {
    const bool donating = donation_phase == DonationPhase::Donation;
    router::RouterEndpoint ep;
    if (donating) ep = donation_endpoint(donation_pool_index == 1);
    const std::string worker = donating ? brovand_common::wallet_mask::mask_middle(ep.worker) : std::string();
    status->with([&](SharedPoolStatus& st) {
        st.donating = donating;
        st.donation_active_url = donating ? ep.url : std::string();
        st.donation_active_worker = worker;
        st.donation_pool_index = donating ? donation_pool_index : 0;
    });
}

Task<void> StratumV1Client::publish_split_route(bool donation_override) {
    HashrateSplitStatus s;
    std::uint32_t index = 0;
    if (donation_override) {
        s.active_route = split_active ? "donation_override" : "disabled";
        s.active = false;
    } else {
        index = split_route_index();
        s.active_route = split_active ? (index == 1 ? "secondary" : "primary") : "disabled";
        s.active = split_active;
    }
    s.enabled = split_active;
    s.active_pool_index = index;
    s.active_pool_priority = index + 1;
    s.primary_bps = split_primary_bps;
    s.secondary_bps = split_secondary_bps;
    s.cycle_duration_s = config.split_cycle_duration_s;
    if (!donation_override && split_active) {
        s.cycle_remaining_s = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(split_slice_remaining()).count());
        const router::RouterEndpoint route = endpoint_for_index(index);
        s.active_pool_url = route.url;
        s.active_pool_worker = route.worker;
    }
    s.switch_count = split_switch_count;
    s.secondary_shares = split_second_pool_shares;
    s.telemetry_source = "stratum_v1_client";
    status->with([&](SharedPoolStatus& st) { st.hashrate_split = s; });
    StratumEvent out = StratumEvent::HashrateSplit{std::move(s)};
    co_await send_event(status_tx, std::move(out));
}

Task<void> StratumV1Client::flush_before_switch(bool leaving_donation) {
    const std::string_view old_phase = leaving_donation ? "donation" : "user";
    held_share.reset();
    current_job.reset();
    stale_jobs_flushed_on_switch = false;
    recent_share_keys.clear();
    work::StratumJob flush;
    flush.clean_jobs = true;
    flush.difficulty = difficulty;
    auto sent = co_await job_tx.send(std::move(flush));
    if (sent) {
        stale_jobs_flushed_on_switch = true;
        BROVAND_INFO(LOG_TARGET, "Flushed stale clean jobs and work before pool switch",
                     blog::text("old_phase", old_phase));
    } else {
        BROVAND_WARN(LOG_TARGET, "Failed to flush dispatcher before pool switch", blog::text("old_phase", old_phase));
    }
}

void StratumV1Client::log_dropped_share(std::string_view phase, std::uint64_t dropped, const ShareSubmission& share) {
    BROVAND_WARN(LOG_TARGET, "Dropping share while disconnected to keep the mining pipeline flowing",
                 blog::text("phase", phase), blog::text("job_id", share.job_id), blog::text("nonce", share.nonce),
                 blog::text("ntime", share.ntime), blog::field("dropped", dropped));
}

void StratumV1Client::log_dropped_share_summary(std::string_view phase, std::uint64_t dropped) {
    if (dropped == 0) return;
    BROVAND_WARN(LOG_TARGET, "Dropped shares while no Stratum session was active", blog::text("phase", phase),
                 blog::field("dropped", dropped));
}

Task<void> StratumV1Client::sleep_draining_shares(Duration delay, std::string_view phase) {
    if (delay <= Duration::zero()) co_return;
    const Instant deadline = clock->now() + delay;
    std::uint64_t dropped = 0;
    bool shares_open = true;
    while (shares_open) {
        auto timer = clock->sleep_until(deadline);
        auto share = share_rx.recv();
        auto won = co_await brovand_common::runtime::select(std::move(timer), std::move(share));
        if (won.index() == 0) {
            log_dropped_share_summary(phase, dropped);
            co_return;
        }
        auto& got = std::get<1>(won);
        if (!got) {
            shares_open = false;
            break;
        }
        dropped = brovand_common::num::saturating_add(dropped, 1);
        log_dropped_share(phase, dropped, *got);
    }
    co_await clock->sleep_until(deadline);
    log_dropped_share_summary(phase, dropped);
}

void StratumV1Client::observe_failover(FailoverTrigger trigger) {
    if (!config.smart_failover_enabled) return;
    const std::uint32_t a = active_pool_index;
    if (!failover_fsm) failover_fsm.emplace(configured_pool_count());
    const auto step = failover_fsm->step(a);
    const std::string_view trigger_name =
        trigger == FailoverTrigger::TooManyRejections ? "TooManyRejections" : "PoolInactivity";
    if (pool_failover::fsm_drive_enabled(config.smart_failover_drive)) {
        if (!step.selection || *step.selection == a) return;
        BROVAND_INFO(LOG_TARGET,
                     "PoolFailoverFsm DRIVE (armed via BROVA_POOL_FAILOVER_FSM_DRIVE) — applying FSM-recommended "
                     "pool selection to current_pool_index",
                     blog::text("smart_failover", "drive"), blog::field("from_pool_index", a),
                     blog::field("to_pool_index", *step.selection), blog::display("trigger", trigger_name),
                     blog::display("fsm_decided", step.action.debug()));
        active_pool_index = *step.selection;
        return;
    }
    BROVAND_INFO(LOG_TARGET,
                 "PoolFailoverFsm SHADOW (observe-only, NOT acted on) — logged for live comparison vs the shipped "
                 "failover logic before the soak-gated Stage-B flip",
                 blog::text("smart_failover", "shadow"), blog::field("active_pool_index", a),
                 blog::display("trigger", trigger_name), blog::display("fsm_would_decide", step.action.debug()),
                 blog::display("fsm_would_select",
                               step.selection ? fmt::format("Some({})", *step.selection) : std::string("None")));
}

}  // namespace brovand_stratum::v1::client

// The V1 client's run loop: picks the pool of each attempt, connects, runs
// one session at a time, reads how it ended, fails over between the
// configured pools, returns to the primary after a cool-down, backs off, and
// carries out the donation cycle and the hashrate split. While no session
// runs it keeps taking shares from the dispatcher and drops them.

#include <brovand_stratum/v1/client.hpp>

#include "v1/client_internal.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using Duration = brovand_common::clock::Duration;
using Instant = brovand_common::clock::Instant;

namespace {

constexpr std::string_view LOG_TARGET = "brovand_stratum::v1::client";
constexpr std::uint32_t FAILOVER_THRESHOLD = 3;

std::uint64_t whole_secs(Duration d) {
    return d <= Duration::zero() ? 0
                                 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint64_t whole_ms(Duration d) {
    return d <= Duration::zero()
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Task<void> send_state(const StratumV1Client::StatusSender& tx, PoolConnectionState state) {
    StratumEvent event = StratumEvent::StateChanged{state};
    co_await send_event(tx, std::move(event));
}

// Percent as the announcements show it: 2, 2.5, 33.33.
std::string percent_text(double pct) {
    std::string out;
    brovand_common::text::append_display_f64(out, pct);
    return out;
}

void announce_schedules(const StratumV1Client& c) {
    const auto& d = c.config.donation;
    if (c.donation_phase == DonationPhase::Disabled) {
        BROVAND_INFO(LOG_TARGET,
                     "Donation disabled — 100% of hashrate goes to your pool. Enable in [donation] config to support "
                     "open-source development.");
    } else {
        std::string pct;
        brovand_common::text::append_display_f32(pct, d.percent);
        BROVAND_INFO(LOG_TARGET,
                     "Donation enabled: {}% — mining on user pool for {}s, then donation pool for {}s per {}-second "
                     "cycle. Our autotuner saves more than 2% in energy — the donation can pay for itself. Fully "
                     "configurable, fully disableable in Settings.",
                     pct, whole_secs(c.donation_user_len), whole_secs(c.donation_len), d.cycle_duration_s,
                     blog::field("donation_pct", d.percent), blog::field("cycle_s", d.cycle_duration_s),
                     blog::field("user_s", whole_secs(c.donation_user_len)),
                     blog::field("donation_s", whole_secs(c.donation_len)),
                     blog::text("donation_pool", redact_url(d.pool_url)),
                     blog::field("donation_fallback_enabled", d.fallback_enabled),
                     blog::text("donation_fallback_pool", redact_url(d.fallback_pool_url)));
    }
    if (c.split_active) {
        BROVAND_INFO(LOG_TARGET, "User hashrate split enabled: {}% pool #1 / {}% pool #2 using V1 time-sliced routing",
                     percent_text(c.split_primary_bps / 100.0), percent_text(c.split_secondary_bps / 100.0),
                     blog::field("primary_pct", c.split_primary_bps / 100.0),
                     blog::field("secondary_pct", c.split_secondary_bps / 100.0),
                     blog::field("cycle_s", c.config.split_cycle_duration_s),
                     blog::field("primary_s", whole_secs(c.split_primary_len)),
                     blog::field("secondary_s", whole_secs(c.split_secondary_len)),
                     blog::text("primary_pool", redact_url(c.config.url)),
                     blog::text("secondary_pool",
                                c.config.failover1 ? redact_url(c.config.failover1->url) : std::string("unconfigured")));
    } else if (split_requested(c.config)) {
        BROVAND_WARN(LOG_TARGET,
                     "User hashrate split was requested but not activated; falling back to normal failover routing",
                     blog::field("primary_bps", c.split_primary_bps),
                     blog::field("secondary_bps", c.split_secondary_bps));
    }
}

}  // namespace

Task<void> StratumV1Client::run(std::optional<Duration> fallback_window) {
    const std::uint32_t pool_count = configured_pool_count();
    std::optional<Instant> fallback_deadline;
    if (fallback_window) fallback_deadline = clock->now() + *fallback_window;
    connection::ReconnectBackoff backoff{1000, 60000, 0};

    BROVAND_INFO(LOG_TARGET, "Stratum V1 client starting — connecting to pool to receive mining jobs and submit shares",
                 blog::field("pool_count", pool_count), blog::text("primary_pool", redact_url(config.url)),
                 blog::text("worker", brovand_common::wallet_mask::mask_middle(config.worker)),
                 blog::field("version_rolling", config.version_rolling),
                 blog::field("hash_on_disconnect", config.hash_on_disconnect));
    if (config.version_rolling) {
        BROVAND_INFO(LOG_TARGET,
                     "ASICBoost (BIP 310 version rolling) is ENABLED — this gives ~20% hashrate boost by rolling bits "
                     "in the block header version field");
    }
    std::string startup = "startup";
    co_await publish_pool_switch(std::move(startup), 0, 0);
    co_await publish_split_route(false);
    announce_schedules(*this);

    const auto fallback_due = [&] { return fallback_deadline && clock->now() >= *fallback_deadline; };

    for (;;) {
        // 1. Fallback window.
        if (fallback_due()) {
            BROVAND_INFO(LOG_TARGET, "Auto mode: V1 fallback window expired, returning control to SV2",
                         blog::field("retry_interval_s", whole_secs(*fallback_window)));
            co_return;
        }

        // 2-4. Target, donation status, timers.
        const std::uint32_t target_index = split_active ? split_route_index() : active_pool_index;
        const bool donation = donation_phase == DonationPhase::Donation;
        const router::RouterEndpoint target =
            donation ? donation_endpoint(donation_pool_index == 1) : endpoint_for_index(target_index);
        publish_donation_status();
        const Duration phase_left = donation_phase_remaining();
        const Duration split_left = (!donation && split_active) ? split_slice_remaining() : Duration::zero();

        // 5-6. Address.
        connection::PoolAddress address;
        if (reconnect_target) {
            address = std::move(*reconnect_target);
            reconnect_target.reset();
            BROVAND_INFO(LOG_TARGET, "Using pool-directed reconnect target", blog::text("host", address.host),
                         blog::field("port", address.port), blog::field("tls", address.tls));
        } else {
            auto split = connection::split_pool_url(target.url);
            if (!split) {
                BROVAND_ERROR(LOG_TARGET,
                              "Invalid pool URL — format should be 'stratum+tcp://hostname:port' (e.g., "
                              "stratum+tcp://stratum.braiins.com:3333)",
                              blog::text("e", split.error().message()), blog::text("url", redact_url(target.url)));
                if (donation) {
                    if (!try_donation_fallback("invalid_donation_pool_url")) {
                        BROVAND_WARN(LOG_TARGET, "Donation pool URL invalid — resuming user pool mining");
                        return_to_user_phase();
                    }
                    continue;
                }
                if (!split_active) active_pool_index = (active_pool_index + 1) % pool_count;
                co_await sleep_draining_shares(std::chrono::seconds(1), "invalid pool url");
                continue;
            }
            address = std::move(*split);
        }

        // 7-8. Announce.
        if (donation) {
            BROVAND_INFO(LOG_TARGET, "Connecting to donation pool {}:{} for {}s", address.host, address.port,
                         whole_secs(phase_left), blog::text("host", address.host), blog::field("port", address.port),
                         blog::field("tls", address.tls), blog::field("phase_remaining_s", whole_secs(phase_left)));
        } else {
            const std::optional<std::uint64_t> split_remaining =
                split_active ? std::optional<std::uint64_t>(whole_secs(split_left)) : std::nullopt;
            BROVAND_INFO(LOG_TARGET,
                         "Connecting to pool {}:{} (pool #{}) — establishing TCP socket for Stratum JSON-RPC",
                         address.host, address.port, target_index + 1, blog::field("pool_index", target_index + 1),
                         blog::text("host", address.host), blog::field("port", address.port),
                         blog::field("tls", address.tls),
                         blog::text("worker", brovand_common::wallet_mask::mask_middle(target.worker)),
                         blog::field("split_route", split_active), blog::debug("split_remaining_s", split_remaining));
        }
        co_await send_state(status_tx, donation ? PoolConnectionState::Donating : PoolConnectionState::Connecting);
        co_await publish_split_route(donation);

        // 9. Connect, draining shares meanwhile.
        std::expected<StratumConnection, ConnectionError> connected = std::unexpected(ConnectionError{});
        {
            const auto executor = co_await boost::asio::this_coro::executor;
            brovand_common::runtime::TaskScope scope(executor);
            auto connect = StratumConnection::connect(*clock, address.host, address.port, address.tls,
                                                      connection::CONNECT_TIMEOUT,
                                                      trust ? *trust : connection::TrustStore::built_in());
            auto handle = scope.spawn(std::move(connect));
            std::uint64_t dropped = 0;
            bool shares_open = true;
            std::optional<brovand_common::runtime::JoinResult<std::expected<StratumConnection, ConnectionError>>> done;
            while (!done) {
                if (!shares_open) {
                    done = co_await handle.join();
                    break;
                }
                auto join = handle.join();
                auto share = share_rx.recv();
                auto won = co_await brovand_common::runtime::select(std::move(join), std::move(share));
                if (won.index() == 0) {
                    done = std::move(std::get<0>(won));
                } else if (auto& got = std::get<1>(won); got) {
                    dropped = brovand_common::num::saturating_add(dropped, 1);
                    log_dropped_share("connect", dropped, *got);
                } else {
                    shares_open = false;
                }
            }
            log_dropped_share_summary("connect", dropped);
            if (*done) {
                connected = std::move(**done);
            } else {
                connected = std::unexpected(ConnectionError{});
            }
        }

        std::string failure_reason;
        if (!connected) {
            // 10. Connect failed.
            const std::string error_text = connected.error().message();
            failure_reason = "connect_error:" + error_text;
            if (donation) {
                if (!try_donation_fallback("donation_connect_error")) {
                    BROVAND_WARN(LOG_TARGET,
                                 "Donation pool unreachable — resuming user pool mining. No penalty, no lost mining "
                                 "time. Will retry next cycle.",
                                 blog::text("e", error_text), blog::text("donation_url", redact_url(target.url)));
                    return_to_user_phase();
                }
                continue;
            }
            BROVAND_ERROR(LOG_TARGET,
                          "Failed to connect to pool {}:{} — check internet connection, DNS resolution, firewall "
                          "rules, or pool server status",
                          address.host, address.port, blog::text("e", error_text), blog::text("host", address.host),
                          blog::field("port", address.port));
        } else {
            // 11. Session.
            const auto [accepted_before, jobs_before] =
                status->with([](SharedPoolStatus& st) { return std::pair{st.accepted, st.jobs}; });
            const Instant session_start = clock->now();
            SessionParams params;
            params.target = PoolTarget{target.url, target.worker, target.password};
            params.donation_connection = donation;
            params.target_index = target_index;
            params.phase_time_left = phase_left;
            params.split_time_left = split_left;
            if (fallback_deadline) {
                const Instant now = clock->now();
                params.fallback_time_left = now >= *fallback_deadline ? Duration::zero() : *fallback_deadline - now;
            }
            const bool tls = address.tls;
            SessionResult result = std::unexpected(StratumV1Error{});
            if (session_runner) {
                auto session = session_runner(*this, std::move(*connected), std::move(params));
                result = co_await std::move(session);
            } else {
                result = co_await run_session(std::move(*connected), std::move(params));
            }

            // 12. Session end bookkeeping.
            if (!pending_submits.empty()) {
                const Instant now = clock->now();
                BROVAND_WARN(LOG_TARGET, "Clearing orphaned pending submit correlations from an ended session",
                             blog::text("context", donation ? "donation_session_end" : "user_session_end"),
                             blog::field("orphaned", pending_submits.size()),
                             blog::field("oldest_age_ms", whole_ms(now - pending_submits.front().sent_at)),
                             blog::field("newest_age_ms", whole_ms(now - pending_submits.back().sent_at)));
            }
            orphaned_submits = pending_submits.size();
            pending_cleared_total += orphaned_submits;
            pending_submits.clear();
            const Duration session_len = clock->now() - session_start;
            const auto [accepted_after, jobs_after] = status->with([&](SharedPoolStatus& st) {
                st.pending_submits = 0;
                st.pending_submits_dropped_total = dropped_pending_total;
                return std::pair{st.accepted, st.jobs};
            });
            if (jobs_after > jobs_before && (accepted_after > accepted_before || whole_secs(session_len) >= 30) &&
                !donation) {
                backoff.attempt = 0;
            }

            const std::string pool = redact_url(target.url);
            if (result) {
                const SessionEnd& end = *result;
                if (end.get_if<SessionEnd::ShareChannelClosed>()) {
                    failure_reason = "session_clean_end";
                    BROVAND_INFO(LOG_TARGET, "Pool session ended cleanly — will reconnect", blog::text("pool", pool));
                } else if (end.get_if<SessionEnd::FallbackWindowElapsed>()) {
                    failure_reason = "auto_retry_sv2";
                    BROVAND_INFO(LOG_TARGET, "Auto mode: leaving V1 fallback to retry preferred SV2 endpoint",
                                 blog::text("pool", pool));
                } else if (end.get_if<SessionEnd::DonationPhaseElapsed>()) {
                    // Phase boundary.
                    co_await flush_before_switch(donation);
                    if (donation) donated_total_s += whole_secs(donation_len);
                    if (donation_phase == DonationPhase::User) {
                        donation_phase = DonationPhase::Donation;
                        donation_pool_index = 0;
                        std::string pct;
                        brovand_common::text::append_display_f32(pct, config.donation.percent);
                        BROVAND_INFO(LOG_TARGET,
                                     "Donation cycle: switching to Zelvane donation pool for {}s ({}% of hashrate). "
                                     "This is voluntary — disable in Settings.",
                                     whole_secs(donation_len), pct, blog::field("donation_pct", config.donation.percent),
                                     blog::field("duration_s", whole_secs(donation_len)));
                    } else if (donation_phase == DonationPhase::Donation) {
                        donation_phase = DonationPhase::User;
                        donation_pool_index = 0;
                        BROVAND_INFO(LOG_TARGET,
                                     "Donation cycle complete: returning to user pool. Total donated this session: {}s, "
                                     "{} shares.",
                                     donated_total_s, donation_shares_submitted);
                    }
                    publish_donation_status();
                    const bool now_donating = donation_phase == DonationPhase::Donation;
                    StratumEvent::Donation ev;
                    ev.donating = now_donating;
                    ev.pool_index = donation_pool_index;
                    ev.percent = config.donation.percent;
                    if (now_donating) {
                        const auto ep = donation_endpoint(donation_pool_index == 1);
                        ev.active_url = ep.url;
                        ev.active_worker = ep.worker;
                    }
                    ev.remaining_s = whole_secs(donation_phase_remaining());
                    StratumEvent event = std::move(ev);
                    co_await send_event(status_tx, std::move(event));
                    co_await publish_split_route(now_donating);
                    continue;
                } else if (end.get_if<SessionEnd::SplitSliceElapsed>()) {
                    co_await flush_before_switch(false);
                    split_switch_count = brovand_common::num::saturating_add(split_switch_count, 1);
                    co_await publish_split_route(false);
                    continue;
                } else if (const auto* rc = end.get_if<SessionEnd::Reconnect>()) {
                    BROVAND_INFO(LOG_TARGET, "Honoring pool-directed reconnect to {}:{}", rc->host, rc->port,
                                 blog::text("host", rc->host), blog::field("port", rc->port),
                                 blog::field("wait_seconds", rc->wait_seconds));
                    const Duration delay =
                        std::max<Duration>(std::chrono::seconds(rc->wait_seconds), backoff.next_delay());
                    connection::PoolAddress next{rc->host, rc->port, tls};
                    // The session is over: for as long as the pool asked us
                    // to wait, no interface may show it connected.
                    co_await send_state(status_tx, PoolConnectionState::Disconnected);
                    status->with([](SharedPoolStatus& st) { st.connected = false; });
                    co_await sleep_draining_shares(delay, "pool-directed reconnect");
                    reconnect_target = std::move(next);
                    continue;
                }
            } else {
                const StratumV1Error& error = result.error();
                const std::string error_text = error.message();
                const bool timeout = error.kind == StratumV1Error::Kind::HandshakeTimeout;
                const bool refused = error.kind == StratumV1Error::Kind::AuthorizationFailed;
                if (donation) {
                    const char* reason = timeout   ? "donation_handshake_timeout"
                                         : refused ? "donation_authorization_failed"
                                                   : "donation_session_error";
                    if (!try_donation_fallback(reason)) {
                        if (timeout) {
                            BROVAND_WARN(LOG_TARGET, "Donation pool handshake timed out — resuming user pool mining");
                            return_to_user_phase();
                        } else if (refused) {
                            BROVAND_ERROR(LOG_TARGET,
                                          "Donation pool rejected credentials — disabling donation for this session. "
                                          "User mining continues normally.",
                                          blog::text("reason", error.detail));
                            donation_phase = DonationPhase::Disabled;
                        } else {
                            BROVAND_WARN(LOG_TARGET,
                                         "Donation pool session error — resuming user pool mining. No penalty, no lost "
                                         "mining time.",
                                         blog::text("error", error_text));
                            return_to_user_phase();
                        }
                    }
                    continue;
                }
                if (timeout) {
                    failure_reason = "handshake_timeout";
                    BROVAND_WARN(LOG_TARGET,
                                 "Pool handshake timed out after 30s — the pool server may be overloaded or not "
                                 "responding. Will try next pool.",
                                 blog::text("pool", pool));
                } else if (refused) {
                    failure_reason = "authorization_failed";
                    BROVAND_ERROR(LOG_TARGET,
                                  "Pool REJECTED our worker credentials. For solo mining pools, the worker name must be "
                                  "a valid bitcoin address. For regular pools, check your account settings.",
                                  blog::text("pool", pool),
                                  blog::text("worker", brovand_common::wallet_mask::mask_middle(target.worker)),
                                  blog::text("reason", error.detail));
                } else {
                    failure_reason = "session_error:" + error_text;
                    BROVAND_WARN(LOG_TARGET, "Pool session ended with error — will reconnect automatically",
                                 blog::text("pool", pool), blog::text("error", error_text));
                }
            }
        }

        // Failure path.
        last_failure_reason = failure_reason;
        last_failed_pool_index = target_index;
        co_await send_state(status_tx, failure_reason == "authorization_failed" ? PoolConnectionState::AuthFailed
                                                                                : PoolConnectionState::Disconnected);
        status->with([](SharedPoolStatus& st) { st.connected = false; });
        if (config.hash_on_disconnect && current_job) {
            BROVAND_INFO(LOG_TARGET,
                         "Hash-on-disconnect note — ASICs continue hashing the last job while we reconnect. This "
                         "prevents thermal shock from sudden power changes and doesn't waste electricity. (Note: a "
                         "same-pool reconnect keeps the last job active regardless of this flag; only a pool switch "
                         "flushes work.)");
        }
        if (fallback_due()) {
            BROVAND_INFO(LOG_TARGET, "Auto mode: retrying SV2 after temporary V1 fallback");
            co_return;
        }
        if (!split_active && backoff.attempt >= FAILOVER_THRESHOLD) {
            const Instant now = clock->now();
            if (active_pool_index == 0) primary_left_at = now;
            const std::uint32_t old_index = active_pool_index;
            std::uint32_t new_index = 0;
            enum class Decision : std::uint8_t { StableReturn, Failover, Exhausted } decision;
            if (active_pool_index != 0 && primary_left_at && config.primary_return_stability_secs != 0 &&
                whole_secs(now - *primary_left_at) >= config.primary_return_stability_secs) {
                decision = Decision::StableReturn;
            } else {
                new_index = (active_pool_index + 1) % pool_count;
                decision = new_index != 0 ? Decision::Failover : Decision::Exhausted;
            }
            co_await flush_before_switch(donation);
            pool_switch_count = brovand_common::num::saturating_add(pool_switch_count, 1);
            switch (decision) {
            case Decision::StableReturn:
                last_switch_reason = "primary_stable_return";
                BROVAND_INFO(LOG_TARGET,
                             "Stable-primary-return: returning to primary pool #1 ({}) after {}s anti-flap cool-down",
                             redact_url(config.url), config.primary_return_stability_secs,
                             blog::field("old_pool", old_index + 1), blog::text("new_url", redact_url(config.url)),
                             blog::field("cooldown_s", config.primary_return_stability_secs));
                backoff.attempt = 0;
                break;
            case Decision::Failover: {
                last_switch_reason = "consecutive_failure_threshold";
                const std::string new_url = redact_url(endpoint_for_index(new_index).url);
                BROVAND_INFO(LOG_TARGET, "Failover: switching to pool #{} ({}) after 3 consecutive failures on pool #{}",
                             new_index + 1, new_url, old_index + 1, blog::field("old_pool", old_index + 1),
                             blog::field("new_pool", new_index + 1), blog::text("new_url", new_url));
                backoff.attempt = 0;
                break;
            }
            case Decision::Exhausted:
                last_switch_reason = "all_configured_pools_exhausted";
                BROVAND_WARN(LOG_TARGET, "All {} pools exhausted in this cycle — backoff continues", pool_count);
                break;
            }
            active_pool_index = new_index;
            std::string pool_switch = "pool_switch";
            co_await publish_pool_switch(std::move(pool_switch), backoff.attempt, 0);
        }
        const Duration delay = backoff.next_delay();
        std::string reconnect_backoff = "reconnect_backoff";
        co_await publish_pool_switch(std::move(reconnect_backoff), backoff.attempt, whole_ms(delay));
        std::string secs;
        brovand_common::text::append_display_f64(secs, static_cast<double>(delay.count()) / 1e9);
        BROVAND_INFO(LOG_TARGET, "Waiting {}s before reconnect (exponential backoff, attempt {})", secs,
                     backoff.attempt, blog::field("delay_ms", whole_ms(delay)),
                     blog::field("attempt", backoff.attempt));
        co_await sleep_draining_shares(delay, "reconnect backoff");
    }
}

}  // namespace brovand_stratum::v1::client

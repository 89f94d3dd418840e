#include <brovand/modes/default/tasks/pool_state.hpp>

#include "runtime/unix_time.hpp"

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

namespace brovand::daemon {

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
namespace hw = runtime::hardware_info;
namespace share_history = brovand_api::share_history;
using brovand_api_types::MiningSyncEventKind;
using brovand_api_types::WsMiningSyncMessage;
using brovand_stratum::PoolConnectionState;
using brovand_stratum::StratumEvent;
using brovand_common::runtime::Task;

constexpr std::uint16_t ACCEPTED_FLASH_MS = 150;
constexpr std::uint16_t REJECTED_FLASH_MS = 300;
constexpr double LUCKY_FACTOR = 10.0;
constexpr double INTENSITY_RATIO_CAP = 24.0;

double non_negative(double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; }

bool proven(const std::optional<double>& d) { return d && std::isfinite(*d) && *d > 0.0; }

brovand_hal::led::LedPattern pattern_for(PoolConnectionState s) {
    switch (s) {
        case PoolConnectionState::Connecting:
            return brovand_hal::led::LedPattern::Initializing;
        case PoolConnectionState::Authorized:
        case PoolConnectionState::Alive:
        case PoolConnectionState::Donating:
            return brovand_hal::led::LedPattern::Mining;
        case PoolConnectionState::Disconnected:
        case PoolConnectionState::AuthFailed:
            break;
    }
    return brovand_hal::led::LedPattern::PoolDisconnected;
}

constexpr std::string_view STRATUM_STATUS = "stratum_status";
constexpr std::string_view LOCAL_ACCOUNTING = "local_accounting";

std::optional<std::string> submitted(const brovand_stratum::ShareSubmission* sub, std::string brovand_stratum::ShareSubmission::*field) {
    if (sub == nullptr) return std::nullopt;
    return sub->*field;
}

// The pool a status names as the one hashed for becomes the shown one;
// during a donation window the shown pool stays the user's.
void show_pool_in_use(brovand_api::PoolState& p, const std::string& url, const std::string& worker) {
    if (url.empty() || p.donating) return;
    p.url = url;
    if (!worker.empty()) p.worker = worker;
}

// Everything the loop keeps between events.
struct PoolFold {
    PoolStateInputs in;
    hw::ShareAccounting account;

    std::uint64_t now_ms() const { return unix_ms(in.clock->wall_now()); }
    // For the energy account, which must not follow wall-clock steps.
    std::uint64_t monotonic_ms() const { return brovand_common::clock::monotonic_ms(in.clock->now()); }

    void led(brovand_hal::led::LedCommand command) const {
        if (in.leds) (void)in.leds->try_send(std::move(command));
    }

    hw::ShareEfficiency publish_efficiency() {
        hw::ShareEfficiency e = hw::share_efficiency_snapshot(account);
        if (in.efficiency) (void)in.efficiency->send(e);
        return e;
    }

    void remember(share_history::ShareHistoryEntry entry) const {
        if (in.share_history) share_history::push_recent_share(*in.share_history, std::move(entry));
    }

    template <class F>
    void modify(F&& change) const {
        in.runtime.send_modify([&change](brovand_api::MinerState& s) { change(s.pool); });
    }

    double pool_difficulty() const { return in.runtime.borrow()->pool.difficulty; }

    void on_power() {
        const PowerReading reading = *in.power.borrow_and_update();
        account.advance(monotonic_ms());
        account.power_w = non_negative(reading.watts);
        account.power_source = reading.source;
        account.calibrated = reading.calibrated;
        modify([e = publish_efficiency()](brovand_api::PoolState& p) mutable { p.share_efficiency = std::move(e); });
    }

    void on_state(PoolConnectionState state) {
        const std::string word(brovand_stratum::pool_connection_state_name(state));
        BROVAND_INFO(TARGET, "Pool: {}", pool_state_description(state), blog::text("state", word));
        modify([&word, state](brovand_api::PoolState& p) {
            p.status = word;
            // The V2 figures and the encryption are the running connection's;
            // the next session's handshake publishes its own.
            if (state == PoolConnectionState::Disconnected) {
                p.sv2_session.reset();
                p.encrypted = false;
            }
        });
        (void)in.mining_sync.send(pool_state_sync_text(state, now_ms()));
        led(brovand_hal::led::SetPattern{pattern_for(state)});
    }

    void on_accepted(const StratumEvent::ShareAccepted& share) {
        const std::uint64_t now = now_ms();
        AcceptedShareView view = accepted_share_view(share, pool_difficulty(), now);
        (void)in.mining_sync.send(view.message.to_json());
        remember(std::move(view.entry));
        const auto* sub = share.share ? &*share.share : nullptr;
        BROVAND_INFO(TARGET,
                     "Share ACCEPTED - pool confirmed target-difficulty work; achieved difficulty is shown only when "
                     "locally proven",
                     blog::text("job_id", share.job_id), blog::display("pool_target_difficulty", view.target),
                     blog::debug("achieved_difficulty", view.achieved),
                     blog::debug("nonce", submitted(sub, &brovand_stratum::ShareSubmission::nonce)),
                     blog::debug("ntime", submitted(sub, &brovand_stratum::ShareSubmission::ntime)),
                     blog::debug("extranonce2", submitted(sub, &brovand_stratum::ShareSubmission::extranonce2)),
                     blog::debug("version_bits", sub ? sub->version_bits : std::nullopt));
        account.advance(monotonic_ms());
        ++account.accepted_share_count;
        account.accepted_difficulty_sum += std::max(view.target, 0.0);
        if (view.achieved) account.achieved_difficulty_sum += *view.achieved;
        hw::ShareEfficiency efficiency = publish_efficiency();
        in.runtime.send_modify([&efficiency, now](brovand_api::MinerState& s) {
            ++s.accepted;
            s.pool.last_share_s = now / 1000;
            s.pool.share_efficiency = std::move(efficiency);
        });
        led(brovand_hal::led::FlashAccepted{ACCEPTED_FLASH_MS});
        if (!in.first_share->exchange(true)) {
            namespace bpt = brovand_api::boot_phase_tracker;
            if (in.boot_phases) bpt::record_phase(*in.boot_phases, bpt::BootPhase::FirstShareAccepted, in.clock->wall_now());
            BROVAND_INFO(TARGET, "BROVA_OS boot phase: first share accepted", blog::display("phase", "FirstShareAccepted"),
                         blog::text("job_id", share.job_id), blog::display("pool_target_difficulty", view.target));
        }
    }

    void on_rejected(const StratumEvent::ShareRejected& share) {
        const double target = std::max(pool_difficulty(), 1.0);
        const std::uint64_t now = now_ms();
        RejectedShareView view = rejected_share_view(share, target, now);
        (void)in.mining_sync.send(view.message.to_json());
        remember(std::move(view.entry));
        const auto* sub = share.share ? &*share.share : nullptr;
        BROVAND_WARN(TARGET,
                     "Share REJECTED by pool — occasional rejects are normal, but many in a row could mean stale work "
                     "or clock drift",
                     blog::text("job_id", share.job_id), blog::field("error_code", share.error_code),
                     blog::text("error", share.error),
                     blog::debug("nonce", submitted(sub, &brovand_stratum::ShareSubmission::nonce)),
                     blog::debug("ntime", submitted(sub, &brovand_stratum::ShareSubmission::ntime)),
                     blog::debug("version_bits", sub ? sub->version_bits : std::nullopt));
        const auto reason = static_cast<std::size_t>(brovand_stratum::acceptance_tracker::classify_reject(share.error_code, share.error));
        in.runtime.send_modify([reason](brovand_api::MinerState& s) {
            ++s.rejected;
            std::uint64_t& count = s.pool.reject_reason_counts[reason];
            if (count < UINT64_MAX) ++count;
            s.pool.reject_reason_counts_source = STRATUM_STATUS;
        });
        led(brovand_hal::led::FlashRejected{REJECTED_FLASH_MS});
    }

    void on_failover(const brovand_stratum::PoolFailoverStatus& status) {
        BROVAND_DEBUG(TARGET, "Pool failover state updated", blog::field("active_pool", status.active_pool_index),
                      blog::text("event", status.event), blog::field("switch_count", status.switch_count),
                      blog::debug("reason", status.last_switch_reason));
        modify([&status](brovand_api::PoolState& p) {
            show_pool_in_use(p, status.active_pool_url, status.active_pool_worker);
            p.failover = status;
            p.failover_source = STRATUM_STATUS;
        });
    }

    void on_split(const brovand_stratum::HashrateSplitStatus& status) {
        BROVAND_DEBUG(TARGET, "Hashrate split state updated", blog::field("enabled", status.enabled),
                      blog::text("route", status.active_route), blog::field("active_pool", status.active_pool_index),
                      blog::field("remaining_s", status.cycle_remaining_s));
        modify([&status](brovand_api::PoolState& p) {
            // While a split route is in force the unit hashes for its pool,
            // which the failover status (the primary) does not name.
            if (status.active) show_pool_in_use(p, status.active_pool_url, status.active_pool_worker);
            p.hashrate_split = status;
            p.hashrate_split_source = STRATUM_STATUS;
        });
    }

    void on_donation(const StratumEvent::Donation& e) {
        if (e.donating) {
            BROVAND_INFO(TARGET,
                         "Donation mining active ({}%) — supporting open-source development. Disable in Settings if "
                         "you prefer.",
                         brovand_common::text::display_f32(e.percent), blog::display("percent", e.percent),
                         blog::field("remaining_s", e.remaining_s),
                         blog::text("active_url", brovand_stratum::redact_url(e.active_url)),
                         blog::text("active_worker", brovand_common::wallet_mask::mask_middle(e.active_worker)),
                         blog::field("pool_index", e.pool_index));
        } else {
            BROVAND_INFO(TARGET, "Returned to user pool mining");
        }
        modify([&e](brovand_api::PoolState& p) {
            p.donating = e.donating;
            p.donation_active_url = e.active_url;
            p.donation_active_worker = e.active_worker;
            p.donation_pool_index = e.pool_index;
            p.donating_source = STRATUM_STATUS;
        });
    }

    void on_fallback(const StratumEvent::AutoFallback& e) {
        if (!e.active) {
            BROVAND_INFO(TARGET, "Auto pool mode returned to the preferred endpoint");
            modify([](brovand_api::PoolState& p) {
                p.auto_fallback_active = false;
                p.auto_retry_sv2_after_s.reset();
                p.auto_fallback_reason.reset();
                p.auto_fallback_source = STRATUM_STATUS;
            });
            return;
        }
        BROVAND_WARN(TARGET, "Auto pool mode is temporarily running on V1 fallback",
                     blog::field("retry_after_s", e.retry_after_s), blog::text("reason", e.reason));
        modify([&e, this](brovand_api::PoolState& p) {
            if (!in.addresses.v1_url.empty() && !p.donating) p.url = in.addresses.v1_url;
            p.auto_fallback_active = true;
            p.auto_retry_sv2_after_s = e.retry_after_s;
            p.auto_fallback_reason = e.reason;
            p.protocol = "sv1";
            p.encrypted = false;
            p.sv2_session.reset();
            p.auto_fallback_source = STRATUM_STATUS;
            p.encrypted_source = STRATUM_STATUS;
            p.sv2_session_source = STRATUM_STATUS;
        });
    }

    void on_session(const brovand_stratum::Sv2SessionStats& st) {
        BROVAND_INFO(TARGET, "SV2 session metadata update — encrypted Noise_NX transport active",
                     blog::text("cipher", st.cipher_suite), blog::field("handshake_ms", st.handshake_latency_ms),
                     blog::text("pubkey", st.pool_pubkey_fingerprint), blog::debug("channel_id", st.channel_id),
                     blog::field("nonce_tx", st.noise_nonce_tx), blog::field("nonce_rx", st.noise_nonce_rx),
                     blog::field("encrypted_bytes", st.bytes_encrypted),
                     blog::field("decrypted_bytes", st.bytes_decrypted), blog::field("msgs_sent", st.messages_sent),
                     blog::field("msgs_recv", st.messages_received));
        modify([&st, this](brovand_api::PoolState& p) {
            if (!in.addresses.sv2_url.empty() && !p.donating) p.url = in.addresses.sv2_url;
            p.protocol = "sv2";
            p.encrypted = true;
            p.sv2_session = st;
            p.encrypted_source = STRATUM_STATUS;
            p.sv2_session_source = STRATUM_STATUS;
        });
    }

    void custom_job(brovand_api::CustomJobRecord record) const {
        record.updated_at_s = now_ms() / 1000;
        modify([&record](brovand_api::PoolState& p) { p.last_custom_job = std::move(record); });
    }

    void on_event(const StratumEvent& event) {
        std::visit(
            [this](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, StratumEvent::StateChanged>) {
                    on_state(e.state);
                } else if constexpr (std::is_same_v<T, StratumEvent::DifficultyChanged>) {
                    BROVAND_INFO(TARGET,
                                 "Pool difficulty changed — this controls how hard each share is to find (lower = "
                                 "more shares, higher = fewer but worth more)",
                                 blog::display("difficulty", e.difficulty));
                    modify([d = e.difficulty](brovand_api::PoolState& p) { p.difficulty = d; });
                } else if constexpr (std::is_same_v<T, StratumEvent::ShareAccepted>) {
                    on_accepted(e);
                } else if constexpr (std::is_same_v<T, StratumEvent::ShareRejected>) {
                    on_rejected(e);
                } else if constexpr (std::is_same_v<T, StratumEvent::PoolMessage>) {
                    BROVAND_INFO(TARGET, "Message from pool operator", blog::text("message", e.message));
                } else if constexpr (std::is_same_v<T, StratumEvent::ReconnectRequested>) {
                    BROVAND_INFO(TARGET, "Pool requested reconnect to different server — load balancing or maintenance",
                                 blog::text("host", e.host), blog::field("port", e.port), blog::field("wait_s", e.wait_s));
                } else if constexpr (std::is_same_v<T, StratumEvent::PoolFailover>) {
                    on_failover(e.status);
                } else if constexpr (std::is_same_v<T, StratumEvent::HashrateSplit>) {
                    on_split(e.status);
                } else if constexpr (std::is_same_v<T, StratumEvent::Latency>) {
                    BROVAND_DEBUG(TARGET, "Pool latency", blog::field("latency_ms", e.latency_ms));
                    modify([ms = e.latency_ms](brovand_api::PoolState& p) {
                        p.latency_ms = ms;
                        p.latency_ms_source = STRATUM_STATUS;
                    });
                } else if constexpr (std::is_same_v<T, StratumEvent::Donation>) {
                    on_donation(e);
                } else if constexpr (std::is_same_v<T, StratumEvent::AutoFallback>) {
                    on_fallback(e);
                } else if constexpr (std::is_same_v<T, StratumEvent::LocalAccounting>) {
                    modify([&e](brovand_api::PoolState& p) {
                        p.rolling_acceptance_pct_30min = e.acceptance_pct;
                        p.rolling_acceptance_count_30min = e.total;
                        p.rolling_acceptance_accepted_30min = e.accepted;
                        p.rolling_acceptance_source = LOCAL_ACCOUNTING;
                    });
                } else if constexpr (std::is_same_v<T, StratumEvent::Sv2Session>) {
                    on_session(e.stats);
                } else if constexpr (std::is_same_v<T, StratumEvent::JdCustomJobDeclared>) {
                    BROVAND_INFO(TARGET, "SV2 custom job declared to upstream pool", blog::field("channel_id", e.channel_id),
                                 blog::field("request_id", e.request_id), blog::field("template_id", e.template_id));
                    custom_job({.status = "declared", .channel_id = e.channel_id, .request_id = e.request_id,
                                .template_id = e.template_id});
                } else if constexpr (std::is_same_v<T, StratumEvent::JdCustomJobAccepted>) {
                    BROVAND_INFO(TARGET, "SV2 custom job accepted and dispatched", blog::field("channel_id", e.channel_id),
                                 blog::field("request_id", e.request_id), blog::field("template_id", e.template_id),
                                 blog::field("job_id", e.job_id));
                    custom_job({.status = "accepted", .channel_id = e.channel_id, .request_id = e.request_id,
                                .template_id = e.template_id, .job_id = e.job_id});
                } else if constexpr (std::is_same_v<T, StratumEvent::JdCustomJobRejected>) {
                    BROVAND_WARN(TARGET, "SV2 custom job rejected by upstream pool", blog::field("channel_id", e.channel_id),
                                 blog::field("request_id", e.request_id), blog::field("template_id", e.template_id),
                                 blog::text("reason", e.reason));
                    custom_job({.status = "rejected", .channel_id = e.channel_id, .request_id = e.request_id,
                                .template_id = e.template_id, .last_error = e.reason});
                }
            },
            event.kind);
    }
};

}  // namespace

std::atomic<bool>& process_first_share_accepted() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string_view pool_state_description(PoolConnectionState state) {
    switch (state) {
        case PoolConnectionState::Disconnected:
            return "Lost connection to pool — will auto-reconnect";
        case PoolConnectionState::Connecting:
            return "Establishing TCP connection to pool server";
        case PoolConnectionState::Authorized:
            return "Pool accepted our worker credentials — ready to receive jobs";
        case PoolConnectionState::Alive:
            return "Actively receiving jobs and submitting shares — mining!";
        case PoolConnectionState::Donating:
            return "Optional donation mining active (transparent, configurable)";
        case PoolConnectionState::AuthFailed:
            return "Pool REJECTED our worker credentials — check the worker name / wallet address (solo pools require "
                   "a valid BTC address)";
    }
    return "Lost connection to pool — will auto-reconnect";
}

std::string pool_state_sync_text(PoolConnectionState state, std::uint64_t now_ms) {
    WsMiningSyncMessage m;
    m.timestamp_ms = now_ms;
    m.event = MiningSyncEventKind::AuthorizeState;
    m.count = 1;
    const bool authorized = state == PoolConnectionState::Authorized || state == PoolConnectionState::Alive ||
                            state == PoolConnectionState::Donating;
    const std::string word =
        state == PoolConnectionState::Alive
            ? std::string("mining")
            : brovand_common::ascii_case::to_lower(brovand_stratum::pool_connection_state_name(state));
    return m.to_json_with_extra({{"pool_authorized", authorized}, {"authorize_state", word}});
}

AcceptedShareView accepted_share_view(const StratumEvent::ShareAccepted& share, double pool_difficulty,
                                      std::uint64_t now_ms) {
    AcceptedShareView v;
    v.target = std::max(share.pool_target_difficulty > 0.0 ? share.pool_target_difficulty : pool_difficulty, 1.0);
    const std::optional<double> achieved = share.share ? share.share->achieved_difficulty : std::nullopt;
    double intensity = 0.25;
    MiningSyncEventKind kind = MiningSyncEventKind::ShareAccepted;
    if (proven(achieved)) {
        v.achieved = *achieved;
        intensity = std::min(*achieved / v.target, INTENSITY_RATIO_CAP) / INTENSITY_RATIO_CAP;
        if (*achieved >= LUCKY_FACTOR * v.target) kind = MiningSyncEventKind::LuckyShare;
    }
    auto& m = v.message;
    m.timestamp_ms = now_ms;
    m.event = kind;
    m.job_id = share.job_id;
    m.difficulty = v.achieved;
    m.target_difficulty = v.target;
    m.count = 1;
    m.intensity = static_cast<float>(std::clamp(intensity, 0.1, 1.0));
    v.entry = share_history_entry(now_ms, "accepted", share.job_id, v.target, share.share);
    v.entry.difficulty = v.achieved;
    return v;
}

share_history::ShareHistoryEntry share_history_entry(std::uint64_t now_ms, std::string_view result,
                                                     const std::string& job_id, double target,
                                                     const std::optional<brovand_stratum::ShareSubmission>& share) {
    share_history::ShareHistoryEntry entry;
    entry.timestamp_ms = now_ms;
    entry.result = std::string(result);
    entry.job_id = job_id;
    entry.target_difficulty = target;
    if (share) {
        // The history is shown (REST, cgminer `events`): a payout address
        // as the worker is shortened like every other shown worker.
        entry.worker_name = brovand_common::wallet_mask::mask_middle(share->worker);
        entry.nonce = share->nonce;
        entry.ntime = share->ntime;
        entry.extranonce2 = share->extranonce2;
        entry.version_bits = share->version_bits;
        entry.version = share->version;
        entry.protocol_meta_present = true;
    }
    return entry;
}

RejectedShareView rejected_share_view(const StratumEvent::ShareRejected& share, double target, std::uint64_t now_ms) {
    RejectedShareView v;
    auto& m = v.message;
    m.timestamp_ms = now_ms;
    m.event = MiningSyncEventKind::ShareRejected;
    m.job_id = share.job_id;
    m.target_difficulty = target;
    m.count = 1;
    m.intensity = 0.75F;
    m.error_code = share.error_code;
    m.error_msg = share.error;
    v.entry = share_history_entry(now_ms, "rejected", share.job_id, target, share.share);
    v.entry.error_code = share.error_code;
    v.entry.error_msg = share.error;
    return v;
}

Task<void> pool_state_task(brovand_common::sync::CancellationToken shutdown, PoolStateInputs inputs) {
    using brovand_common::runtime::select;
    PoolFold fold{.in = std::move(inputs), .account = {}};
    {
        const PowerReading start = *fold.in.power.borrow_and_update();
        const std::uint64_t now = fold.monotonic_ms();
        fold.account.start_ms = now;
        fold.account.last_ms = now;
        fold.account.power_w = non_negative(start.watts);
        fold.account.power_source = start.source;
        fold.account.calibrated = start.calibrated;
    }
    bool status_open = true;
    for (;;) {
        if (status_open) {
            auto woke = co_await select(shutdown.cancelled(), fold.in.power.changed(), fold.in.status.recv());
            if (woke.index() == 0) break;
            if (woke.index() == 1) {
                if (!std::get<1>(woke)) co_return;  // the power channel is gone
                fold.on_power();
                continue;
            }
            std::optional<StratumEvent>& event = std::get<2>(woke);
            if (!event) {
                status_open = false;
                continue;
            }
            fold.on_event(*event);
        } else {
            auto woke = co_await select(shutdown.cancelled(), fold.in.power.changed());
            if (woke.index() == 0) break;
            if (!std::get<1>(woke)) co_return;
            fold.on_power();
        }
    }
    // The router ends with the shutdown, and with it the pool session: a
    // last event this task took after the run said so does not stand.
    fold.in.runtime.send_modify(brovand_api::show_pool_session_ended);
    BROVAND_INFO(TARGET, "Stratum status handler stopping");
}

}  // namespace brovand::daemon

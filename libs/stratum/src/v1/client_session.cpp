// One Stratum V1 session: the handshake (configure, subscribe, authorize,
// suggest_difficulty written back to back, then the answers read within 30
// seconds) and the running phase (jobs, pool requests, shares, timers and the
// failover watchdogs) until something ends it.
//
// Both phases wait on several sources at once through the runtime's select,
// which starts them in a random order. The line read is never lost to another
// source: a read_line that loses keeps its partial line in the connection and
// the next pass carries on with it.

#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/v1/client.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::clock::Instant;
using brovand_common::runtime::Task;
using messages::Json;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v1::client";

constexpr std::uint64_t ID_CONFIGURE = 1;
constexpr std::uint64_t ID_SUBSCRIBE = 2;
constexpr std::uint64_t ID_AUTHORIZE = 3;
constexpr std::uint64_t ID_EXTRANONCE_SUBSCRIBE = 5;

using ReadResult = std::expected<std::optional<std::string>, ConnectionError>;

std::string display(double v) { return brovand_common::text::display_f64(v); }

std::string render(const Json& v) { return brovand_common::json::to_string(v); }

blog::Field json_field(std::string_view name, const Json& v) {
    return blog::Field{name, blog::FieldKind::Debug, messages::debug_json(v)};
}

SessionResult fail(StratumV1Error error) { return std::unexpected(std::move(error)); }
SessionResult fail_connection(ConnectionError error) { return std::unexpected(StratumV1Error::from(std::move(error))); }

// The share queue, or a wait that never ends once it was found closed. A
// share is put straight into `slot`, so a share taken by a wait that then
// loses its select is not lost. True: the queue is closed.
Task<bool> next_share(bool open, mpsc::Receiver<ShareSubmission>* shares, mpsc::Receiver<int>* never,
                      std::optional<ShareSubmission>* slot) {
    if (!open) {
        (void)co_await never->recv();
        co_return false;
    }
    std::optional<ShareSubmission> share = co_await shares->recv();
    if (share) {
        *slot = std::move(*share);
        co_return false;
    }
    // Either closed or this wait was cancelled.
    auto probe = shares->try_recv();
    if (probe) {
        *slot = std::move(*probe);
        co_return false;
    }
    co_return probe.error().kind == brovand_common::sync::mpsc::TryRecvError::Kind::disconnected;
}

enum class TimerKind : std::uint8_t { Phase, Split, Fallback };

// The earliest of the session's timers that are on; never ends when none is.
Task<TimerKind> next_timer(brovand_common::clock::Clock* clock, std::optional<Instant> phase,
                           std::optional<Instant> split, std::optional<Instant> fallback,
                           mpsc::Receiver<int>* never) {
    std::optional<std::pair<Instant, TimerKind>> first;
    for (const auto& [at, kind] : {std::pair{phase, TimerKind::Phase}, std::pair{split, TimerKind::Split},
                                   std::pair{fallback, TimerKind::Fallback}}) {
        if (at && (!first || *at < first->first)) first = std::pair{*at, kind};
    }
    if (!first) {
        (void)co_await never->recv();
        co_return TimerKind::Phase;
    }
    co_await clock->sleep_until(first->first);
    co_return first->second;
}

std::string extranonce2_units(std::uint32_t size) {
    if (size >= 8) return "virtually unlimited (2^64+)";
    return std::to_string(std::uint64_t{1} << (8 * size));
}

float seconds_since(const brovand_common::clock::Clock& clock, Instant start) {
    const auto elapsed = clock.now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9F;
}

std::string cut_at_char_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}

// ---- The running phase ------------------------------------------------------

class RunningPhase {
public:
    RunningPhase(StratumV1Client& client, StratumConnection& connection, const SessionParams& params)
        : m_client(client), m_connection(connection), m_params(params), m_clock(*client.clock) {}

    Task<SessionResult> run();

private:
    // An outcome ends the session; nullopt goes on.
    Task<std::optional<SessionResult>> on_line(ReadResult read);
    Task<std::optional<SessionResult>> on_message(messages::ServerMessage message);
    std::optional<SessionResult> on_check();

    float session_secs() const { return seconds_since(m_clock, m_session_start); }

    StratumV1Client& m_client;
    StratumConnection& m_connection;
    const SessionParams& m_params;
    brovand_common::clock::Clock& m_clock;
    Instant m_session_start{};
    Instant m_last_notify{};
    std::uint64_t m_baseline_accepted = 0;
    std::uint64_t m_baseline_rejected = 0;
};

Task<SessionResult> RunningPhase::run() {
    m_session_start = m_clock.now();
    std::optional<Instant> phase;
    std::optional<Instant> split;
    std::optional<Instant> fallback;
    if (m_params.phase_time_left > brovand_common::clock::Duration::zero()) {
        phase = m_session_start + m_params.phase_time_left;
    }
    if (m_params.split_time_left > brovand_common::clock::Duration::zero()) {
        split = m_session_start + m_params.split_time_left;
    }
    if (m_params.fallback_time_left) fallback = m_session_start + *m_params.fallback_time_left;
    m_last_notify = m_session_start;
    brovand_common::clock::Interval check = brovand_common::clock::interval(m_clock, SESSION_CHECK_INTERVAL);
    (void)co_await check.tick();
    std::tie(m_baseline_accepted, m_baseline_rejected) =
        m_client.status->with([](SharedPoolStatus& s) { return std::pair{s.accepted, s.rejected}; });

    auto [never_tx, never_rx] = mpsc::channel<int>(1);
    for (;;) {
        if (m_client.held_share) {
            auto submitted = co_await m_client.submit_held_share(m_connection, m_params.target,
                                                                 m_params.donation_connection, m_params.target_index);
            if (!submitted) co_return fail_connection(std::move(submitted.error()));
        }
        auto event = co_await brovand_common::runtime::select(
            m_connection.wait_line(), next_share(true, &m_client.share_rx, &never_rx, &m_client.held_share),
            next_timer(&m_clock, phase, split, fallback, &never_rx), check.tick());
        switch (event.index()) {
            case 0: {
                auto ended = co_await on_line(m_connection.take_line());
                if (ended) co_return std::move(*ended);
                break;
            }
            case 1: {
                if (std::get<1>(event)) {
                    const float secs = session_secs();
                    BROVAND_INFO(TARGET, "Share channel closed (daemon shutting down). Pool session lasted {:.0f}s.",
                                 secs, blog::field("session_secs", secs));
                    co_return SessionEnd::ShareChannelClosed{};
                }
                break;
            }
            case 2: {
                const float secs = session_secs();
                switch (std::get<2>(event)) {
                    case TimerKind::Phase:
                        BROVAND_INFO(TARGET,
                                     "Donation timer fired after {:.0f}s — switching pools. ASICs continue hashing "
                                     "without interruption.",
                                     secs, blog::field("session_secs", secs),
                                     blog::field("phase", m_params.donation_connection ? "donation" : "user"));
                        co_return SessionEnd::DonationPhaseElapsed{};
                    case TimerKind::Split:
                        BROVAND_INFO(TARGET,
                                     "User hashrate split timer fired after {:.0f}s — switching user pool route. "
                                     "Dispatcher work will be flushed before the next route receives jobs.",
                                     secs, blog::field("session_secs", secs),
                                     blog::field("active_pool_index", m_params.target_index));
                        co_return SessionEnd::SplitSliceElapsed{};
                    case TimerKind::Fallback:
                        BROVAND_INFO(TARGET, "Auto mode: V1 fallback dwell elapsed after {:.0f}s — retrying SV2", secs,
                                     blog::field("session_secs", secs));
                        co_return SessionEnd::FallbackWindowElapsed{};
                }
                break;
            }
            default: {
                if (auto ended = on_check()) co_return std::move(*ended);
                break;
            }
        }
    }
}

std::optional<SessionResult> RunningPhase::on_check() {
    const auto& cfg = m_client.config;
    if (cfg.no_notify_failover_secs != 0) {
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - m_last_notify).count();
        if (idle >= 0 && static_cast<std::uint64_t>(idle) >= cfg.no_notify_failover_secs) {
            BROVAND_WARN(TARGET,
                         "No mining.notify within the configured window — failing the session into failover (pool "
                         "appears stalled)",
                         blog::field("no_notify_failover_secs", cfg.no_notify_failover_secs));
            m_client.observe_failover(FailoverTrigger::PoolInactivity);
            return fail(StratumV1Error::of(StratumV1Error::Kind::NoNotifyTimeout));
        }
    }
    if (cfg.reject_rate_failover_pct != 0) {
        const auto [accepted, rejected] =
            m_client.status->with([](SharedPoolStatus& s) { return std::pair{s.accepted, s.rejected}; });
        const std::uint64_t session_accepted = accepted > m_baseline_accepted ? accepted - m_baseline_accepted : 0;
        const std::uint64_t session_rejected = rejected > m_baseline_rejected ? rejected - m_baseline_rejected : 0;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t total =
            session_accepted > max - session_rejected ? max : session_accepted + session_rejected;
        const std::uint64_t min_samples = std::max<std::uint64_t>(cfg.reject_rate_failover_min_samples, 1);
        const std::uint64_t scaled = session_rejected > max / 100 ? max : session_rejected * 100;
        if (total != 0 && total >= min_samples && scaled / total >= cfg.reject_rate_failover_pct) {
            BROVAND_WARN(TARGET,
                         "Session reject-rate exceeded the configured failover threshold — failing the session into "
                         "failover",
                         blog::field("reject_rate_failover_pct", cfg.reject_rate_failover_pct),
                         blog::field("session_accepted", session_accepted),
                         blog::field("session_rejected", session_rejected));
            m_client.observe_failover(FailoverTrigger::TooManyRejections);
            return fail(StratumV1Error::of(StratumV1Error::Kind::RejectRateExceeded));
        }
    }
    return std::nullopt;
}

Task<std::optional<SessionResult>> RunningPhase::on_line(ReadResult read) {
    if (!read) co_return fail_connection(std::move(read.error()));
    if (!*read) co_return fail(StratumV1Error::of(StratumV1Error::Kind::Disconnected));
    const std::string& line = **read;
    auto parsed = messages::parse_server_message(line);
    if (!parsed) {
        BROVAND_WARN(TARGET, "Skipping un-parseable (non-JSON) pool line — session continues",
                     blog::field("error", parsed.error().message), blog::field("line_len", line.size()));
        co_return std::nullopt;
    }
    co_return co_await on_message(std::move(*parsed));
}

Task<std::optional<SessionResult>> RunningPhase::on_message(messages::ServerMessage message) {
    StratumV1Client& c = m_client;
    const auto& cfg = c.config;
    if (std::holds_alternative<messages::Notify>(message)) {
        // Only a job the chips can be given shows the pool alive: one that
        // sends nothing but unusable notifies is stalled, and fails over.
        if (co_await c.handle_notify(std::move(message))) m_last_notify = m_clock.now();
        co_return std::nullopt;
    }
    if (auto* d = std::get_if<messages::SetDifficulty>(&message)) {
        const double previous = c.difficulty;
        const double next = d->difficulty;
        c.difficulty = next;
        StratumEvent changed = StratumEvent::DifficultyChanged{next};
        co_await c.send_status(std::move(changed));
        c.status->with([next](SharedPoolStatus& s) { s.difficulty = next; });
        std::string_view direction = "UNCHANGED";
        std::string_view why = "pool re-confirmed the current difficulty (no change).";
        if (next > previous) {
            direction = "UP";
            why = "pool raised it based on our hashrate; higher difficulty = fewer but more valuable shares.";
        } else if (next < previous) {
            direction = "DOWN";
            why = "pool lowered it based on our hashrate; lower difficulty = more frequent but less valuable shares.";
        }
        BROVAND_INFO(TARGET, "Difficulty {} from {} to {} — {}", direction, display(previous), display(next), why,
                     blog::field("difficulty", next), blog::field("previous", previous),
                     blog::field("direction", direction));
        std::string reason = "set_difficulty";
        co_await c.refresh_current_job(std::move(reason), false);
        co_return std::nullopt;
    }
    if (auto* e = std::get_if<messages::SetExtranonce>(&message)) {
        if (e->extranonce2_size < 1 || e->extranonce2_size > MAX_EXTRANONCE2_SIZE) {
            BROVAND_WARN(TARGET, "Ignoring invalid mining.set_extranonce size from pool",
                         blog::field("extranonce2_size", e->extranonce2_size),
                         blog::field("max_extranonce2_size", MAX_EXTRANONCE2_SIZE));
            co_return std::nullopt;
        }
        auto bytes = hex::decode(e->extranonce1);
        if (!bytes) {
            BROVAND_WARN(TARGET, "Ignoring mining.set_extranonce with invalid extranonce1 hex",
                         blog::field("extranonce1", e->extranonce1), blog::field("error", bytes.error().message()));
            co_return std::nullopt;
        }
        const std::string old_hex = hex::encode(c.extranonce1);
        c.extranonce1 = std::move(*bytes);
        c.extranonce2_size = e->extranonce2_size;
        const std::string new_hex = hex::encode(c.extranonce1);
        BROVAND_INFO(TARGET,
                     "Extranonce rotated mid-session — pool changed our session ID from 0x{} to 0x{}. This is normal, "
                     "prevents work duplication between miners.",
                     old_hex, new_hex, blog::field("old_extranonce1", old_hex),
                     blog::field("new_extranonce1", new_hex), blog::field("extranonce2_size", c.extranonce2_size));
        std::string reason = "set_extranonce";
        co_await c.refresh_current_job(std::move(reason), true);
        co_return std::nullopt;
    }
    if (auto* m = std::get_if<messages::SetVersionMask>(&message)) {
        if (!cfg.version_rolling) {
            BROVAND_WARN(TARGET, "Ignoring mining.set_version_mask because version rolling is disabled in config",
                         blog::field("mask", m->mask));
            co_return std::nullopt;
        }
        auto mask = messages::parse_version_mask(m->mask);
        if (!mask) {
            BROVAND_WARN(TARGET, "Ignoring invalid mining.set_version_mask from pool", blog::field("mask", m->mask),
                         blog::field("error", mask.error().message()),
                         blog::field("current_mask", messages::format_version_mask(c.version_mask)));
            co_return std::nullopt;
        }
        const std::string old_mask = messages::format_version_mask(c.version_mask);
        c.version_mask = cfg.version_rolling_mask & *mask;
        const std::string new_mask = messages::format_version_mask(c.version_mask);
        BROVAND_INFO(TARGET, "Version rolling mask updated from 0x{} to 0x{} — ASICBoost bit range changed mid-session",
                     old_mask, new_mask, blog::field("old_mask", old_mask), blog::field("new_mask", new_mask));
        std::string reason = "set_version_mask";
        co_await c.refresh_current_job(std::move(reason), true);
        co_return std::nullopt;
    }
    if (auto* p = std::get_if<messages::Ping>(&message)) {
        BROVAND_DEBUG(TARGET, "Pool ping received, responding with pong (keepalive)", blog::field("id", p->id));
        auto sent = co_await m_connection.send_line(messages::null_result_response(p->id));
        if (!sent) co_return fail_connection(std::move(sent.error()));
        co_return std::nullopt;
    }
    if (auto* g = std::get_if<messages::GetVersion>(&message)) {
        BROVAND_DEBUG(TARGET, "Pool requested our version string, responding with '{}'", messages::USER_AGENT,
                      blog::field("id", g->id), blog::field("user_agent", messages::USER_AGENT));
        auto sent = co_await m_connection.send_line(messages::version_response(g->id));
        if (!sent) co_return fail_connection(std::move(sent.error()));
        co_return std::nullopt;
    }
    if (auto* s = std::get_if<messages::ShowMessage>(&message)) {
        BROVAND_INFO(TARGET, "MESSAGE FROM POOL OPERATOR: {}", s->text, blog::field("message", s->text));
        const auto since_epoch = m_clock.wall_now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        OperatorMessage stored{ms > 0 ? static_cast<std::uint64_t>(ms) : 0, m_params.target.url,
                               cut_at_char_boundary(s->text, MAX_OPERATOR_MESSAGE_BYTES)};
        c.status->with([&stored](SharedPoolStatus& st) { st.push_operator_message(std::move(stored)); });
        StratumEvent pool_message = StratumEvent::PoolMessage{s->text};
        co_await c.send_status(std::move(pool_message));
        co_return std::nullopt;
    }
    if (auto* r = std::get_if<messages::Reconnect>(&message)) {
        SessionEnd::Reconnect end{r->host, r->port, r->wait_seconds};
        // A pool may send us elsewhere only within its own domain: the worker
        // and password follow the reconnect.
        const auto configured = connection::split_pool_url(m_params.target.url);
        const bool allowed = !configured || reconnect_target_allowed(configured->host, r->host);
        if (allowed) {
            BROVAND_INFO(TARGET,
                         "Pool requests we reconnect to {}:{} in {} seconds — this usually means the pool is "
                         "load-balancing or doing maintenance. Complying.",
                         r->host, r->port, r->wait_seconds, blog::field("host", r->host),
                         blog::field("port", r->port), blog::field("wait_seconds", r->wait_seconds));
        } else {
            BROVAND_WARN(TARGET,
                         "Pool asked us to reconnect to {}:{}, outside the configured pool's domain — not following "
                         "it; reconnecting to the configured pool after the requested wait instead, so worker "
                         "credentials never go to a host the operator did not configure",
                         r->host, r->port, blog::field("host", r->host), blog::field("port", r->port),
                         blog::field("configured_host", configured->host));
            end.host = configured->host;
            end.port = configured->port;
        }
        StratumEvent requested = StratumEvent::ReconnectRequested{end.host, end.port, end.wait_seconds};
        co_await c.send_status(std::move(requested));
        const float secs = session_secs();
        BROVAND_INFO(TARGET, "Session ending after {:.0f}s — reconnecting to {}:{} as requested by pool", secs,
                     end.host, end.port, blog::field("session_secs", secs));
        co_return SessionResult(SessionEnd(std::move(end)));
    }
    if (auto* resp = std::get_if<messages::Response>(&message)) {
        if (resp->id == ID_EXTRANONCE_SUBSCRIBE) {
            if (!resp->error || resp->error->is_null()) {
                BROVAND_DEBUG(TARGET,
                              "Pool acknowledged mining.extranonce.subscribe — we will receive mining.set_extranonce "
                              "mid-session for extranonce1 rotation",
                              json_field("result", resp->result.value_or(Json())));
            } else {
                BROVAND_DEBUG(TARGET,
                              "Pool rejected mining.extranonce.subscribe — extension unsupported. "
                              "mining.set_extranonce notifications will not arrive on this session; the BIP310 "
                              "subscribe-extranonce capability advertised in mining.configure is the parallel path.",
                              json_field("err", *resp->error));
            }
            co_return std::nullopt;
        }
        std::size_t configured_pools = 1;
        if (cfg.failover1) ++configured_pools;
        if (cfg.failover2) ++configured_pools;
        SubmitResultContext context{&c.pending_submits, &c.acceptance,   c.status.get(), m_params.target_index,
                                    configured_pools,   c.donation_phase, m_clock.now()};
        const bool end = co_await handle_submit_response(context, c.status_tx, resp->result, resp->error, resp->id);
        if (end) co_return SessionResult(SessionEnd(SessionEnd::ShareChannelClosed{}));
        co_return std::nullopt;
    }
    if (auto* u = std::get_if<messages::Unknown>(&message)) {
        BROVAND_DEBUG(TARGET, "Unknown pool message — probably a pool extension we don't support yet. Ignoring safely.",
                      blog::field("raw", u->text));
    }
    co_return std::nullopt;
}

}  // namespace

// ---- The handshake --------------------------------------------------------------

Task<SessionResult> StratumV1Client::run_session(StratumConnection connection, SessionParams params) {
    const PoolTarget& target = params.target;
    const std::string pool = redact_url(target.url);
    const std::string masked_worker = brovand_common::wallet_mask::mask_middle(target.worker);

    version_mask = 0;
    job_delivered = false;

    BROVAND_INFO(TARGET, "Starting Stratum V1 handshake — 3-step sequence to register with pool",
                 blog::field("pool", pool));
    if (config.version_rolling) {
        const std::string requested = messages::format_version_mask(config.version_rolling_mask);
        BROVAND_INFO(TARGET, "Handshake step 1/3: mining.configure — requesting ASICBoost version rolling",
                     blog::field("requested_mask", requested));
        std::string line = messages::configure_request(requested, config.suggest_difficulty).to_line();
        auto sent = co_await connection.send_line(std::move(line));
        if (!sent) co_return fail_connection(std::move(sent.error()));
    } else {
        BROVAND_INFO(TARGET, "Handshake step 1/3: mining.configure — SKIPPED (version rolling disabled in config)");
    }
    BROVAND_INFO(TARGET, "Handshake step 2/3: mining.subscribe — registering as '{}' to get our session extranonce",
                 messages::USER_AGENT, blog::field("user_agent", messages::USER_AGENT));
    std::string subscribe_line = messages::subscribe_request().to_line();
    if (auto sent = co_await connection.send_line(std::move(subscribe_line)); !sent) {
        co_return fail_connection(std::move(sent.error()));
    }
    BROVAND_INFO(TARGET, "Handshake step 3/3: mining.authorize — authenticating worker '{}' with pool", masked_worker,
                 blog::field("worker", masked_worker));
    std::string authorize_line = messages::authorize_request(target.worker, target.password.expose()).to_line();
    if (auto sent = co_await connection.send_line(std::move(authorize_line)); !sent) {
        co_return fail_connection(std::move(sent.error()));
    }
    if (config.suggest_difficulty) {
        const std::uint64_t suggested = *config.suggest_difficulty;
        BROVAND_INFO(TARGET, "Suggesting initial difficulty {} to pool (pool may ignore this)", suggested,
                     blog::field("suggested_diff", suggested));
        std::string suggest_line = messages::suggest_difficulty_request(suggested).to_line();
        if (auto sent = co_await connection.send_line(std::move(suggest_line)); !sent) {
            co_return fail_connection(std::move(sent.error()));
        }
    }
    const Instant deadline = clock->now() + HANDSHAKE_TIMEOUT;
    std::uint64_t dropped = 0;

    bool subscribed = false;
    bool authorized = false;
    bool configure_answered = false;
    bool share_queue_open = true;
    std::optional<messages::ServerMessage> buffered_notify;
    std::optional<ShareSubmission> handshake_share;
    auto [never_tx, never_rx] = mpsc::channel<int>(1);

    for (;;) {
        if (subscribed && authorized) {
            log_dropped_share_summary("handshake", dropped);
            break;
        }
        if (clock->now() >= deadline) {
            log_dropped_share_summary("handshake", dropped);
            co_return fail(StratumV1Error::of(StratumV1Error::Kind::HandshakeTimeout));
        }
        auto event = co_await brovand_common::runtime::select(
            clock->sleep_until(deadline), connection.wait_line(),
            next_share(share_queue_open, &share_rx, &never_rx, &handshake_share));
        if (handshake_share) {
            dropped += 1;
            log_dropped_share("handshake", dropped, *handshake_share);
            handshake_share.reset();
        }
        if (event.index() == 0) continue;
        if (event.index() == 2) {
            if (std::get<2>(event)) share_queue_open = false;
            continue;
        }
        ReadResult read = connection.take_line();
        if (!read) co_return fail_connection(std::move(read.error()));
        if (!*read) co_return fail(StratumV1Error::of(StratumV1Error::Kind::Disconnected));
        auto parsed = messages::parse_server_message(**read);
        if (!parsed) co_return fail(StratumV1Error::parse(parsed.error().message));
        messages::ServerMessage& message = *parsed;

        if (auto* resp = std::get_if<messages::Response>(&message)) {
            if (resp->error && !resp->error->is_null()) {
                BROVAND_ERROR(TARGET, "Handshake error from pool", json_field("err", *resp->error),
                              blog::field("id", resp->id));
                if (resp->id == ID_AUTHORIZE) co_return fail(StratumV1Error::authorization_failed(render(*resp->error)));
            }
            if (resp->id == ID_CONFIGURE) {
                configure_answered = true;
                if (!resp->result) continue;
                const Json& result = *resp->result;
                bool report_extensions = true;
                const auto mask_it = result.is_object() ? result.find("version-rolling.mask") : result.end();
                if (result.is_object() && mask_it != result.end() && mask_it->is_string()) {
                    const std::string& text = mask_it->get_ref<const std::string&>();
                    auto pool_mask = messages::parse_version_mask(text);
                    if (!pool_mask) {
                        report_extensions = false;
                        BROVAND_WARN(TARGET, "Ignoring invalid version-rolling.mask from mining.configure",
                                     blog::field("mask", text), blog::field("error", pool_mask.error().message()));
                    } else {
                        const std::uint32_t effective = config.version_rolling_mask & *pool_mask;
                        version_mask = effective;
                        if (*pool_mask != effective) {
                            BROVAND_WARN(
                                TARGET,
                                "Pool version-rolling mask exceeded configured operator mask; clamping to requested bits",
                                blog::field("pool_mask", messages::format_version_mask(*pool_mask)),
                                blog::field("requested_mask", messages::format_version_mask(config.version_rolling_mask)),
                                blog::field("effective_mask", messages::format_version_mask(effective)));
                        }
                        const int bits = std::popcount(effective);
                        const std::string mask_text = messages::format_version_mask(effective);
                        BROVAND_INFO(TARGET,
                                     "ASICBoost negotiated — pool allows rolling {} bits in block version (mask 0x{}). "
                                     "This gives ASICs {} extra version combinations per nonce range.",
                                     bits, mask_text, std::uint64_t{1} << bits, blog::field("mask", mask_text),
                                     blog::field("rollable_bits", bits));
                    }
                } else {
                    BROVAND_INFO(TARGET,
                                 "Pool responded to mining.configure but didn't include a version-rolling mask — "
                                 "ASICBoost may not be supported by this pool");
                }
                if (report_extensions && result.is_object()) {
                    const auto is_true = [&result](const char* key) {
                        const auto it = result.find(key);
                        return it != result.end() && it->is_boolean() && it->get<bool>();
                    };
                    const bool min_diff = is_true("minimum-difficulty");
                    const bool sub_en = is_true("subscribe-extranonce");
                    if (min_diff || sub_en) {
                        BROVAND_INFO(TARGET, "Pool accepted additional mining.configure extensions",
                                     blog::field("minimum_difficulty", min_diff),
                                     blog::field("subscribe_extranonce", sub_en));
                    }
                }
            } else if (resp->id == ID_SUBSCRIBE) {
                if (!resp->result) continue;
                auto parsed_sub = messages::parse_subscribe_result(*resp->result, extranonce1, extranonce2_size);
                if (!parsed_sub) co_return fail(std::move(parsed_sub.error()));
                subscribed = true;
                const std::string en1 = hex::encode(extranonce1);
                BROVAND_INFO(TARGET,
                             "Subscribed to pool — our session ID (extranonce1) is 0x{} ({} bytes). We control {} "
                             "bytes of extranonce2, giving us {} unique work units per job before recycling.",
                             en1, extranonce1.size(), extranonce2_size, extranonce2_units(extranonce2_size),
                             blog::field("extranonce1", en1), blog::field("extranonce1_bytes", extranonce1.size()),
                             blog::field("extranonce2_size", extranonce2_size));
            } else if (resp->id == ID_AUTHORIZE) {
                if (resp->result && resp->result->is_boolean() && resp->result->get<bool>()) {
                    authorized = true;
                    BROVAND_INFO(TARGET,
                                 "Authorized with pool — worker '{}' accepted. We can now receive jobs and submit "
                                 "shares.",
                                 masked_worker, blog::field("worker", masked_worker));
                } else {
                    co_return fail(StratumV1Error::authorization_failed(
                        "result=" + (resp->result ? render(*resp->result) : std::string("none"))));
                }
            } else {
                BROVAND_DEBUG(TARGET,
                              "Unexpected response during handshake (id={}) — this is usually harmless, could be a "
                              "pool extension we don't support",
                              resp->id, blog::field("id", resp->id));
            }
            continue;
        }
        if (auto* d = std::get_if<messages::SetDifficulty>(&message)) {
            const double previous = difficulty;
            difficulty = d->difficulty;
            StratumEvent changed = StratumEvent::DifficultyChanged{difficulty};
            co_await send_status(std::move(changed));
            BROVAND_INFO(TARGET,
                         "Initial difficulty set to {} — this controls how hard each share is. Lower difficulty = "
                         "more shares found = faster feedback. The pool adjusts this based on our hashrate.",
                         display(difficulty), blog::field("difficulty", difficulty), blog::field("previous", previous));
            continue;
        }
        if (std::holds_alternative<messages::Notify>(message)) {
            if (subscribed) {
                (void)co_await handle_notify(std::move(message));
            } else {
                BROVAND_INFO(TARGET, "Buffering mining.notify received before subscribe — will process after handshake");
                buffered_notify = std::move(message);
            }
            continue;
        }
        BROVAND_DEBUG(TARGET, "Ignoring message during handshake",
                      blog::Field{"msg", blog::FieldKind::Debug, messages::debug(message)});
    }

    // Completion.
    if (buffered_notify) {
        BROVAND_INFO(TARGET, "Processing buffered mining.notify from handshake phase");
        (void)co_await handle_notify(std::move(*buffered_notify));
        buffered_notify.reset();
    }
    const std::string en1 = hex::encode(extranonce1);
    BROVAND_INFO(TARGET,
                 "=== HANDSHAKE COMPLETE; AUTHORIZED === Pool accepted us. Waiting for mining.notify before reporting "
                 "Mining; a job must reach the dispatcher before ASICs can hash pool work.",
                 blog::field("pool", pool), blog::field("difficulty", difficulty), blog::field("extranonce1", en1),
                 blog::field("version_mask", version_mask));
    if (config.version_rolling && !configure_answered) {
        BROVAND_INFO(TARGET,
                     "Pool did not answer mining.configure — mining WITHOUT ASICBoost version-rolling "
                     "(version_mask=0). This is normal on legacy pools that don't support the configure method; not "
                     "an error.",
                     blog::field("pool", pool), blog::field("version_mask", version_mask));
    }
    BROVAND_DEBUG(TARGET,
                  "Sending Bitmain extension `mining.extranonce.subscribe` so the pool can rotate our extranonce1 "
                  "mid-session without forcing a full reconnect",
                  blog::field("id", ID_EXTRANONCE_SUBSCRIBE));
    std::string extranonce_line = messages::extranonce_subscribe_request().to_line();
    if (auto sent = co_await connection.send_line(std::move(extranonce_line)); !sent) {
        BROVAND_WARN(TARGET, "Failed to send mining.extranonce.subscribe — continuing without explicit extension request",
                     blog::field("e", sent.error().message()));
    }
    StratumEvent authorized_event = StratumEvent::StateChanged{PoolConnectionState::Authorized};
    co_await send_status(std::move(authorized_event));
    const double diff = difficulty;
    const std::uint32_t index = params.target_index;
    status->with([diff, index](SharedPoolStatus& s) {
        s.connected = true;
        s.active_pool_index = index;
        s.difficulty = diff;
    });
    std::string switch_reason = "session_mining";
    co_await publish_pool_switch(std::move(switch_reason), 0, 0);
    co_await publish_split_route(params.donation_connection);

    RunningPhase running(*this, connection, params);
    co_return co_await running.run();
}

}  // namespace brovand_stratum::v1::client

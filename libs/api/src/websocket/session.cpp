#include <brovand_api/websocket/session.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brovand_api::websocket {

namespace {

namespace blog = brovand_common::log;
namespace broadcast = brovand_common::sync::broadcast;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::runtime::Task;
using brovand_diagnostics::DiagnosticProgress;

constexpr std::string_view TARGET = "brovand_api::websocket";

// One admitted session's share of the cap; given back when dropped.
class SessionCount {
public:
    explicit SessionCount(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count)) {}
    SessionCount(SessionCount&& other) noexcept = default;
    SessionCount& operator=(SessionCount&&) = delete;
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
    ~SessionCount() {
        if (m_count) m_count->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_count;
};

// Raises the count from the value read, never past the cap, however many
// sessions are admitted at the same time.
std::optional<SessionCount> admit(const std::shared_ptr<std::atomic<std::size_t>>& count) {
    std::size_t seen = count->load();
    do {
        if (seen >= MAX_SESSIONS) return std::nullopt;
    } while (!count->compare_exchange_weak(seen, seen + 1));
    return SessionCount(count);
}

// Logs the session's end on every way out, cancellation included.
struct EndRecord {
    EndRecord() = default;
    EndRecord(const EndRecord&) = delete;
    EndRecord& operator=(const EndRecord&) = delete;
    ~EndRecord() { BROVAND_DEBUG(TARGET, "WebSocket connection closed"); }
};

// What the relay loop and the reader share. The client's messages travel
// from the reader to the relay loop, which alone writes data frames.
struct Session {
    Session(WebSocket s, const AppState& state, std::shared_ptr<brovand_common::clock::Clock> c)
        : socket(std::move(s)),
          clock(std::move(c)),
          stats(state.ws_stats_tx.subscribe()),
          mining_sync(state.mining_sync_tx.subscribe()),
          diagnostics(state.diagnostic_progress_tx.subscribe()),
          secondary(state.ws_secondary_tx.subscribe()),
          stopping(state.shutdown) {}

    WebSocket socket;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    broadcast::Receiver<std::string> stats;
    broadcast::Receiver<std::string> mining_sync;
    broadcast::Receiver<DiagnosticProgress> diagnostics;
    broadcast::Receiver<std::string> secondary;
    // The daemon's stop: the client is told with a close frame, rather than
    // left on a silent socket until the process is gone.
    brovand_common::sync::CancellationToken stopping;
    // One message in flight: a client cannot make the session hold more.
    std::pair<mpsc::Sender<ClientMessage>, mpsc::Receiver<ClientMessage>> client = mpsc::channel<ClientMessage>(1);
    // Cancelled when the relay loop has ended.
    brovand_common::sync::CancellationToken relay_ended;
    // The bearer session the connection was let in with, when it was; the
    // store's change count at the last look at it (none before the first).
    std::shared_ptr<auth::AuthRuntime> auth;
    std::optional<std::string> opened_by;
    std::optional<std::uint64_t> changes_seen;
};

// Whether the bearer session that let the connection in would still be let
// in. The store is a file: it is read on the blocking pool.
Task<bool> opener_active(std::shared_ptr<Session> s) {
    s->changes_seen = s->auth->store_changes.load();
    auto look = [auth = s->auth, hash = *s->opened_by] { return auth::token_session_active(*auth, hash); };
    auto active = co_await brovand_common::runtime::run_blocking(std::move(look));
    co_return active && *active;
}

Task<void> close_for_session(std::shared_ptr<Session> s) {
    BROVAND_DEBUG(TARGET, "WebSocket session no longer authorized — closing");
    co_await s->socket.close(CLOSE_POLICY_VIOLATION, std::string(SESSION_ENDED_REASON));
}

// Before each frame the session sends: once the store changed since the
// last look (a logout, a new password), the bearer session is looked at
// again; false, with the connection closed, when it is gone.
Task<bool> may_send(std::shared_ptr<Session> s) {
    if (!s->opened_by || s->changes_seen == s->auth->store_changes.load()) co_return true;
    const bool active = co_await opener_active(s);
    if (active) co_return true;
    co_await close_for_session(s);
    co_return false;
}

// Ends the session when the relay loop ends, however it ends: the reader is
// told, and the connection is closed so that a receive still outstanding
// completes.
struct EndOnExit {
    explicit EndOnExit(std::shared_ptr<Session> s) : session(std::move(s)) {}
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
    ~EndOnExit() {
        session->relay_ended.cancel();
        session->socket.abort();
    }
    std::shared_ptr<Session> session;
};

// A moment after the daemon's stop the connection is dropped, if the session
// has not ended by then: closing the connection is what ends a frame's write
// that waits on a client that stopped reading, which would otherwise hold the
// stop for up to the send limit. A client that reads has had its 1001 close
// long before.
Task<void> drop_after_stop(std::shared_ptr<Session> s) {
    co_await s->stopping.cancelled();
    co_await s->clock->sleep(STOP_WRITE_GRACE);
    s->socket.abort();
}

Task<void> read_client(std::shared_ptr<Session> s) {
    for (;;) {
        ClientMessage message = co_await s->socket.receive();
        const bool last = message.kind == ClientMessage::Kind::Close || message.kind == ClientMessage::Kind::Error;
        auto sent = co_await brovand_common::runtime::select(s->client.first.send(std::move(message)),
                                                             s->relay_ended.cancelled());
        if (sent.index() != 0 || !std::get<0>(sent) || last) break;
    }
    // Ending here would end the session before the relay loop has handled
    // the last message: the loop ends it.
    co_await s->relay_ended.cancelled();
}

enum class Next : std::uint8_t { Continue, End };

// Which skipped-items notices of a text channel are recorded.
enum class LagRecord : std::uint8_t { None, Stats, MiningSync };

// A ready text from a channel (events 1, 2 and 4).
Task<Next> relay_text(std::shared_ptr<Session> s, std::expected<std::string, broadcast::RecvError> item,
                      LagRecord record) {
    if (item) {
        const bool allowed = co_await may_send(s);
        if (!allowed) co_return Next::End;
        const bool sent = co_await s->socket.send_text(std::move(*item));
        co_return sent ? Next::Continue : Next::End;
    }
    if (item.error().kind != broadcast::RecvError::Kind::lagged) co_return Next::End;
    const std::uint64_t skipped = item.error().skipped;
    if (record == LagRecord::Stats) {
        BROVAND_DEBUG(TARGET, "WS client lagged on stats stream — dropping stale frames",
                      blog::field("skipped", skipped));
    } else if (record == LagRecord::MiningSync) {
        BROVAND_DEBUG(TARGET, "WS client lagged on mining sync stream — dropping stale frames",
                      blog::field("skipped", skipped));
    }
    co_return Next::Continue;
}

Task<Next> relay_diagnostic(std::shared_ptr<Session> s,
                            std::expected<DiagnosticProgress, broadcast::RecvError> item) {
    if (item) {
        const bool allowed = co_await may_send(s);
        if (!allowed) co_return Next::End;
        const bool sent = co_await s->socket.send_text(item->to_json());
        co_return sent ? Next::Continue : Next::End;
    }
    co_return item.error().kind == broadcast::RecvError::Kind::lagged ? Next::Continue : Next::End;
}

Task<Next> answer_client(std::shared_ptr<Session> s, std::optional<ClientMessage> message) {
    if (!message) co_return Next::End;
    switch (message->kind) {
        case ClientMessage::Kind::Text:
            if (message->text == "ping") {
                const bool allowed = co_await may_send(s);
                if (!allowed) co_return Next::End;
                // A failed answer is not the end: the next relayed frame or
                // the reader will tell.
                (void)co_await s->socket.send_text("pong");
            } else {
                BROVAND_DEBUG(TARGET, "WebSocket client message", blog::text("msg", message->text));
            }
            co_return Next::Continue;
        case ClientMessage::Kind::Binary:
            co_return Next::Continue;
        case ClientMessage::Kind::Close:
            BROVAND_DEBUG(TARGET, "WebSocket client closed connection");
            co_return Next::End;
        case ClientMessage::Kind::Error:
            break;
    }
    co_return Next::End;
}

Task<void> relay(std::shared_ptr<Session> s) {
    namespace bclock = brovand_common::clock;
    const EndOnExit end_on_exit(s);
    // A bearer session also ends by time alone, and a quiet connection
    // sends no frame: it is looked at on this grid too.
    std::optional<bclock::Interval> looks;
    if (s->opened_by) {
        looks.emplace(*s->clock, s->clock->now() + SESSION_CHECK_PERIOD, SESSION_CHECK_PERIOD,
                      bclock::MissedTickBehavior::Skip);
    }
    bclock::Instant idle_at{};
    bool looked = false;
    for (;;) {
        // Every event starts the idle time again; a look does not.
        if (!looked) idle_at = s->clock->now() + IDLE_TIMEOUT;
        looked = false;
        const bclock::Instant wake = looks ? std::min(idle_at, looks->next()) : idle_at;
        // The starting branch is drawn at random on every pass, so a busy
        // channel cannot starve the others.
        auto event = co_await brovand_common::runtime::select(s->stats.recv(), s->mining_sync.recv(),
                                                              s->diagnostics.recv(), s->secondary.recv(),
                                                              s->client.second.recv(), s->clock->sleep_until(wake),
                                                              s->stopping.cancelled());
        Next next = Next::End;
        switch (event.index()) {
            case 0: {
                auto item = std::get<0>(std::move(event));
                next = co_await relay_text(s, std::move(item), LagRecord::Stats);
                break;
            }
            case 1: {
                auto item = std::get<1>(std::move(event));
                next = co_await relay_text(s, std::move(item), LagRecord::MiningSync);
                break;
            }
            case 2: {
                auto item = std::get<2>(std::move(event));
                next = co_await relay_diagnostic(s, std::move(item));
                break;
            }
            case 3: {
                auto item = std::get<3>(std::move(event));
                next = co_await relay_text(s, std::move(item), LagRecord::None);
                break;
            }
            case 4: {
                auto message = std::get<4>(std::move(event));
                next = co_await answer_client(s, std::move(message));
                break;
            }
            case 6:
                BROVAND_DEBUG(TARGET, "WebSocket closed: the daemon is stopping");
                co_await s->socket.close(CLOSE_GOING_AWAY, std::string(STOPPING_REASON));
                break;
            default:
                if (looks && s->clock->now() < idle_at) {
                    (void)looks->try_tick(s->clock->now());
                    looked = true;
                    const bool active = co_await opener_active(s);
                    if (active) {
                        next = Next::Continue;
                    } else {
                        co_await close_for_session(s);
                    }
                    break;
                }
                BROVAND_DEBUG(TARGET, "WebSocket idle timeout — closing",
                              blog::field("timeout_s", static_cast<std::uint64_t>(IDLE_TIMEOUT.count())));
                co_await s->socket.close(CLOSE_GOING_AWAY, std::string(IDLE_REASON));
                break;
        }
        if (next == Next::End) co_return;
    }
}

}  // namespace

Task<void> run_session(WebSocket socket, std::shared_ptr<AppState> state, std::optional<std::string> opened_by) {
    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    const std::optional<SessionCount> count = admit(state->active_ws_sessions);
    if (!count) {
        if (const std::optional<std::uint64_t> unlogged = state->ws_refused_log->admit(clock->now())) {
            BROVAND_WARN(TARGET, "WebSocket connection rejected: concurrent cap reached",
                         blog::field("max", static_cast<std::uint64_t>(MAX_SESSIONS)),
                         blog::field("refused_unlogged", *unlogged));
        }
        co_await socket.close(CLOSE_TRY_AGAIN_LATER, std::string(CAP_REASON));
        co_return;
    }
    // Destroyed in reverse: the end is logged, then the subscriptions and the
    // connection go, then the count is given back.
    auto session = std::make_shared<Session>(std::move(socket), *state, std::move(clock));
    if (opened_by && state->auth) {
        session->auth = state->auth;
        session->opened_by = std::move(opened_by);
    }
    const EndRecord end;
    co_await brovand_common::runtime::select(relay(session), read_client(session), drop_after_stop(session));
}

}  // namespace brovand_api::websocket

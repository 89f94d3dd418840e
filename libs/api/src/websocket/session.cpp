#include <brovand_api/websocket/session.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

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
          secondary(state.ws_secondary_tx.subscribe()) {}

    WebSocket socket;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    broadcast::Receiver<std::string> stats;
    broadcast::Receiver<std::string> mining_sync;
    broadcast::Receiver<DiagnosticProgress> diagnostics;
    broadcast::Receiver<std::string> secondary;
    // One message in flight: a client cannot make the session hold more.
    std::pair<mpsc::Sender<ClientMessage>, mpsc::Receiver<ClientMessage>> client = mpsc::channel<ClientMessage>(1);
    // Cancelled when the relay loop has ended.
    brovand_common::sync::CancellationToken relay_ended;
};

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
    const EndOnExit end_on_exit(s);
    for (;;) {
        // The starting branch is drawn at random on every pass, so a busy
        // channel cannot starve the others.
        auto event = co_await brovand_common::runtime::select(s->stats.recv(), s->mining_sync.recv(),
                                                              s->diagnostics.recv(), s->secondary.recv(),
                                                              s->client.second.recv(), s->clock->sleep(IDLE_TIMEOUT));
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
            default:
                BROVAND_DEBUG(TARGET, "WebSocket idle timeout — closing",
                              blog::field("timeout_s", static_cast<std::uint64_t>(IDLE_TIMEOUT.count())));
                co_await s->socket.close(CLOSE_GOING_AWAY, std::string(IDLE_REASON));
                break;
        }
        if (next == Next::End) co_return;
    }
}

}  // namespace

Task<void> run_session(WebSocket socket, std::shared_ptr<AppState> state) {
    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    const std::optional<SessionCount> count = admit(state->active_ws_sessions);
    if (!count) {
        BROVAND_WARN(TARGET, "WebSocket connection rejected: concurrent cap reached",
                     blog::field("max", static_cast<std::uint64_t>(MAX_SESSIONS)));
        co_await socket.close(CLOSE_TRY_AGAIN_LATER, std::string(CAP_REASON));
        co_return;
    }
    // Destroyed in reverse: the end is logged, then the subscriptions and the
    // connection go, then the count is given back.
    auto session = std::make_shared<Session>(std::move(socket), *state, std::move(clock));
    const EndRecord end;
    co_await brovand_common::runtime::select(relay(session), read_client(session));
}

}  // namespace brovand_api::websocket

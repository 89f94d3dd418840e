#include <brovand_api/auth/middleware.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The one-time WebSocket tickets: the ticket route adds them, the guard
// uses each up at its first presentation.

namespace brovand_api::auth {
namespace {

constexpr std::size_t MAX_WS_TICKETS = 128;

}  // namespace

bool consume_ws_ticket(AuthRuntime& rt, std::string_view ticket) {
    const std::optional<AuthData> store = load_auth_store(rt);
    if (!store || !rt.websocket_tickets_enabled.load()) return false;
    const std::string key = hash_token(ticket);
    const std::uint64_t now = rt.unix_now();
    std::optional<WsTicket> entry;
    {
        std::lock_guard lock(rt.ws_tickets_lock);
        purge_ws_tickets(rt, now);
        if (auto it = rt.ws_tickets.find(key); it != rt.ws_tickets.end()) {
            entry = std::move(it->second);
            rt.ws_tickets.erase(it);
        }
    }
    if (!entry || now >= entry->expires_at) return false;
    return std::any_of(store->sessions.begin(), store->sessions.end(), [&rt, &entry](const AuthSession& s) {
        return s.token_hash == entry->session_token_hash && session_is_active(rt, s);
    });
}

void purge_ws_tickets(AuthRuntime& rt, std::uint64_t now_unix) {
    std::erase_if(rt.ws_tickets, [now_unix](const auto& entry) { return entry.second.expires_at <= now_unix; });
    if (rt.ws_tickets.size() <= MAX_WS_TICKETS) return;
    std::vector<std::pair<std::uint64_t, std::string_view>> by_expiry;
    by_expiry.reserve(rt.ws_tickets.size());
    for (const auto& [hash, t] : rt.ws_tickets) by_expiry.emplace_back(t.expires_at, hash);
    std::sort(by_expiry.begin(), by_expiry.end());
    const std::size_t excess = rt.ws_tickets.size() - MAX_WS_TICKETS;
    std::vector<std::string> doomed;
    doomed.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) doomed.emplace_back(by_expiry[i].second);
    for (const std::string& hash : doomed) rt.ws_tickets.erase(hash);
}

}  // namespace brovand_api::auth

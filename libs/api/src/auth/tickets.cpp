#include <brovand_api/auth/middleware.hpp>

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The one-time WebSocket tickets: the ticket route adds them, the guard
// uses each up at its first presentation, and the WebSocket it let through
// takes the session it names.

namespace brovand_api::auth {
namespace {

constexpr std::size_t MAX_WS_TICKETS = 128;

using TicketMap = std::map<std::string, WsTicket, std::less<>>;

// Drops the expired tickets, then the earliest past the cap.
void purge(TicketMap& tickets, std::uint64_t now_unix) {
    std::erase_if(tickets, [now_unix](const auto& entry) { return entry.second.expires_at <= now_unix; });
    if (tickets.size() <= MAX_WS_TICKETS) return;
    std::vector<std::pair<std::uint64_t, std::string_view>> by_expiry;
    by_expiry.reserve(tickets.size());
    for (const auto& [hash, t] : tickets) by_expiry.emplace_back(t.expires_at, hash);
    std::sort(by_expiry.begin(), by_expiry.end());
    const std::size_t excess = tickets.size() - MAX_WS_TICKETS;
    std::vector<std::string> doomed;
    doomed.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) doomed.emplace_back(by_expiry[i].second);
    for (const std::string& hash : doomed) tickets.erase(hash);
}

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
    const bool valid = std::any_of(store->sessions.begin(), store->sessions.end(), [&rt, &entry](const AuthSession& s) {
        return s.token_hash == entry->session_token_hash && session_is_active(rt, s);
    });
    if (valid) {
        std::lock_guard lock(rt.ws_tickets_lock);
        rt.ws_redeemed_tickets.insert_or_assign(key, std::move(*entry));
    }
    return valid;
}

std::optional<std::string> take_redeemed_ws_ticket(AuthRuntime& rt, std::string_view ticket) {
    const std::string key = hash_token(ticket);
    std::lock_guard lock(rt.ws_tickets_lock);
    const auto it = rt.ws_redeemed_tickets.find(key);
    if (it == rt.ws_redeemed_tickets.end()) return std::nullopt;
    std::string session = std::move(it->second.session_token_hash);
    rt.ws_redeemed_tickets.erase(it);
    return session;
}

void purge_ws_tickets(AuthRuntime& rt, std::uint64_t now_unix) {
    purge(rt.ws_tickets, now_unix);
    purge(rt.ws_redeemed_tickets, now_unix);
}

}  // namespace brovand_api::auth

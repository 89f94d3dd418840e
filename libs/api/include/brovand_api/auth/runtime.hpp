#pragma once
// What the authentication layer keeps in memory for the life of the API:
// session activity, WebSocket tickets, the dashboard-proxy nonce, the
// release-image answer, the login and setup limiters and the locks that keep
// concurrent writers of auth.json and onboarding.json from losing each
// other's changes. One instance per API state; every time, path and random
// byte comes through it, so tests drive it with a TestClock and a TempRoot.

#include <brovand_api/auth/limiters.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log_budget.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace brovand_common::sync {
class Semaphore;
}

namespace brovand_api::auth {

// The source of tokens, session identifiers, tickets and salts.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` completely or fails; a failure ends the request that
    // needed the bytes ("failed to generate random bytes").
    [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2).
[[nodiscard]] std::shared_ptr<RandomSource> system_random_source();

// One entry of the session-activity table.
struct SessionActivity {
    brovand_common::clock::Instant last_use{};
    bool idle_expired = false;
    // When writing this session's use to the store last failed.
    std::optional<brovand_common::clock::Instant> record_failed_at;
    // Issued by this runtime while the wall clock was unset: only then do
    // its 1970 stamps belong to the clock whose step the runtime saw
    // (another boot's count from a 1970 of their own).
    bool issued_while_unset = false;
};

// A one-time WebSocket ticket, keyed by the hash of the ticket.
struct WsTicket {
    std::uint64_t expires_at = 0;  // Unix seconds
    std::string session_token_hash;
};

class AuthRuntime {
public:
    AuthRuntime(brovand_common::fs::Root root, std::shared_ptr<brovand_common::clock::Clock> clock,
                std::shared_ptr<RandomSource> random);
    ~AuthRuntime();
    AuthRuntime(const AuthRuntime&) = delete;
    AuthRuntime& operator=(const AuthRuntime&) = delete;

    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::shared_ptr<RandomSource> random;

    // Set by the API start-up from [api] before the first request.
    std::atomic<bool> websocket_tickets_enabled{false};
    std::atomic<bool> metrics_require_auth{true};
    // BROVA_DASHBOARD_DEV_PROXY_VALUE, read once at start-up; ignored on
    // release images; never logged.
    std::optional<std::string> dev_proxy_value;

    // token hash -> last use (monotonic) and the idle-expired mark.
    std::mutex session_activity_lock;
    std::map<std::string, SessionActivity, std::less<>> session_activity;

    // ticket hash -> ticket; at most 128 after a purge. A ticket the guard
    // accepted moves to `ws_redeemed_tickets` until the WebSocket it opened
    // takes it, so that the socket knows the session it was issued to; the
    // same purge bounds both.
    std::mutex ws_tickets_lock;
    std::map<std::string, WsTicket, std::less<>> ws_tickets;
    std::map<std::string, WsTicket, std::less<>> ws_redeemed_tickets;

    // Counts the changes this process made to auth.json (saves and the
    // quarantine): an open WebSocket looks at its session again once it
    // moved.
    std::atomic<std::uint64_t> store_changes{0};

    // "/run/brovaos/proxy_nonce", read again whenever the file's change
    // time, size or presence differs from the read it came from, so a
    // rotated nonce takes over at once and the old one stops working.
    std::mutex proxy_nonce_lock;
    bool proxy_nonce_read = false;
    std::optional<std::pair<std::int64_t, std::uintmax_t>> proxy_nonce_stamp;
    std::optional<std::string> proxy_nonce;

    // "/etc/brovaos/release-image", checked once.
    std::once_flag release_image_once;
    bool release_image = false;

    // Quarantine names that collide take the next value.
    std::atomic<std::uint64_t> quarantine_counter{0};
    // An auth file that stays unreadable is met by every request's load:
    // told once a minute, not once a request.
    brovand_common::log::LineBudget unreadable_file_log{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};

    // Held across load -> change -> save by every writer of auth.json
    // (login, logout, the password step, a migrating load).
    std::mutex store_write_lock;
    // Held across every load of onboarding.json that may write and across
    // each progress update.
    std::recursive_mutex onboarding_lock;

    // Before a password exists the setup wizard's steps run one at a time
    // (see setup_sequence.hpp): the mark is set while one is being saved.
    std::mutex setup_sequence_lock;
    bool setup_step_in_flight = false;

    // At most two Argon2 computations at once (about 19 MiB each).
    std::shared_ptr<brovand_common::sync::Semaphore> hash_permits;

    LoginAttemptLimiter login_limiter;
    SetupAttemptLimiter setup_limiter;

    // Unix seconds of the wall clock (0 before the epoch).
    [[nodiscard]] std::uint64_t unix_now() const;
    // How far time sync stepped the wall clock in this run, in seconds: the
    // wall clock's lead over the monotonic one now, less its lead when
    // unix_now last saw it unset (before 2020). None while it is unset, and
    // when this run never saw it so.
    [[nodiscard]] std::optional<std::int64_t> time_sync_step() const;

private:
    static constexpr std::int64_t NO_LEAD = std::numeric_limits<std::int64_t>::min();
    [[nodiscard]] std::int64_t wall_lead_s(brovand_common::clock::SystemTime wall) const;
    mutable std::atomic<std::int64_t> m_unset_wall_lead_s{NO_LEAD};
};

}  // namespace brovand_api::auth

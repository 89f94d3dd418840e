#pragma once
// The owner password hash and the bearer sessions, "/data/brova/auth.json".
// There is no cached copy: every user loads the file, works on the record
// and, when it changed it, saves it back. Writers hold
// `AuthRuntime::store_write_lock` from the load to the save.

#include <brovand_api/fs_util.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::auth {

class AuthRuntime;

inline constexpr std::uint64_t SESSION_LIFETIME_S = 2'592'000;  // 30 days
inline constexpr std::uint64_t SESSION_IDLE_LIMIT_S = 28'800;   // 8 hours
// A session's last use is written to the store at most this often, so the
// idle limit holds across a restart without a flash write per request. The
// stored time is at most this much older than the real last use, so a
// restart can only shorten what is left of the idle allowance.
inline constexpr std::uint64_t SESSION_USE_RECORD_S = 900;
// After a use could not be written (a full or read-only flash), the next try
// for that session waits this long rather than coming with every request.
inline constexpr std::uint64_t SESSION_USE_RETRY_S = 60;
inline constexpr std::size_t MAX_SESSIONS = 32;
inline constexpr std::string_view REVOKED_MARKER = "brova-auth-corrupt-sessions-revoked";

enum class SessionRole : std::uint8_t { Admin, ReadOnly };
[[nodiscard]] std::string_view session_role_name(SessionRole role);

struct AuthSession {
    std::string id;
    std::string token_hash;
    std::string created_at;
    std::string label;
    std::optional<std::string> expires_at;
    std::optional<std::string> revoked_at;
    SessionRole role = SessionRole::Admin;
    // Unix seconds of a recent use (see SESSION_USE_RECORD_S).
    std::optional<std::string> last_used_at;
    friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

struct AuthData {
    std::uint8_t version = 0;
    std::string password_hash;
    std::optional<std::string> api_token;
    std::vector<AuthSession> sessions;
    friend bool operator==(const AuthData&, const AuthData&) = default;
};

// A session handed out once: the token is never stored.
struct IssuedSession {
    std::string session_id;
    std::string token;
    std::string expires_at;
};

// The file's text (two-space indent, no trailing newline) and its strict
// reader (unknown keys ignored; duplicates, wrong types, trailing text and
// non-UTF-8 refused, with the reader's message).
[[nodiscard]] std::string encode_auth_data(const AuthData& data);
[[nodiscard]] std::expected<AuthData, std::string> decode_auth_data(std::string_view text);

[[nodiscard]] bool is_release_image(AuthRuntime& rt);
[[nodiscard]] bool auth_configured(AuthRuntime& rt);
[[nodiscard]] bool corrupt_quarantine_exists(AuthRuntime& rt);

// Nothing when there is no usable store. Migrates older files (saving them
// under the store lock) and quarantines unreadable ones.
[[nodiscard]] std::optional<AuthData> load_auth_store(AuthRuntime& rt);
// For a writer that already holds `store_write_lock` (a migration save
// then runs under the caller's hold).
[[nodiscard]] std::optional<AuthData> load_auth_store_locked(AuthRuntime& rt, const std::unique_lock<std::mutex>& held);
[[nodiscard]] fs_util::IoStatus save_auth_store(AuthRuntime& rt, const AuthData& data);

// 64 lowercase hex digits of 32 random bytes; nothing when the random
// source fails (the caller logs "failed to generate random bytes" and ends
// the request).
[[nodiscard]] std::optional<std::string> generate_token(AuthRuntime& rt);
// "sha256:" + 64 lowercase hex digits.
[[nodiscard]] std::string hash_token(std::string_view token);

[[nodiscard]] bool session_is_active(AuthRuntime& rt, const AuthSession& session);
[[nodiscard]] std::size_t active_session_count(AuthRuntime& rt);
[[nodiscard]] std::optional<AuthSession> find_active_session(AuthRuntime& rt, const std::vector<AuthSession>& sessions,
                                                             std::string_view token);
[[nodiscard]] std::optional<SessionRole> session_role_for_token(AuthRuntime& rt, std::string_view token);
// Whether the session with this token hash would still be accepted: stored,
// neither revoked nor past its lifetime, nor idle past the limit. The look
// is not a use of the session.
[[nodiscard]] bool token_session_active(AuthRuntime& rt, std::string_view token_hash);
std::size_t prune_inactive_sessions(AuthRuntime& rt, AuthData& data);
// Nothing when the random source fails.
[[nodiscard]] std::optional<IssuedSession> create_session(AuthRuntime& rt, AuthData& data,
                                                          std::optional<std::string> label);
[[nodiscard]] bool touch_session_activity(AuthRuntime& rt, std::string_view token_hash);
void forget_session_activity(AuthRuntime& rt, std::string_view token_hash);

}  // namespace brovand_api::auth

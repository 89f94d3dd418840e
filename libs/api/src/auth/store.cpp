/*
 * Keeps the owner's password hash and the login sessions in auth.json and finds the session a
 * token belongs to. A load runs without the store lock and is repeated under it when the file must
 * be migrated, quarantined or read again. A token lookup matches the token's hash to a live stored
 * session, then checks and renews its idle time in session_activity, an in-memory table with its
 * own lock. Uses are written back now and then so that a restart can resume the idle count.
 * create_session and prune_inactive_sessions change the data they are given but do not save it.
 */
#include <brovand_api/auth/store.hpp>

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/file_stamp.hpp>
#include "files.hpp"

#include <brovand_common/decode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovand_api::auth {

namespace decode = brovand_common::decode;

const decode::PlainEnumSpec<SessionRole>& decode_spec(std::type_identity<SessionRole>) {
    static const decode::PlainEnumSpec<SessionRole> spec{{"admin", SessionRole::Admin},
                                                          {"read_only", SessionRole::ReadOnly}};
    return spec;
}

// Unknown keys are skipped on reading and encode_auth_data writes only the members it lists, so an
// extra key in the file is lost at the next save. A new member has to be added both here and in
// the encoder.
const decode::RecordSpec<AuthSession>& decode_spec(std::type_identity<AuthSession>) {
    static const decode::RecordSpec<AuthSession> spec = decode::record<AuthSession>(
        "AuthSession", decode::UnknownKeys::Skip,
        {decode::field<&AuthSession::id>("id"), decode::field<&AuthSession::token_hash>("token_hash"),
         decode::field<&AuthSession::created_at>("created_at"), decode::field<&AuthSession::label>("label"),
         decode::field<&AuthSession::expires_at>("expires_at"), decode::field<&AuthSession::revoked_at>("revoked_at"),
         decode::field<&AuthSession::role>("role"), decode::field<&AuthSession::last_used_at>("last_used_at")});
    return spec;
}

const decode::RecordSpec<AuthData>& decode_spec(std::type_identity<AuthData>) {
    static const decode::RecordSpec<AuthData> spec = decode::record<AuthData>(
        "AuthData", decode::UnknownKeys::Skip,
        {decode::field<&AuthData::version>("version"), decode::field<&AuthData::password_hash>("password_hash"),
         decode::field<&AuthData::api_token>("api_token"), decode::field<&AuthData::sessions>("sessions")});
    return spec;
}

namespace {

namespace blog = brovand_common::log;
namespace bfs = brovand_common::fs;

constexpr std::string_view PERSIST_TARGET = "auth_persistence";
constexpr std::string_view PERMS_TARGET = "auth_perms";
constexpr std::string_view SESSION_TARGET = "auth_session_store";
constexpr std::string_view AUTH_TARGET = "brovand_api::auth";
constexpr std::string_view QUARANTINE_PREFIX = "auth.json.corrupt.";
constexpr std::uint8_t CURRENT_VERSION = 2;

// Carries no sessions, so no token matches, and has a marker in place of the password hash.
// load_impl returns it without saving it, so auth.json stays absent.
AuthData revoked_marker_store() {
    AuthData data;
    data.version = CURRENT_VERSION;
    data.password_hash = std::string(REVOKED_MARKER);
    return data;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

// A stored time: unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> stored_time(std::string_view text) {
    auto v = brovand_common::text::parse_int<std::uint64_t>(text);
    if (!v) return std::nullopt;
    return *v;
}

void tighten(const bfs::Root& root, std::string_view path, std::uint32_t mode, std::string_view message) {
    if (::chmod(root.resolve(path).c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        BROVAND_WARN(PERMS_TARGET, "{}", message, blog::text("path", path),
                     blog::text("error", brovand_common::os_error_text(err)));
    }
}

// At time 1700000000 the file becomes auth.json.corrupt.1700000000. If that name exists, the
// process id and a counter are appended, as in .812.0, so that an earlier quarantine is not
// replaced. store_changes is raised whether or not the rename works. On a release image later
// loads find the file gone and the quarantine present, and reach the same marker store through
// load_impl.
std::optional<AuthData> quarantine_corrupt_auth_file(AuthRuntime& rt, bool release_image, std::string_view reason) {
    const std::string dir(AUTH_DIR_PATH);
    std::string target = fmt::format("{}/{}{}", dir, QUARANTINE_PREFIX, rt.unix_now());
    if (bfs::exists(rt.root, target)) {
        target += fmt::format(".{}.{}", ::getpid(), rt.quarantine_counter.fetch_add(1));
    }
    const brovand_common::Status renamed = bfs::rename(rt.root, AUTH_FILE_PATH, target);
    rt.store_changes.fetch_add(1);
    if (!renamed) {
        BROVAND_ERROR(PERSIST_TARGET, "failed to quarantine corrupt auth.json", blog::text("path", AUTH_FILE_PATH),
                      blog::text("target", target), blog::text("error", renamed.error().display_chain()));
    }
    BROVAND_ERROR(PERSIST_TARGET, "auth.json is corrupt; quarantined and revoked in-memory sessions",
                  blog::text("path", AUTH_FILE_PATH),
                  blog::text("quarantine_path", renamed ? std::string_view(target) : std::string_view("<failed>")),
                  blog::text("reason", reason), blog::field("release_image", release_image));
    if (release_image) return revoked_marker_store();
    return std::nullopt;
}

enum class LoadStep : std::uint8_t { Done, NeedsWrite };

struct LoadOutcome {
    std::optional<AuthData> data;
    LoadStep step = LoadStep::Done;
};

// Reads and decodes the file. With `may_write` false, a file that needs a
// migration or a quarantine, or one that could not be read, is reported as
// NeedsWrite and left alone, so the caller can redo the load under the
// store lock.
LoadOutcome load_impl(AuthRuntime& rt, bool may_write) {
    const bool release = is_release_image(rt);
    const std::string real = rt.root.resolve(AUTH_FILE_PATH).string();
    auto bytes = bfs::read_bytes(rt.root, AUTH_FILE_PATH);
    // A read that fails outside the store lock (beside a save) is redone
    // under it before anything is concluded or logged.
    if (!bytes && !may_write) return {std::nullopt, LoadStep::NeedsWrite};
    if (!bytes) {
        // lstat does not follow links, so a dangling symlink counts as present and is reported as
        // unreadable. Only ENOENT means the file is absent.
        struct stat st {};
        const bool missing = ::lstat(real.c_str(), &st) != 0 && errno == ENOENT;
        if (missing) {
            if (release && corrupt_quarantine_exists(rt)) {
                if (const auto unlogged = rt.unreadable_file_log.admit(rt.clock->now())) {
                    BROVAND_ERROR(PERSIST_TARGET,
                                  "auth.json is absent but a corrupt quarantine exists; treating release image as "
                                  "configured with sessions revoked",
                                  blog::text("path", AUTH_FILE_PATH), blog::field("repeats_unlogged", *unlogged));
                }
                return {revoked_marker_store(), LoadStep::Done};
            }
            return {};
        }
        if (const auto unlogged = rt.unreadable_file_log.admit(rt.clock->now())) {
            BROVAND_ERROR(PERSIST_TARGET, "could not read auth.json", blog::text("path", AUTH_FILE_PATH),
                          blog::text("error", bytes.error().display_chain()),
                          blog::field("repeats_unlogged", *unlogged));
        }
        // This is the same empty result as for an absent file, so a caller that must tell the two
        // apart needs auth_configured, which looks for the file itself.
        return {};
    }
    // Read again: the next fault is told at once.
    rt.unreadable_file_log.reset();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::optional<std::string> reason;
    std::expected<AuthData, std::string> decoded = std::unexpected(std::string());
    if (!brovand_common::text::is_valid_utf8(text)) {
        reason = "stream did not contain valid UTF-8";
    } else {
        decoded = decode_auth_data(text);
        if (!decoded) reason = decoded.error();
    }
    if (reason) {
        if (!may_write) return {std::nullopt, LoadStep::NeedsWrite};
        return {quarantine_corrupt_auth_file(rt, release, *reason), LoadStep::Done};
    }
    AuthData data = std::move(*decoded);
    // A file already at the current version is still migrated if it holds a plain api_token: the
    // token becomes a hashed session and the field is cleared.
    const bool needs_migration = data.version < CURRENT_VERSION || data.api_token.has_value();
    if (!needs_migration) return {std::move(data), LoadStep::Done};
    if (!may_write) return {std::nullopt, LoadStep::NeedsWrite};

    if (data.version < CURRENT_VERSION) data.version = CURRENT_VERSION;
    if (data.api_token) {
        // Trimming only tests for a blank token, which is dropped without a session. The hash
        // covers the token exactly as stored, so surrounding spaces remain part of it.
        if (!brovand_common::text::trim(*data.api_token).empty()) {
            std::optional<std::string> id = generate_token(rt);
            if (!id) {
                BROVAND_ERROR(AUTH_TARGET, "failed to generate random bytes");
                // Nothing has been written yet, so the file keeps its token and the next load
                // tries the migration again.
                return {};
            }
            // No expires_at is set, so this session does not lapse by date; the idle limit still
            // applies to it.
            AuthSession legacy;
            legacy.id = std::move(*id);
            legacy.token_hash = hash_token(*data.api_token);
            legacy.created_at = std::to_string(rt.unix_now());
            legacy.label = "legacy-migrated";
            data.sessions.push_back(std::move(legacy));
        }
        data.api_token.reset();
    }
    // A failed migration save is retried by the next load.
    (void)save_auth_store(rt, data);
    return {std::move(data), LoadStep::Done};
}

}  // namespace

std::string_view session_role_name(SessionRole role) { return role == SessionRole::Admin ? "admin" : "read_only"; }

std::string encode_auth_data(const AuthData& data) {
    std::string out;
    brovand_common::json::Writer w(out, {.pretty = true});
    w.begin_object();
    w.member("version", data.version);
    w.member("password_hash", data.password_hash);
    if (data.api_token) w.member("api_token", *data.api_token);
    w.key("sessions").begin_array();
    for (const AuthSession& s : data.sessions) {
        w.begin_object();
        w.member("id", s.id);
        w.member("token_hash", s.token_hash);
        w.member("created_at", s.created_at);
        w.member("label", s.label);
        w.member("expires_at", s.expires_at);
        w.member("revoked_at", s.revoked_at);
        w.member("role", session_role_name(s.role));
        if (s.last_used_at) w.member("last_used_at", *s.last_used_at);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::expected<AuthData, std::string> decode_auth_data(std::string_view text) {
    auto r = brovand_common::json::from_str<AuthData>(text);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

bool is_release_image(AuthRuntime& rt) {
    // The marker is looked up once per AuthRuntime and the answer kept, so adding or removing the
    // file later has no effect on this runtime.
    std::call_once(rt.release_image_once,
                   [&rt] { rt.release_image = bfs::exists(rt.root, RELEASE_IMAGE_MARKER); });
    return rt.release_image;
}

bool auth_configured(AuthRuntime& rt) {
    // The content is not read, so a corrupt file still counts as configured. On a release image a
    // quarantined one counts too, which keeps corruption from reopening setup; elsewhere, moving
    // the file aside leaves the unit unconfigured.
    if (fs_util::watched_stamp(rt.root, AUTH_FILE_PATH).exists()) return true;
    return is_release_image(rt) && corrupt_quarantine_exists(rt);
}

bool corrupt_quarantine_exists(AuthRuntime& rt) {
    std::error_code ec;
    // A directory error, a missing directory included, ends in false. Matching the prefix is
    // enough, so names with the extra process id and counter are found as well.
    std::filesystem::directory_iterator it(rt.root.resolve(AUTH_DIR_PATH), ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        if (brovand_common::text::is_valid_utf8(name) && name.starts_with(QUARANTINE_PREFIX)) return true;
    }
    return false;
}

std::optional<AuthData> load_auth_store(AuthRuntime& rt) {
    // A current, readable file is served here without the lock. One thread cannot lock the mutex
    // twice, so code that already holds it must call load_auth_store_locked instead.
    LoadOutcome first = load_impl(rt, false);
    if (first.step == LoadStep::Done) return std::move(first.data);
    // A migration or a quarantine writes: redo the load under the store lock
    // so it cannot undo a writer's save made in between.
    std::unique_lock held(rt.store_write_lock);
    return load_auth_store_locked(rt, held);
}

std::optional<AuthData> load_auth_store_locked(AuthRuntime& rt, const std::unique_lock<std::mutex>& held) {
    // Checks that the lock is held and belongs to this runtime. load_impl may rename or rewrite
    // the file here, and without the lock it could undo another thread's save.
    BROVAND_ASSERT(held.owns_lock() && held.mutex() == &rt.store_write_lock);
    return load_impl(rt, true).data;
}

// Takes no lock, so a load, change and save belong under one hold of store_write_lock, as in
// revoke_idle_session. The directory is tightened before the write and the file only after it, so
// the directory's mode covers the moment in between. store_changes rises once the new content is
// in place, and a failed chmod does not fail the save.
fs_util::IoStatus save_auth_store(AuthRuntime& rt, const AuthData& data) {
    fs_util::IoStatus dir = detail::create_dir_all(rt.root, AUTH_DIR_PATH);
    if (!dir) return dir;
    tighten(rt.root, AUTH_DIR_PATH, 0700, "could not tighten auth parent dir to 0o700");
    fs_util::IoStatus written = fs_util::atomic_write_bytes(rt.root, AUTH_FILE_PATH, encode_auth_data(data));
    if (!written) return written;
    rt.store_changes.fetch_add(1);
    tighten(rt.root, AUTH_FILE_PATH, 0600, "could not tighten auth file to 0o600");
    return {};
}

std::optional<std::string> generate_token(AuthRuntime& rt) {
    // The 32 random bytes become 64 hex digits. A missing or failing random source gives nullopt,
    // never a partly filled token. Session ids are made the same way.
    std::array<std::uint8_t, 32> bytes{};
    if (!rt.random || !rt.random->fill(bytes)) return std::nullopt;
    return hex(bytes);
}

// Gives the prefix followed by 64 hex digits. Stored hashes are compared as whole strings, so
// changing the prefix or the case of the digits would leave existing sessions unmatched.
std::string hash_token(std::string_view token) {
    const brovand_common::Sha256Digest digest = brovand_common::sha256(token);
    return "sha256:" + hex(digest);
}

namespace {

constexpr auto CLOCK_SET_AFTER_S = static_cast<std::uint64_t>(brovand_common::clock::WALL_CLOCK_SET_AFTER_S);

// How far the stored times of a session issued while the wall clock was
// not yet set (a board without a clock, before time sync) move now that it
// is: the step time sync made in this run. None for any other session; one
// issued by another run (an earlier boot's 1970) or before a step this run
// did not see cannot be placed and keeps its 1970 expiry.
bool issued_while_unset(AuthRuntime& rt, const std::string& token_hash) {
    std::lock_guard lock(rt.session_activity_lock);
    const auto it = rt.session_activity.find(token_hash);
    return it != rt.session_activity.end() && it->second.issued_while_unset;
}

std::optional<std::uint64_t> sync_shift(AuthRuntime& rt, const AuthSession& session, std::uint64_t now) {
    // Say a session was created at 100, its 30 days end at 2592100, and time sync then moves the
    // clock forward by 1700000000. Unshifted, it would look long expired; with the shift its
    // expiry counts as 1702592100.
    if (now < CLOCK_SET_AFTER_S || !session.expires_at) return std::nullopt;
    const std::optional<std::uint64_t> created = stored_time(session.created_at);
    const std::optional<std::uint64_t> expires = stored_time(*session.expires_at);
    // Once record_session_use has moved created_at past the set mark, this test stops the shift
    // from being added twice, although issued_while_unset stays true in the table.
    if (!created || !expires || *created >= CLOCK_SET_AFTER_S || *expires >= CLOCK_SET_AFTER_S + SESSION_LIFETIME_S) {
        return std::nullopt;
    }
    if (!issued_while_unset(rt, session.token_hash)) return std::nullopt;
    const std::optional<std::int64_t> step = rt.time_sync_step();
    // Only a forward step moves the times, which also keeps the cast from turning a negative step
    // into a huge one.
    if (!step || *step <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(*step);
}

}  // namespace

bool session_is_active(AuthRuntime& rt, const AuthSession& session) {
    // Revocation wins over the dates. A session without expires_at does not expire, while one
    // whose expires_at cannot be parsed counts as ended. The idle limit is not looked at here.
    // sync_shift may take session_activity_lock, so callers must not already hold it.
    if (session.revoked_at) return false;
    if (!session.expires_at) return true;
    const std::optional<std::uint64_t> expires = stored_time(*session.expires_at);
    if (!expires) return false;
    const std::uint64_t now = rt.unix_now();
    // Its 30 days are counted on the clock it was issued on, moved by the
    // step (its first recorded use after the step rewrites its times).
    return now < *expires + sync_shift(rt, session, now).value_or(0);
}

std::size_t active_session_count(AuthRuntime& rt) {
    const std::optional<AuthData> data = load_auth_store(rt);
    if (!data) return 0;
    return static_cast<std::size_t>(std::count_if(data->sessions.begin(), data->sessions.end(),
                                                  [&rt](const AuthSession& s) { return session_is_active(rt, s); }));
}

namespace {

// An idle-expired session is revoked in the store, so that a restart, which
// forgets the activity table, does not bring it back. No caller of the
// session lookup holds the store lock.
void revoke_idle_session(AuthRuntime& rt, std::string_view token_hash) {
    std::unique_lock held(rt.store_write_lock);
    std::optional<AuthData> store = load_auth_store_locked(rt, held);
    if (!store) return;
    // The caller worked from an earlier copy, so the session is looked up again in the fresh one.
    // If it was revoked, expired or removed meanwhile, there is nothing to write.
    auto it = std::find_if(store->sessions.begin(), store->sessions.end(), [&rt, token_hash](const AuthSession& s) {
        return s.token_hash == token_hash && session_is_active(rt, s);
    });
    if (it == store->sessions.end()) return;
    it->revoked_at = std::to_string(rt.unix_now());
    if (const fs_util::IoStatus saved = save_auth_store(rt, *store); !saved) {
        BROVAND_WARN(SESSION_TARGET, "failed to record an idle-expired session", blog::text("error", saved.error().message));
        return;
    }
    BROVAND_INFO(SESSION_TARGET, "session revoked after the idle limit", blog::text("session_id", it->id));
}

// A stored use time from before the session's creation was written while
// the wall clock was behind (a board without a clock, before time sync):
// it says nothing about how long the session has been idle.
std::optional<std::uint64_t> trusted_last_use(const AuthSession& s) {
    if (!s.last_used_at) return std::nullopt;
    const std::optional<std::uint64_t> last = stored_time(*s.last_used_at);
    const std::optional<std::uint64_t> created = stored_time(s.created_at);
    // With created_at 1000, a last use of 400 gives nullopt. A last use equal to created_at is
    // kept, which is what create_session stores.
    if (!last || (created && *last < *created)) return std::nullopt;
    return last;
}

// After a restart the activity table is empty: start a session's idle time
// from its stored use, not from now, so a restart does not renew it.
void seed_session_activity(AuthRuntime& rt, const AuthSession& s) {
    {
        // Only the first use after a restart needs the stored time.
        std::lock_guard lock(rt.session_activity_lock);
        if (rt.session_activity.contains(s.token_hash)) return;
    }
    const std::optional<std::uint64_t> last = trusted_last_use(s);
    if (!last) return;
    const std::uint64_t now = rt.unix_now();
    // A last use 600 seconds ago puts the instant 600 seconds before now, if the limit is longer
    // than that. The cap at the idle limit is still enough for touch_session_activity to end the
    // session, and a last use in the future counts as no idle time instead of wrapping around.
    const std::uint64_t idle = std::min(now > *last ? now - *last : 0, SESSION_IDLE_LIMIT_S);
    const brovand_common::clock::Instant used = rt.clock->now() - std::chrono::seconds(idle);
    std::lock_guard lock(rt.session_activity_lock);
    // The lock was released while the instant was computed, so another request may have added the
    // entry; try_emplace then keeps that one.
    rt.session_activity.try_emplace(s.token_hash, SessionActivity{used, false, std::nullopt, false});
}

// Whether the session's stored use is less than SESSION_USE_RECORD_S old.
bool use_recorded_recently(const AuthSession& s, std::uint64_t now) {
    const std::optional<std::uint64_t> last = trusted_last_use(s);
    // A last use later than now, as after the clock was set back, is not recent; testing this
    // first also keeps the subtraction from wrapping.
    return last && now >= *last && now - *last < SESSION_USE_RECORD_S;
}

// Whether writing this session's use failed less than SESSION_USE_RETRY_S
// ago.
bool record_failed_recently(AuthRuntime& rt, const std::string& token_hash, brovand_common::clock::Instant now) {
    std::lock_guard lock(rt.session_activity_lock);
    const auto it = rt.session_activity.find(token_hash);
    return it != rt.session_activity.end() && it->second.record_failed_at &&
           now - *it->second.record_failed_at < std::chrono::seconds(SESSION_USE_RETRY_S);
}

void set_record_failed_at(AuthRuntime& rt, const std::string& token_hash,
                          std::optional<brovand_common::clock::Instant> when) {
    std::lock_guard lock(rt.session_activity_lock);
    if (const auto it = rt.session_activity.find(token_hash); it != rt.session_activity.end()) {
        it->second.record_failed_at = when;
    }
}

void record_session_use(AuthRuntime& rt, const AuthSession& s) {
    const std::uint64_t now = rt.unix_now();
    if (const std::optional<std::uint64_t> created = stored_time(s.created_at); created && now < *created) return;
    if (use_recorded_recently(s, now)) return;
    // A store that cannot be written is not tried again with every request:
    // each try takes the store lock, rewrites the whole file and warns.
    const brovand_common::clock::Instant tried = rt.clock->now();
    // The same instant serves the second check below, so time spent waiting for the store lock
    // does not count towards the retry delay.
    if (record_failed_recently(rt, s.token_hash, tried)) return;
    std::unique_lock held(rt.store_write_lock);
    // Requests of one session wait here together: the first one's write (or
    // its failure) stands for the others.
    if (record_failed_recently(rt, s.token_hash, tried)) return;
    std::optional<AuthData> store = load_auth_store_locked(rt, held);
    if (!store) return;
    auto it = std::find_if(store->sessions.begin(), store->sessions.end(), [&rt, &s](const AuthSession& stored) {
        return stored.token_hash == s.token_hash && session_is_active(rt, stored);
    });
    if (it == store->sessions.end()) return;
    // The shift is written into both dates: 100 and 2592100 with a step of 1700000000 become
    // 1700000100 and 1702592100. Without a shift, a use that another request stored during the
    // wait is enough and the save is skipped.
    if (const std::optional<std::uint64_t> shift = sync_shift(rt, *it, now)) {
        it->created_at = std::to_string(stored_time(it->created_at).value_or(0) + *shift);
        it->expires_at = std::to_string(stored_time(*it->expires_at).value_or(0) + *shift);
    } else if (use_recorded_recently(*it, now)) {
        return;
    }
    it->last_used_at = std::to_string(now);
    if (const fs_util::IoStatus saved = save_auth_store(rt, *store); !saved) {
        BROVAND_WARN(SESSION_TARGET, "failed to record a session's last use", blog::text("error", saved.error().message));
        set_record_failed_at(rt, s.token_hash, tried);
        return;
    }
    set_record_failed_at(rt, s.token_hash, std::nullopt);
}

}  // namespace

std::optional<AuthSession> find_active_session(AuthRuntime& rt, const std::vector<AuthSession>& sessions,
                                               std::string_view token) {
    const std::string hashed = hash_token(token);
    for (const AuthSession& s : sessions) {
        if (!session_is_active(rt, s) || s.token_hash != hashed) continue;
        // The stored use must be seeded first: touch_session_activity starts an unknown session at
        // now, so the other order would give an idle session a fresh period after a restart. The
        // calls that follow may take the store lock, so the caller must not hold it.
        seed_session_activity(rt, s);
        if (touch_session_activity(rt, s.token_hash)) {
            record_session_use(rt, s);
            return s;
        }
        revoke_idle_session(rt, s.token_hash);
    }
    return std::nullopt;
}

namespace {

// A session that went unused for the idle limit stays ended, even if used
// again later.
bool idle_too_long(const SessionActivity& entry, brovand_common::clock::Instant now) {
    // Reaching the limit exactly already counts as idle, which the cap in seed_session_activity
    // relies on.
    return entry.idle_expired || now - entry.last_use >= std::chrono::seconds(SESSION_IDLE_LIMIT_S);
}

}  // namespace

bool token_session_active(AuthRuntime& rt, std::string_view token_hash) {
    // Takes a stored hash, not a token, and neither adds an entry nor moves last_use, so asking
    // does not keep a session alive. One with no entry yet counts as active. The stored check ends
    // before the activity lock is taken, because session_is_active may need that lock.
    const std::optional<AuthData> data = load_auth_store(rt);
    if (!data) return false;
    const bool stored = std::any_of(data->sessions.begin(), data->sessions.end(),
                                    [&rt, token_hash](const AuthSession& s) {
                                        return s.token_hash == token_hash && session_is_active(rt, s);
                                    });
    if (!stored) return false;
    const brovand_common::clock::Instant now = rt.clock->now();
    std::lock_guard lock(rt.session_activity_lock);
    const auto it = rt.session_activity.find(token_hash);
    return it == rt.session_activity.end() || !idle_too_long(it->second, now);
}

std::optional<SessionRole> session_role_for_token(AuthRuntime& rt, std::string_view token) {
    const std::optional<AuthData> data = load_auth_store(rt);
    if (!data) return std::nullopt;
    std::optional<AuthSession> s = find_active_session(rt, data->sessions, token);
    if (!s) return std::nullopt;
    return s->role;
}

std::size_t prune_inactive_sessions(AuthRuntime& rt, AuthData& data) {
    std::size_t removed = 0;
    std::vector<AuthSession> kept;
    kept.reserve(data.sessions.size());
    // Only a kept session is moved from, so a dropped one still has its token_hash for removing
    // the activity entry. Sessions that are idle but not yet revoked in the store are kept.
    for (AuthSession& s : data.sessions) {
        if (session_is_active(rt, s)) {
            kept.push_back(std::move(s));
        } else {
            forget_session_activity(rt, s.token_hash);
            ++removed;
        }
    }
    data.sessions = std::move(kept);
    return removed;
}

std::optional<IssuedSession> create_session(AuthRuntime& rt, AuthData& data, std::optional<std::string> label) {
    const std::size_t pruned = prune_inactive_sessions(rt, data);
    std::size_t evicted = 0;
    // Evicting down to one below the limit leaves room for the new session. An unparsable
    // created_at counts as 0 and goes first, and sessions still dated near 1970 also sort as
    // oldest.
    while (data.sessions.size() >= MAX_SESSIONS) {
        auto oldest = std::min_element(data.sessions.begin(), data.sessions.end(),
                                       [](const AuthSession& a, const AuthSession& b) {
                                           return stored_time(a.created_at).value_or(0) <
                                                  stored_time(b.created_at).value_or(0);
                                       });
        forget_session_activity(rt, oldest->token_hash);
        data.sessions.erase(oldest);
        ++evicted;
    }
    if (pruned != 0 || evicted != 0) {
        BROVAND_INFO(SESSION_TARGET, "compacted persisted auth sessions", blog::field("pruned_inactive", pruned),
                     blog::field("evicted_oldest", evicted), blog::field("active_sessions", data.sessions.size()),
                     blog::field("max_sessions", MAX_SESSIONS));
    }
    std::optional<std::string> token = generate_token(rt);
    if (!token) return std::nullopt;
    const std::uint64_t now = rt.unix_now();
    const std::string expires_at = std::to_string(now + SESSION_LIFETIME_S);
    std::optional<std::string> id = generate_token(rt);
    if (!id) return std::nullopt;
    AuthSession session;
    session.id = *id;
    session.token_hash = hash_token(*token);
    session.created_at = std::to_string(now);
    session.label = label.value_or("dashboard");
    session.expires_at = expires_at;
    // Counting the creation as a use gives the idle limit a stored start even if a restart comes
    // before the next use.
    session.last_used_at = session.created_at;
    (void)touch_session_activity(rt, session.token_hash);
    // The call above has just added the entry that at() needs. The flag lives only in memory, so
    // after a restart sync_shift no longer moves this session.
    if (now < CLOCK_SET_AFTER_S) {
        std::lock_guard lock(rt.session_activity_lock);
        rt.session_activity.at(session.token_hash).issued_while_unset = true;
    }
    data.version = CURRENT_VERSION;
    data.api_token.reset();
    data.sessions.push_back(std::move(session));
    // The plain token leaves only in this result; the session holds its hash, so the token cannot
    // be read back from the store.
    return IssuedSession{std::move(*id), std::move(*token), expires_at};
}

bool touch_session_activity(AuthRuntime& rt, std::string_view token_hash) {
    const brovand_common::clock::Instant now = rt.clock->now();
    std::lock_guard lock(rt.session_activity_lock);
    auto it = rt.session_activity.find(token_hash);
    if (it == rt.session_activity.end()) {
        rt.session_activity.emplace(std::string(token_hash), SessionActivity{now, false, std::nullopt, false});
        return true;
    }
    SessionActivity& entry = it->second;
    // An entry that is too old keeps its last_use and gets the flag, so this call and later ones
    // return false until it is forgotten. An unknown hash was started at now above and returned
    // true; whether it belongs to a stored session is for the caller to check.
    if (idle_too_long(entry, now)) {
        entry.idle_expired = true;
        return false;
    }
    entry.last_use = now;
    return true;
}

void forget_session_activity(AuthRuntime& rt, std::string_view token_hash) {
    // Meant for sessions leaving the list. For one still stored, this would also drop its
    // idle_expired flag, and the next lookup would begin again from the stored use.
    std::lock_guard lock(rt.session_activity_lock);
    if (auto it = rt.session_activity.find(token_hash); it != rt.session_activity.end()) {
        rt.session_activity.erase(it);
    }
}

}  // namespace brovand_api::auth

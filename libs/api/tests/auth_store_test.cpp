#include "auth_fixture.hpp"

#include <brovand_api/auth/store.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace auth = brovand_api::auth;
using brovand_api::test::AuthFixture;
using brovand_common::sim::CaptureSubscriber;
using std::chrono::seconds;

constexpr std::string_view AUTH = "/data/brova/auth.json";

std::vector<std::string> dir_names(const AuthFixture& f) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(f.root.path("/data/brova"))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t mode_of(const AuthFixture& f, std::string_view logical) {
    struct stat st {};
    EXPECT_EQ(::stat(f.root.path(logical).c_str(), &st), 0);
    return static_cast<std::uint32_t>(st.st_mode) & 0777U;
}

// A session saved to the fixture's store, and a lookup of it in the store
// as a request makes one (which may record the use).
std::function<bool()> stored_session(AuthFixture& f) {
    auth::AuthData data;
    const auto issued = auth::create_session(*f.rt, data, "phone");
    EXPECT_TRUE(issued);
    EXPECT_TRUE(auth::save_auth_store(*f.rt, data));
    return [&f, token = issued ? issued->token : std::string()] {
        const auto store = auth::load_auth_store(*f.rt);
        return store && auth::find_active_session(*f.rt, store->sessions, token).has_value();
    };
}

TEST(ApiAuthStore, WrittenFormAndItsReader) {
    auth::AuthData data;
    data.version = 2;
    data.password_hash = "h";
    data.api_token = "legacy";
    data.sessions.push_back({"i", "sha256:x", "10", "dashboard", "20", std::nullopt, auth::SessionRole::ReadOnly, std::nullopt});
    const std::string text = auth::encode_auth_data(data);
    EXPECT_EQ(text, R"({
  "version": 2,
  "password_hash": "h",
  "api_token": "legacy",
  "sessions": [
    {
      "id": "i",
      "token_hash": "sha256:x",
      "created_at": "10",
      "label": "dashboard",
      "expires_at": "20",
      "revoked_at": null,
      "role": "read_only"
    }
  ]
})");
    EXPECT_EQ(auth::decode_auth_data(text), data);
    data.api_token.reset();
    data.sessions.clear();
    EXPECT_EQ(auth::encode_auth_data(data), "{\n  \"version\": 2,\n  \"password_hash\": \"h\",\n  \"sessions\": []\n}");
    // Unknown keys are ignored; a session without a role is an admin one.
    auto lenient = auth::decode_auth_data(R"({"extra":1,"sessions":[{"id":"a","more":[1]}]})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->sessions.at(0).role, auth::SessionRole::Admin);
}

TEST(ApiAuthStore, TokensAndTheirHashes) {
    AuthFixture f;
    const auto a = auth::generate_token(*f.rt);
    const auto b = auth::generate_token(*f.rt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64U);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(auth::hash_token("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    f.random->fail = true;
    EXPECT_FALSE(auth::generate_token(*f.rt));
}

TEST(ApiAuthStore, UnreadableFilesAreQuarantined) {
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases{
        {"empty", ""},
        {"null", "null"},
        {"duplicate key", R"({"version":2,"version":2})"},
        {"wrong type", R"({"version":"2"})"},
        {"unknown role", R"({"sessions":[{"role":"root"}]})"},
        {"trailing text", R"({"version":2} x)"},
        {"not UTF-8", "{\"password_hash\":\"\xff\"}"},
    };
    for (const bool release : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (release ? " (release image)" : ""));
            AuthFixture f;
            if (release) f.root.write("/etc/brovaos/release-image", "");
            f.root.write(AUTH, c.content);
            CaptureSubscriber capture;
            const std::optional<auth::AuthData> loaded = auth::load_auth_store(*f.rt);
            const std::string quarantined = "auth.json.corrupt." + std::to_string(f.now());
            EXPECT_EQ(dir_names(f), std::vector<std::string>{quarantined});
            EXPECT_EQ(f.root.read("/data/brova/" + quarantined), c.content);
            const auto events = capture.with_message("auth.json is corrupt; quarantined and revoked in-memory sessions");
            ASSERT_EQ(events.size(), 1U);
            EXPECT_EQ(events[0].level, brovand_common::log::Level::Error);
            EXPECT_EQ(events[0].target, "auth_persistence");
            EXPECT_EQ(events[0].field("quarantine_path"), "/data/brova/" + quarantined);
            EXPECT_FALSE(events[0].field("reason").value_or("").empty());
            EXPECT_EQ(events[0].field("release_image"), release ? "true" : "false");
            if (!release) {
                EXPECT_FALSE(loaded);
                EXPECT_FALSE(auth::auth_configured(*f.rt));
                continue;
            }
            // A release image stays configured, with every session revoked.
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->password_hash, auth::REVOKED_MARKER);
            EXPECT_EQ(loaded->version, 2);
            EXPECT_TRUE(loaded->sessions.empty());
            EXPECT_TRUE(auth::auth_configured(*f.rt));
            capture.clear();
            const auto again = auth::load_auth_store(*f.rt);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->password_hash, auth::REVOKED_MARKER);
            EXPECT_TRUE(capture.contains("auth.json is absent but a corrupt quarantine exists; treating release image "
                                         "as configured with sessions revoked"));
            EXPECT_FALSE(f.root.exists(AUTH));
            // Every request loads the store: the state is told once a minute.
            capture.clear();
            ASSERT_TRUE(auth::load_auth_store(*f.rt));
            EXPECT_TRUE(capture.events().empty());
            f.clock->advance(std::chrono::seconds(60));
            ASSERT_TRUE(auth::load_auth_store(*f.rt));
            EXPECT_TRUE(capture.contains("auth.json is absent but a corrupt quarantine exists; treating release image "
                                         "as configured with sessions revoked"));
        }
    }
}

TEST(ApiAuthStore, QuarantineNamesThatCollideTakeThePidAndACounter) {
    AuthFixture f;
    const std::string base = "auth.json.corrupt." + std::to_string(f.now());
    f.root.write("/data/brova/" + base, "older");
    const std::string pid = std::to_string(::getpid());
    for (const std::string suffix : {".0", ".1"}) {
        f.root.write(AUTH, "garbage");
        EXPECT_FALSE(auth::load_auth_store(*f.rt));
        EXPECT_EQ(f.root.read("/data/brova/" + base + "." + pid + suffix), "garbage");
    }
    EXPECT_EQ(f.root.read("/data/brova/" + base), "older");
    // A name that is not the auth file's does not count as a quarantine.
    AuthFixture other;
    other.root.write("/etc/brovaos/release-image", "");
    other.root.write("/data/brova/xauth.json.corrupt.1", "");
    EXPECT_FALSE(auth::corrupt_quarantine_exists(*other.rt));
    EXPECT_FALSE(auth::auth_configured(*other.rt));
}

TEST(ApiAuthStore, OlderFilesAreMigratedOnce) {
    struct Case {
        std::string name;
        std::string content;
        bool rewritten;
        std::optional<std::string> legacy_token;  // a migrated session for it
    };
    const std::vector<Case> cases{
        {"empty object", "{}", true, std::nullopt},
        {"version 1 with a token", R"({"version":1,"password_hash":"p","api_token":"tok "})", true, "tok "},
        {"blank token", R"({"version":2,"api_token":"   "})", true, std::nullopt},
        {"current", R"({"version":2,"password_hash":"p","sessions":[]})", false, std::nullopt},
        {"newer", R"({"version":3})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthFixture f;
        f.root.write(AUTH, c.content);
        const auto loaded = auth::load_auth_store(*f.rt);
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->api_token);
        EXPECT_GE(loaded->version, 2);
        EXPECT_TRUE(auth::auth_configured(*f.rt));
        const std::string on_disk = f.root.read(AUTH);
        if (!c.rewritten) {
            EXPECT_EQ(on_disk, c.content);
            continue;
        }
        EXPECT_EQ(on_disk, auth::encode_auth_data(*loaded));
        EXPECT_EQ(on_disk.find("api_token"), std::string::npos);
        if (!c.legacy_token) {
            EXPECT_TRUE(loaded->sessions.empty());
            continue;
        }
        ASSERT_EQ(loaded->sessions.size(), 1U);
        const auth::AuthSession& s = loaded->sessions[0];
        EXPECT_EQ(s.token_hash, auth::hash_token(*c.legacy_token));
        EXPECT_EQ(s.label, "legacy-migrated");
        EXPECT_EQ(s.created_at, std::to_string(f.now()));
        EXPECT_FALSE(s.expires_at);
        EXPECT_EQ(s.role, auth::SessionRole::Admin);
        EXPECT_EQ(s.id.size(), 64U);
        // The legacy token works as a bearer token and never expires.
        EXPECT_TRUE(auth::find_active_session(*f.rt, loaded->sessions, *c.legacy_token));
    }
}

TEST(ApiAuthStore, AFailingRandomSourceEndsTheMigrationAndTheDaemonGoesOn) {
    AuthFixture f;
    const std::string legacy = R"({"version":1,"api_token":"tok"})";
    f.root.write(AUTH, legacy);
    f.random->fail = true;
    CaptureSubscriber capture;
    EXPECT_FALSE(auth::load_auth_store(*f.rt));
    const auto events = capture.with_message("failed to generate random bytes");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(f.root.read(AUTH), legacy);
    auth::AuthData data;
    EXPECT_FALSE(auth::create_session(*f.rt, data, std::nullopt));
    f.random->fail = false;
    const auto loaded = auth::load_auth_store(*f.rt);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sessions.size(), 1U);
}

TEST(ApiAuthStore, SessionActivityRules) {
    AuthFixture f;
    const std::uint64_t now = f.now();
    struct Case {
        std::string name;
        std::optional<std::string> expires_at;
        std::optional<std::string> revoked_at;
        bool active;
    };
    const std::vector<Case> cases{
        {"no expiry", std::nullopt, std::nullopt, true},
        {"future", std::to_string(now + 1), std::nullopt, true},
        {"plus sign", "+" + std::to_string(now + 100), std::nullopt, true},
        {"now", std::to_string(now), std::nullopt, false},
        {"past", std::to_string(now - 1), std::nullopt, false},
        {"not a number", "abc", std::nullopt, false},
        {"empty", "", std::nullopt, false},
        {"beyond 64 bits", "18446744073709551616", std::nullopt, false},
        {"minus sign", "-5", std::nullopt, false},
        {"revoked with empty time", std::nullopt, "", false},
        {"revoked", std::to_string(now + 100), std::to_string(now), false},
    };
    auth::AuthData data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auth::AuthSession s{c.name, auth::hash_token(c.name), "1", "", c.expires_at, c.revoked_at,
                                  auth::SessionRole::Admin, std::nullopt};
        EXPECT_EQ(auth::session_is_active(*f.rt, s), c.active);
        data.sessions.push_back(s);
    }
    f.root.write(AUTH, auth::encode_auth_data(data));
    EXPECT_EQ(auth::active_session_count(*f.rt), 3U);
    EXPECT_EQ(auth::prune_inactive_sessions(*f.rt, data), cases.size() - 3);
    EXPECT_EQ(data.sessions.size(), 3U);
    EXPECT_EQ(data.sessions[1].id, "future");
}

TEST(ApiAuthStore, IdleSessionsStayRefusedUntilForgotten) {
    AuthFixture f;
    auth::AuthData data;
    const auto issued = auth::create_session(*f.rt, data, "phone");
    ASSERT_TRUE(issued);
    EXPECT_EQ(data.sessions.back().label, "phone");
    const auto find = [&f, &data, &issued] { return auth::find_active_session(*f.rt, data.sessions, issued->token); };
    f.clock->advance(seconds(auth::SESSION_IDLE_LIMIT_S - 1));
    EXPECT_TRUE(find());  // each use restarts the idle time
    f.clock->advance(seconds(auth::SESSION_IDLE_LIMIT_S - 1));
    EXPECT_TRUE(find());
    f.clock->advance(seconds(auth::SESSION_IDLE_LIMIT_S));
    EXPECT_FALSE(find());
    EXPECT_FALSE(find());  // refused again at once, not reset by the refusal
    EXPECT_FALSE(auth::touch_session_activity(*f.rt, auth::hash_token(issued->token)));
    // Without the session in the store nothing is written; forgetting the
    // activity lets the in-memory session pass again.
    EXPECT_FALSE(brovand_common::fs::exists(f.root.root(), AUTH));
    auth::forget_session_activity(*f.rt, auth::hash_token(issued->token));
    EXPECT_FALSE(find());  // its stored use still shows it idle
    auth::forget_session_activity(*f.rt, auth::hash_token(issued->token));
    data.sessions.back().last_used_at = std::to_string(f.now());
    EXPECT_TRUE(find());
    // A later session with the same token hash is tried after an idle one.
    EXPECT_FALSE(auth::find_active_session(*f.rt, data.sessions, "another token"));
}

// The idle limit survives a restart: the expired session is revoked in the
// store, so the activity table a restart forgets cannot bring it back.
TEST(ApiAuthStore, AnIdleExpiredSessionStaysExpiredAfterARestart) {
    AuthFixture f;
    auth::AuthData data;
    const auto issued = auth::create_session(*f.rt, data, "phone");
    const auto kept = auth::create_session(*f.rt, data, "laptop");
    ASSERT_TRUE(issued && kept);
    ASSERT_TRUE(auth::save_auth_store(*f.rt, data));
    const auto find = [&f](const std::string& token) {
        const auto store = auth::load_auth_store(*f.rt);
        return store && auth::find_active_session(*f.rt, store->sessions, token).has_value();
    };
    f.clock->advance(seconds(auth::SESSION_IDLE_LIMIT_S - 1));
    EXPECT_TRUE(find(kept->token));
    f.clock->advance(seconds(2));
    EXPECT_FALSE(find(issued->token));
    const auto store = auth::load_auth_store(*f.rt);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->sessions.size(), 2U);
    EXPECT_TRUE(store->sessions[0].revoked_at.has_value());
    EXPECT_FALSE(store->sessions[1].revoked_at.has_value());
    f.restart();
    EXPECT_FALSE(find(issued->token));
    EXPECT_TRUE(find(kept->token));
}

// A restart does not renew a session's idle time: its use is stored, at most
// every SESSION_USE_RECORD_S, and the next run starts the idle time there.
TEST(ApiAuthStore, TheIdleTimeCarriesAcrossARestart) {
    using auth::SESSION_IDLE_LIMIT_S;
    using auth::SESSION_USE_RECORD_S;
    struct Case {
        const char* name;
        bool used_again_unrecorded;     // a later use too soon to be written
        std::uint64_t after_recorded_s;  // restart's check, after the recorded use
        bool passes;
    };
    const Case cases[] = {
        {"just inside the limit", false, SESSION_IDLE_LIMIT_S - 1, true},
        {"at the limit", false, SESSION_IDLE_LIMIT_S, false},
        // The stored use may be older than the real one: a restart can only
        // shorten what is left, never lengthen it.
        {"a later unrecorded use", true, SESSION_IDLE_LIMIT_S, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthFixture f;
        const std::function<bool()> find = stored_session(f);
        const std::string created = f.root.read(AUTH);
        f.clock->advance(seconds(SESSION_USE_RECORD_S - 1));
        EXPECT_TRUE(find());
        EXPECT_EQ(f.root.read(AUTH), created);  // not written on every use
        f.clock->advance(seconds(1));
        EXPECT_TRUE(find());
        const std::uint64_t recorded = f.now();
        EXPECT_EQ(auth::load_auth_store(*f.rt)->sessions.at(0).last_used_at, std::to_string(recorded));
        if (c.used_again_unrecorded) {
            f.clock->advance(seconds(SESSION_USE_RECORD_S / 2));
            EXPECT_TRUE(find());
        }
        f.restart();
        f.clock->advance(seconds(recorded + c.after_recorded_s - f.now()));
        EXPECT_EQ(find(), c.passes);
        f.restart();
        EXPECT_EQ(find(), c.passes);  // a refusal is kept in the store
    }
}

// Writes of regular files fail (EFBIG, as a full flash fails them) while the
// guard lives; reads go on. The limit holds for the whole process: only for a
// test with no other thread, and no assertion inside its scope.
class FileWritesFail {
public:
    FileWritesFail() {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old), 0);
        m_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = m_old;
        tiny.rlim_cur = 1;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    }
    ~FileWritesFail() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_handler);
    }
    FileWritesFail(const FileWritesFail&) = delete;
    FileWritesFail& operator=(const FileWritesFail&) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int) = nullptr;
};

// A use the store cannot take is tried again once a retry period, not with
// every request: each try rewrites the whole file under the store lock and
// warns. The session keeps working, and the next use after the store is
// writable again is recorded.
TEST(ApiAuthStore, AUseTheStoreCannotTakeIsNotRetriedWithEveryRequest) {
    AuthFixture f;
    const std::function<bool()> find = stored_session(f);
    EXPECT_TRUE(find());
    f.clock->advance(seconds(auth::SESSION_USE_RECORD_S));
    const std::string stored = f.root.read(AUTH);
    CaptureSubscriber logs;
    const auto warnings = [&logs] { return logs.with_message("failed to record a session's last use").size(); };
    // Counted inside, checked outside: while the guard lives no test output
    // may reach a file.
    std::size_t found = 0;
    std::size_t warned_in_period = 0;
    bool found_after_period = false;
    {
        FileWritesFail full;
        for (int i = 0; i < 20; ++i) {
            found += find() ? 1 : 0;
            f.clock->advance(seconds(1));
        }
        warned_in_period = warnings();
        f.clock->advance(seconds(auth::SESSION_USE_RETRY_S));
        found_after_period = find();
    }
    EXPECT_EQ(found, 20U);
    EXPECT_EQ(warned_in_period, 1U);
    EXPECT_TRUE(found_after_period);
    EXPECT_EQ(warnings(), 2U);
    EXPECT_EQ(f.root.read(AUTH), stored);
    EXPECT_TRUE(find());  // within the retry period: not tried yet
    EXPECT_EQ(f.root.read(AUTH), stored);
    f.clock->advance(seconds(auth::SESSION_USE_RETRY_S));
    EXPECT_TRUE(find());
    EXPECT_EQ(warnings(), 2U);
    EXPECT_EQ(auth::load_auth_store(*f.rt)->sessions.at(0).last_used_at, std::to_string(f.now()));
}

// A use time written while the wall clock was behind the session's creation
// (a board before time sync) is neither written nor trusted.
TEST(ApiAuthStore, AUseTimeFromBeforeTheSessionsCreationIsIgnored) {
    AuthFixture f;
    f.configure();
    auto store = auth::load_auth_store(*f.rt);
    ASSERT_TRUE(store);
    store->sessions.at(0).created_at = std::to_string(f.now() + 3600);
    ASSERT_TRUE(auth::save_auth_store(*f.rt, *store));
    const std::string before = f.root.read(AUTH);
    EXPECT_TRUE(auth::find_active_session(*f.rt, auth::load_auth_store(*f.rt)->sessions, "owner-token"));
    EXPECT_EQ(f.root.read(AUTH), before);
    // Once the clock is right, a stored use from before creation does not
    // count as the session having been idle since then.
    store->sessions.at(0).created_at = std::to_string(f.now());
    store->sessions.at(0).last_used_at = std::to_string(f.now() - 2 * auth::SESSION_IDLE_LIMIT_S);
    ASSERT_TRUE(auth::save_auth_store(*f.rt, *store));
    f.restart();
    EXPECT_TRUE(auth::find_active_session(*f.rt, auth::load_auth_store(*f.rt)->sessions, "owner-token"));
}

// A session issued while a clockless board still read 1970 is not ended by
// the time sync's step: its 30 days are moved by the step, so one that had
// already run out on the old clock stays ended, and so does one another
// boot issued (its 1970 was another one).
TEST(ApiAuthStore, ASessionIssuedBeforeTimeSyncKeepsItsThirtyDaysAcrossTheStep) {
    const brovand_common::clock::SystemTime booted(std::chrono::minutes(5));
    const brovand_common::clock::SystemTime synced(seconds(1767225600));
    {
        AuthFixture f;
        f.clock->set_wall(booted);
        const auto found = stored_session(f);
        // A month on the unset clock: past its 30 days before the step.
        f.clock->advance(seconds(auth::SESSION_LIFETIME_S + 3600));
        f.clock->set_wall(synced);
        EXPECT_FALSE(found());
        EXPECT_EQ(auth::active_session_count(*f.rt), 0U);
    }
    {
        AuthFixture f;
        f.clock->set_wall(booted);
        const auto found = stored_session(f);
        EXPECT_TRUE(found());
        // Rebooted: the clock reads 1970 again, and this boot steps it.
        f.restart();
        f.clock->set_wall(booted);
        EXPECT_TRUE(found());
        f.clock->set_wall(synced);
        EXPECT_FALSE(found());
    }
    AuthFixture f;
    f.clock->set_wall(booted);
    const auto found = stored_session(f);
    EXPECT_TRUE(found());
    f.clock->set_wall(synced);
    EXPECT_TRUE(found());
    EXPECT_EQ(auth::active_session_count(*f.rt), 1U);
    const auth::AuthSession stored = auth::load_auth_store(*f.rt)->sessions.at(0);
    EXPECT_EQ(stored.created_at, std::to_string(f.now()));
    EXPECT_EQ(stored.expires_at, std::to_string(f.now() + auth::SESSION_LIFETIME_S));
    f.clock->set_wall(synced + seconds(auth::SESSION_LIFETIME_S - 60));
    EXPECT_TRUE(found());
    f.clock->set_wall(synced + seconds(auth::SESSION_LIFETIME_S));
    EXPECT_FALSE(found());
}

TEST(ApiAuthStore, CreatingASessionPrunesAndEvictsTheOldest) {
    AuthFixture f;
    auth::AuthData data;
    data.version = 1;
    data.api_token = "legacy";
    for (int i = 0; i < 40; ++i) {
        // Creation times out of order; "x" counts as 0 and goes first.
        const std::string created = i == 39 ? "x" : std::to_string(1000 + (i * 7) % 40);
        data.sessions.push_back({"s" + std::to_string(i), auth::hash_token(std::to_string(i)), created, "",
                                 std::nullopt, std::nullopt, auth::SessionRole::Admin, std::nullopt});
    }
    data.sessions.push_back({"revoked", "h", "1", "", std::nullopt, "1", auth::SessionRole::Admin, std::nullopt});
    CaptureSubscriber capture;
    const auto issued = auth::create_session(*f.rt, data, std::nullopt);
    ASSERT_TRUE(issued);
    ASSERT_EQ(data.sessions.size(), 32U);
    EXPECT_EQ(data.version, 2);
    EXPECT_FALSE(data.api_token);
    std::set<std::string> gone;
    for (int i = 0; i < 40; ++i) gone.insert("s" + std::to_string(i));
    for (const auto& s : data.sessions) gone.erase(s.id);
    // The 9 smallest: "x" (0) and 1000..1007.
    std::set<std::string> expected{"s39"};
    for (int i = 0; i < 39; ++i) {
        if ((i * 7) % 40 < 8) expected.insert("s" + std::to_string(i));
    }
    EXPECT_EQ(gone, expected);
    const auth::AuthSession& made = data.sessions.back();
    EXPECT_EQ(made.id, issued->session_id);
    EXPECT_EQ(made.token_hash, auth::hash_token(issued->token));
    EXPECT_EQ(made.label, "dashboard");
    EXPECT_EQ(made.created_at, std::to_string(f.now()));
    EXPECT_EQ(made.expires_at, std::to_string(f.now() + 2'592'000));
    EXPECT_EQ(issued->expires_at, made.expires_at);
    EXPECT_EQ(issued->token.size(), 64U);
    EXPECT_NE(issued->token, issued->session_id);

    const auto events = capture.with_message("compacted persisted auth sessions");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Info);
    EXPECT_EQ(events[0].target, "auth_session_store");
    EXPECT_EQ(events[0].field("pruned_inactive"), "1");
    EXPECT_EQ(events[0].field("evicted_oldest"), "9");
    EXPECT_EQ(events[0].field("active_sessions"), "31");
    EXPECT_EQ(events[0].field("max_sessions"), "32");
    // No token reaches the log.
    for (const auto& e : capture.events()) EXPECT_EQ(e.body.find(issued->token), std::string::npos);
}

TEST(ApiAuthStore, SaveTightensTheModes) {
    AuthFixture f;
    f.root.mkdir("/data/brova");
    ASSERT_EQ(::chmod(f.root.path("/data/brova").c_str(), 0755), 0);
    auth::AuthData data;
    data.version = 2;
    ASSERT_TRUE(auth::save_auth_store(*f.rt, data));
    EXPECT_EQ(mode_of(f, "/data/brova"), 0700U);
    EXPECT_EQ(mode_of(f, AUTH), 0600U);
    EXPECT_EQ(f.root.read(AUTH), auth::encode_auth_data(data));
}

// Writers hold the store lock from load to save; a migrating load saves
// under it too. Without the lock, concurrent writers lose sessions.
TEST(ApiAuthStore, ConcurrentWritersAndMigrationsKeepEverySession) {
    // Five rounds: a lost update needs the threads to interleave badly.
    for (int round = 0; round < 5; ++round) {
        AuthFixture f;
        f.root.write(AUTH, R"({"version":1,"api_token":"legacy","sessions":[{"id":"old","token_hash":"h","created_at":"1"}]})");
        constexpr int WRITERS = 16;
        std::vector<std::jthread> threads;
        std::mutex tokens_lock;
        std::vector<std::string> tokens;
        for (int i = 0; i < WRITERS; ++i) {
            threads.emplace_back([&f, &tokens_lock, &tokens] {
                (void)auth::load_auth_store(*f.rt);  // a reader that may migrate
                std::unique_lock held(f.rt->store_write_lock);
                auto data = auth::load_auth_store_locked(*f.rt, held);
                ASSERT_TRUE(data);
                auto issued = auth::create_session(*f.rt, *data, std::nullopt);
                ASSERT_TRUE(issued);
                ASSERT_TRUE(auth::save_auth_store(*f.rt, *data));
                std::lock_guard lock(tokens_lock);
                tokens.push_back(issued->token);
            });
        }
        threads.emplace_back([&f] {
            std::unique_lock held(f.rt->store_write_lock);
            auto data = auth::load_auth_store_locked(*f.rt, held);
            ASSERT_TRUE(data);
            for (auto& s : data->sessions) {
                if (s.id == "old") s.revoked_at = "1";
            }
            (void)auth::prune_inactive_sessions(*f.rt, *data);
            ASSERT_TRUE(auth::save_auth_store(*f.rt, *data));
        });
        threads.clear();
        const auto data = auth::load_auth_store(*f.rt);
        ASSERT_TRUE(data);
        ASSERT_EQ(tokens.size(), static_cast<std::size_t>(WRITERS));
        for (const std::string& t : tokens) EXPECT_TRUE(auth::find_active_session(*f.rt, data->sessions, t));
        EXPECT_EQ(std::count_if(data->sessions.begin(), data->sessions.end(),
                                [](const auth::AuthSession& s) { return s.label == "legacy-migrated"; }),
                  1);
        EXPECT_EQ(std::count_if(data->sessions.begin(), data->sessions.end(),
                                [](const auth::AuthSession& s) { return s.id == "old"; }),
                  0);
        EXPECT_EQ(data->sessions.size(), static_cast<std::size_t>(WRITERS) + 1);
    }
}

}  // namespace

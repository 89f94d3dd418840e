/*
 * Checks how the onboarding record is created, reconciled with its neighbour files, completed and
 * updated, by laying out files in a fixture's root, calling the loader and comparing both the
 * returned state and the bytes on disk. A load is also a possible write: it derives flags from
 * auth.json, setup.json, safety_ack.json and install_intent.json, and stores the record again when
 * one of those changes it. Disk comparisons go through encode_onboarding_state, whose exact text
 * the first test pins. Time comes from the fixture's clock, so a timestamp tells which load wrote
 * it. The last test runs updates and loads in parallel on one runtime.
 */
#include "auth_fixture.hpp"

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/routes/setup/onboarding_complete.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace auth = brovand_api::auth;
using brovand_api::test::AuthFixture;

constexpr std::string_view RECORD = "/data/brova/onboarding.json";

// Reads the clock at the time of the call: after an advance it gives the new time, not the time
// the record was created.
std::string stamp(const AuthFixture& f) { return std::to_string(f.now()) + "s_since_epoch"; }

TEST(ApiOnboarding, FirstLoadWritesTheFreshRecord) {
    AuthFixture f;
    const auth::OnboardingState s = auth::load_onboarding_state(*f.rt);
    // The whole text is compared, so key order, the two-space indent, the null for an absent
    // completion time and the missing final newline are all part of the format.
    EXPECT_EQ(f.root.read(RECORD), "{\n"
                                   "  \"version\": 1,\n"
                                   "  \"phase\": \"first_boot\",\n"
                                   "  \"created_at\": \"" + stamp(f) + "\",\n"
                                   "  \"updated_at\": \"" + stamp(f) + "\",\n"
                                   "  \"completed_at\": null,\n"
                                   "  \"power_source\": \"\",\n"
                                   "  \"auth\": {\n"
                                   "    \"password_set\": false,\n"
                                   "    \"token_issued\": false,\n"
                                   "    \"password_opt_out\": false\n"
                                   "  },\n"
                                   "  \"trust\": {\n"
                                   "    \"install_origin\": \"unknown\",\n"
                                   "    \"bootstrap_transport\": \"unknown\",\n"
                                   "    \"hardening_profile\": \"standard\",\n"
                                   "    \"credentials_rotated\": false,\n"
                                   "    \"ssh_keys_enrolled\": false,\n"
                                   "    \"password_auth_disabled\": false\n"
                                   "  },\n"
                                   "  \"steps\": {\n"
                                   "    \"safety_ack\": false,\n"
                                   "    \"safety_opt_out\": false,\n"
                                   "    \"circuit_configured\": false,\n"
                                   "    \"mode_configured\": false,\n"
                                   "    \"pool_configured\": false,\n"
                                   "    \"complete\": false\n"
                                   "  }\n"
                                   "}");
    EXPECT_EQ(auth::encode_onboarding_state(s), f.root.read(RECORD));
    // A load that agrees with the files writes nothing.
    f.clock->advance(std::chrono::seconds(5));
    // The clock has moved five seconds, so a load that refreshed updated_at would differ from s
    // here and in the file.
    EXPECT_EQ(auth::load_onboarding_state(*f.rt), s);
    EXPECT_EQ(auth::encode_onboarding_state(s), f.root.read(RECORD));
}

// Each case lays out files, loads, and checks the returned record and
// whether the file was rewritten.
TEST(ApiOnboarding, LoadReconcilesWithTheOtherFiles) {
    // setup runs before the load; check gets the fixture as well, because many cases must compare
    // the file or the clock and not just the returned state.
    struct Case {
        std::string name;
        std::function<void(AuthFixture&)> setup;
        std::function<void(const AuthFixture&, const auth::OnboardingState&)> check;
    };
    const auto stored = [](AuthFixture& f, auth::OnboardingState s) {
        f.root.write(RECORD, auth::encode_onboarding_state(s));
    };
    // Both times lie far from the fixture's clock and differ from each other, so a check can tell
    // a kept record from one that was created anew or had updated_at refreshed.
    const auto old_record = [] {
        auth::OnboardingState s;
        s.created_at = "1s_since_epoch";
        s.updated_at = "2s_since_epoch";
        return s;
    };
    const std::vector<Case> cases{
        {"password without sessions",
         [](AuthFixture& f) { f.root.write("/data/brova/auth.json", R"({"version":2})"); },
         [](const AuthFixture&, const auth::OnboardingState& s) {
             // The auth.json of this case holds neither a hash nor a session. Its presence is
             // enough for password_set and credentials_rotated, while token_issued stays false.
             EXPECT_TRUE(s.auth.password_set);
             EXPECT_TRUE(s.trust.credentials_rotated);
             EXPECT_FALSE(s.auth.token_issued);
             EXPECT_EQ(s.phase, "owner_auth_set");
         }},
        {"marker, acknowledgement and password",
         [](AuthFixture& f) {
             f.configure();
             f.root.write("/data/brova/setup.json", R"({"completed_at":"123s_since_epoch"})");
             f.root.write("/data/brova/safety_ack.json", R"({"acknowledged":true})");
         },
         [](const AuthFixture&, const auth::OnboardingState& s) {
             EXPECT_TRUE(s.steps.safety_ack && s.steps.mode_configured && s.steps.complete);
             EXPECT_TRUE(s.auth.token_issued);
             // The time comes from the marker's own completed_at, not from the clock.
             EXPECT_EQ(s.completed_at, "123s_since_epoch");
             EXPECT_EQ(s.phase, "configured");
         }},
        {"opt-out cleared once a password exists",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             s.auth.password_opt_out = true;
             stored(f, s);
             f.root.write("/data/brova/auth.json", "{}");
         },
         [](const AuthFixture& f, const auth::OnboardingState& s) {
             EXPECT_FALSE(s.auth.password_opt_out);
             EXPECT_TRUE(s.trust.credentials_rotated);
             EXPECT_EQ(s.updated_at, "2s_since_epoch");  // a load never refreshes it
             // The cleared opt-out did reach the disk, although updated_at still shows the old
             // time.
             EXPECT_EQ(f.root.read(RECORD), auth::encode_onboarding_state(s));
         }},
        {"marker completes and keeps the safety opt-out",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             s.steps.safety_opt_out = true;
             stored(f, s);
             f.root.mkdir("/data/brova/setup.json");  // a directory counts too
         },
         [](const AuthFixture& f, const auth::OnboardingState& s) {
             EXPECT_TRUE(s.steps.safety_ack && s.steps.mode_configured && s.steps.complete);
             EXPECT_TRUE(s.steps.safety_opt_out);
             // A directory has no completion time to read, so the clock supplies it. With a record
             // already stored this happens in the same load; a fresh record gets it one load
             // later, as MarkerWithoutCompletionTimeIsStampedByTheNextLoad shows.
             EXPECT_EQ(s.completed_at, std::to_string(f.now()) + "s_since_epoch");
             EXPECT_EQ(f.root.read(RECORD), auth::encode_onboarding_state(s));
         }},
        {"version 0 becomes 1",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             // Only an older version is raised, and the raise is written back. The next case shows
             // that a higher number is not lowered.
             s.version = 0;
             stored(f, s);
         },
         [](const AuthFixture& f, const auth::OnboardingState& s) {
             EXPECT_EQ(s.version, 1);
             EXPECT_EQ(f.root.read(RECORD), auth::encode_onboarding_state(s));
         }},
        {"version 7 stays",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             s.version = 7;
             stored(f, s);
         },
         [](const AuthFixture&, const auth::OnboardingState& s) { EXPECT_EQ(s.version, 7); }},
        {"hardened whatever else",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             // One trust flag decides the phase here, with no password set and no step done.
             s.trust.ssh_keys_enrolled = true;
             stored(f, s);
         },
         [](const AuthFixture&, const auth::OnboardingState& s) { EXPECT_EQ(s.phase, "hardened"); }},
        {"stored phase is derived again but not written",
         [stored, old_record](AuthFixture& f) {
             auto s = old_record();
             s.phase = "configured";
             stored(f, s);
         },
         [](const AuthFixture& f, const auth::OnboardingState& s) {
             EXPECT_EQ(s.phase, "first_boot");
             // The record has no flag that supports "configured", so the caller gets first_boot. A
             // differing phase alone does not cause a write, so the text on disk can be stale and
             // must not be read as the current phase.
             EXPECT_NE(f.root.read(RECORD).find("\"phase\": \"configured\""), std::string::npos);
         }},
        {"partial trust object",
         [](AuthFixture& f) {
             f.root.write(RECORD, R"({"created_at":"1s_since_epoch","updated_at":"1s_since_epoch",)"
                                  R"("trust":{"install_origin":"usb"},"extra":1})");
         },
         [](const AuthFixture& f, const auth::OnboardingState& s) {
             EXPECT_EQ(s.trust.install_origin, "usb");
             // Once a trust object is present, its missing strings become empty. They do not take
             // the "unknown" and "standard" that a fresh record starts with.
             EXPECT_EQ(s.trust.bootstrap_transport, "");
             EXPECT_EQ(s.trust.hardening_profile, "");
             // Nothing changed: the unknown key survives on disk.
             EXPECT_NE(f.root.read(RECORD).find("\"extra\""), std::string::npos);
         }},
        {"install intent values and ignored companions",
         [](AuthFixture& f) {
             // Each value is judged alone: the number given for bootstrap_transport leaves
             // "unknown" in place, while the two strings beside it are taken.
             f.root.write("/data/brova/install_intent.json",
                          R"({"install_origin":"web-flasher","bootstrap_transport":7,"hardening_profile":"strict"})");
             // The acknowledgement must be the JSON boolean; the string "true" does not count.
             f.root.write("/data/brova/safety_ack.json", R"({"acknowledged":"true"})");
         },
         [](const AuthFixture&, const auth::OnboardingState& s) {
             EXPECT_EQ(s.trust.install_origin, "web-flasher");
             EXPECT_EQ(s.trust.bootstrap_transport, "unknown");
             EXPECT_EQ(s.trust.hardening_profile, "strict");
             EXPECT_FALSE(s.steps.safety_ack);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps the files of one from being reconciled into the next.
        AuthFixture f;
        c.setup(f);
        c.check(f, auth::load_onboarding_state(*f.rt));
    }
}

TEST(ApiOnboarding, MarkerWithoutCompletionTimeIsStampedByTheNextLoad) {
    AuthFixture f;
    f.root.write("/data/brova/setup.json", "{}");
    const auto first = auth::load_onboarding_state(*f.rt);
    EXPECT_TRUE(first.steps.complete);
    // The load that creates the record marks it complete but leaves the time empty, so code that
    // reads steps.complete must not assume that completed_at has a value.
    EXPECT_FALSE(first.completed_at);
    f.clock->advance(std::chrono::seconds(10));
    const auto second = auth::load_onboarding_state(*f.rt);
    // stamp is taken after the advance, so this is the second load's time, ten seconds after the
    // record was created.
    EXPECT_EQ(second.completed_at, stamp(f));
    EXPECT_EQ(f.root.read(RECORD), auth::encode_onboarding_state(second));
}

TEST(ApiOnboarding, UndecodableRecordsAreReplaced) {
    // Some of these are valid JSON with a wrong type or an out-of-range number, some are not one
    // JSON object. One bad field is enough to discard the whole record.
    for (const std::string content :
         {R"({"steps":{"complete":"true"}})", R"({"version":300})", "5", R"({"auth":{"password_set":null}})",
          R"({"completed_at":5})", "{} {}", "not json"}) {
        SCOPED_TRACE(content);
        AuthFixture f;
        f.root.write(RECORD, content);
        const auto s = auth::load_onboarding_state(*f.rt);
        // A creation time equal to the current clock shows that a fresh record took the place of
        // the old content.
        EXPECT_EQ(s.created_at, stamp(f));
        EXPECT_EQ(f.root.read(RECORD), auth::encode_onboarding_state(s));
    }
    // A key given twice: the last one counts.
    AuthFixture f;
    // auth.json is stricter: there a repeated key makes the file corrupt and it is quarantined.
    f.root.write(RECORD, R"({"created_at":"a","created_at":"b","updated_at":"c"})");
    EXPECT_EQ(auth::load_onboarding_state(*f.rt).created_at, "b");
}

TEST(ApiOnboarding, SetupCompleteTest) {
    // The rule is tried on a plain struct first, changing a flag or two at a time. Safety needs
    // the acknowledgement or its opt-out, and the password needs to be set or opted out of.
    auth::OnboardingState s;
    s.steps.complete = s.steps.mode_configured = true;
    s.steps.safety_opt_out = true;
    s.auth.password_opt_out = true;
    EXPECT_TRUE(s.setup_complete());
    s.steps.safety_opt_out = false;
    EXPECT_FALSE(s.setup_complete());
    s.steps.safety_ack = true;
    // Safety is now met by the acknowledgement, so the false result below can come only from the
    // password side.
    s.auth.password_opt_out = false;
    EXPECT_FALSE(s.setup_complete());
    s.auth.password_set = true;
    EXPECT_TRUE(s.setup_complete());
    // The complete flag is still set here: it does not stand in for a configured mode.
    s.steps.mode_configured = false;
    EXPECT_FALSE(s.setup_complete());

    AuthFixture f;
    EXPECT_FALSE(brovand_api::rest::onboarding_complete(*f.rt));
    f.configure();
    // The marker alone brings the safety, mode and complete flags, and configure() brings the
    // password. An empty object is enough, as no completion time is needed.
    f.root.write("/data/brova/setup.json", "{}");
    EXPECT_TRUE(brovand_api::rest::onboarding_complete(*f.rt));
}

// Two steps saved at once, while other requests load the record: each
// step's flag survives. Without the lock a load's repair or the other
// step's save overwrites it with an older copy.
TEST(ApiOnboarding, ParallelUpdatesKeepEveryFlag) {
    // A lost update shows only when the threads interleave badly, so one round would prove little.
    for (int round = 0; round < 20; ++round) {
        AuthFixture f;
        f.root.write("/data/brova/setup.json", "{}");  // every load without a completion time writes
        // Declared after the fixture, so the threads are joined before it is destroyed, on an
        // early exit too.
        std::vector<std::jthread> threads;
        threads.emplace_back([&f] {
            // A failed ASSERT leaves only this lambda; the other threads and the final checks
            // still run.
            ASSERT_TRUE(auth::update_onboarding_state(*f.rt, [](auth::OnboardingState& s) { s.steps.safety_ack = true; }));
        });
        threads.emplace_back([&f] {
            ASSERT_TRUE(auth::update_onboarding_state(*f.rt, [](auth::OnboardingState& s) { s.power_source = "grid"; }));
        });
        threads.emplace_back([&f] {
            ASSERT_TRUE(auth::update_onboarding_state(
                *f.rt, [](auth::OnboardingState& s) { s.steps.circuit_configured = true; }));
        });
        for (int i = 0; i < 4; ++i) {
            // The result is dropped because the load is wanted for its possible write, which
            // competes with the updates.
            threads.emplace_back([&f] { (void)auth::load_onboarding_state(*f.rt); });
        }
        // Destroying a jthread joins it, so every update has finished before the final load reads
        // the record.
        threads.clear();
        const auto s = auth::load_onboarding_state(*f.rt);
        EXPECT_TRUE(s.steps.safety_ack);
        EXPECT_TRUE(s.steps.circuit_configured);
        EXPECT_EQ(s.power_source, "grid");
    }
}

}  // namespace

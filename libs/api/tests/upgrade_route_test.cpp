/*
 * Tests the firmware upgrade handler from multipart upload through staging, signature and version
 * checks and the sysupgrade `--test` run to the delayed `-f` flash. Requests are built by hand
 * around a body stream that slices, breaks or stalls the upload, and are passed straight to the
 * handler. A fake command runner stands in for the tool, so its recorded calls show what would
 * have run, and the audit messages show what was recorded. The flash waits on a background task
 * and the simulated clock: a test must advance the clock and join the tasks before it looks for
 * `-f`. The flash guard is reached through a free function rather than the per-test state, so
 * tests check that it is free again.
 */
#include <brovand_api/http/body_stream.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/ota_signature.hpp>
#include <brovand_api/routes/upgrade/upgrade.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::http::Method;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using namespace std::chrono_literals;

// The form's delimiters put two more dashes in front of this text. The request header and
// form_body must use the same value, or the parser finds no parts.
constexpr std::string_view BOUNDARY = "----brovandBoundary7MA4YWxk";

// Hands the body on in pieces of varying size, as a socket would; can fail
// after a given number of bytes.
class PiecedBody final : public brovand_api::http::BodyStream {
public:
    PiecedBody(std::shared_ptr<const std::string> body, std::optional<std::size_t> fail_after)
        : m_body(std::move(body)), m_fail_after(fail_after) {}
    // Returns between 1 and max bytes, cut down to what is left of the body. At the end the
    // minimum is 0, so an empty piece marks the end of the stream, on repeated calls too. max must
    // be at least 1 for the distribution's range to be valid.
    brovand_common::runtime::Task<brovand_common::Result<std::string>> next(std::size_t max) override {
        // Checked before anything is handed out, so a body set to fail at its full length ends in
        // the error and not in the empty end piece.
        if (m_fail_after && m_at >= *m_fail_after) co_return brovand_common::fail("connection reset by peer");
        std::uniform_int_distribution<std::size_t> size(1, max);
        std::size_t n = std::min(size(m_random), m_body->size() - m_at);
        // Stops exactly at the break: with a failure at 500 and 480 bytes handed out, the next
        // piece has at most 20 bytes and the call after that fails. The check above keeps this
        // subtraction from wrapping below zero.
        if (m_fail_after) n = std::min(n, *m_fail_after - m_at);
        std::string piece = m_body->substr(m_at, n);
        m_at += n;
        co_return piece;
    }
    std::uint64_t cap() const override { return rest::UPGRADE_BODY_CAP; }
    std::optional<std::uint64_t> announced_length() const override { return m_body->size(); }

private:
    // Shared, so a body of 128 MiB is passed along as a pointer and not copied.
    std::shared_ptr<const std::string> m_body;
    std::optional<std::size_t> m_fail_after;
    std::size_t m_at = 0;
    // A fixed seed cuts the same body at the same places in each run, given the same max values
    // and standard library, so a failure can be repeated.
    std::mt19937 m_random{7};
};

// Hands on its first bytes, then waits for more that never come: a client
// that stalls mid-upload.
class StalledBody final : public brovand_api::http::BodyStream {
public:
    StalledBody(std::string head, brovand_common::clock::Clock& clock) : m_head(std::move(head)), m_clock(clock) {}
    // The head goes out in pieces of up to max bytes; substr shortens the last one by itself.
    brovand_common::runtime::Task<brovand_common::Result<std::string>> next(std::size_t max) override {
        if (m_at < m_head.size()) {
            std::string piece = m_head.substr(m_at, max);
            m_at += piece.size();
            co_return piece;
        }
        // The wait is on the simulated clock and far longer than the 60 seconds the test allows,
        // so the request is cancelled here and the line below is not reached.
        co_await m_clock.sleep(std::chrono::hours(24));
        co_return brovand_common::fail("never reached");
    }
    std::uint64_t cap() const override { return rest::UPGRADE_BODY_CAP; }
    // No length is announced, so the handler cannot learn from the stream how much is still to
    // come.
    std::optional<std::uint64_t> announced_length() const override { return std::nullopt; }

private:
    std::string m_head;
    // Held by reference: the clock must outlive the request that owns this body.
    brovand_common::clock::Clock& m_clock;
    std::size_t m_at = 0;
};

struct Part {
    std::string name;
    // Absent makes a plain form field. Present, even if empty, makes a file part with its own
    // content type.
    std::optional<std::string> filename;
    std::string content;
};

// Names and contents go in unescaped, so a quote in a name or the boundary inside a content would
// break the form.
std::string form_body(const std::vector<Part>& parts) {
    // Text ahead of the first delimiter belongs to no part; a multipart parser has to skip it.
    std::string body = "preamble\r\n";
    for (const Part& p : parts) {
        body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n";
        if (p.filename) body += "Content-Type: application/octet-stream\r\n";
        // The line break after the content belongs to the delimiter that follows, not to the
        // content. This is why the route can report a byte count equal to the package's size.
        body += "\r\n" + p.content + "\r\n";
    }
    body += "--" + std::string(BOUNDARY) + "--\r\n";
    return body;
}

// Sets up a unit on which an upgrade is allowed: a known board, a pinned key matching the one that
// signs the test packages, and a fake tool. A test then takes one of these away to reach a
// refusal.
class UpgradeRoute : public brovand_api::test::SessionFixture {
protected:
    UpgradeRoute() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
        // The tasks run on the fixture's own io context, so a scheduled flash makes progress only
        // while a test drives that context.
        state->background_tasks =
            std::make_shared<brovand_common::runtime::TaskScope>(brovand_common::runtime::Executor(io.get_executor()));
        // Pins the public half of the signing key, so what package() signs passes verification.
        // Without this file the route answers 400, as VerificationAndToolFailures shows.
        tmp.write(std::string(brovand_api::ota_signature::PINNED_RELEASE_KEY_PATH), key.public_pem());
        grant();
    }
    ~UpgradeRoute() override {
        // Cancelled before the clock runs, so that a flash still waiting is told to stop and can
        // unwind. This happens in the destructor's body, while the runner and the key still exist.
        state->background_tasks->cancel();
        clock->run_until_idle();
    }

    // An exact beta anchor on a Zynq board: flash-ota granted.
    void grant() {
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        info.identification_confidence = "exact";
        info.control_board = "am1-s9";
        state->hardware_info->set(info);
        // Checked here so that a change in the identity rules fails in the set-up, and not as a
        // puzzling 409 in the tests. ASSERT_TRUE needs a void function, which a constructor is
        // not.
        ASSERT_TRUE(brovand_api::rest::grants(brovand_api::rest::resolve_hardware_identity(*state),
                                              brovand_api::Capability::FlashOta));
    }

    // The handler is named here and not chosen by path: the path is just data in the request, so
    // these tests say nothing about routing.
    Response post_body(std::shared_ptr<const std::string> body, std::optional<std::size_t> fail_after = {},
                       std::string path = "/api/system/upgrade") {
        brovand_api::http::Request request;
        request.method = Method::Post;
        request.method_text = "POST";
        request.path = std::move(path);
        request.headers.add("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
        request.body_stream = std::make_shared<PiecedBody>(std::move(body), fail_after);
        return call(rest::system_upgrade, std::move(request));
    }
    Response post(const std::vector<Part>& parts, std::string path = "/api/system/upgrade") {
        return post_body(std::make_shared<const std::string>(form_body(parts)), std::nullopt, std::move(path));
    }

    // The default version is above the running 0.9.0, so the rollback policy accepts it. nullopt
    // builds a signed package whose manifest has no version.
    std::string package(std::optional<std::string_view> version = "1.0.0") {
        return brovand_common::sim::bundle_tar("sysupgrade-s9", brovand_common::sim::signed_members(key, version));
    }

    // Staged package files under the staging root.
    std::vector<std::filesystem::path> staged() const {
        std::vector<std::filesystem::path> out;
        // A root that does not exist sets ec, and the loop does not start. An empty result
        // therefore means no files, whether or not the directory is there.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(tmp.path("/tmp/brovaos-upgrade"), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Directories are passed over, so an empty upload directory left behind does not show
            // here; the leftovers helper in the last test looks for those.
            if (it->is_regular_file()) out.push_back(it->path());
        }
        return out;
    }
    // The first argument tells the two uses apart: `--test` checks a package, `-f` writes it.
    std::vector<std::vector<std::string>> sysupgrade_calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : runner->calls()) {
            if (c.program == "sysupgrade") out.push_back(c.args);
        }
        return out;
    }
    // Keeps the free-text events and drops the other kinds, so the counts taken in the tests are
    // counts of these messages alone.
    std::vector<std::string> audit_messages() const {
        std::vector<std::string> out;
        for (const auto& r : audit_records()) {
            if (const auto* f = std::get_if<brovand_api_types::audit_log::Free>(&r.event)) out.push_back(f->message);
        }
        return out;
    }

    // Signs the packages from package(); its public half is what the constructor pins.
    brovand_common::sim::TestSigningKey key;
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST(UpgradeUploadNames, SanitisedNamesAndAcceptedKinds) {
    // The last component after a slash is kept, and a trailing "/." is ignored. A backslash is no
    // separator: it becomes an underscore, as do colons, blanks and brackets. Replacement goes by
    // character and not by byte, so the two bytes of "ü" give one underscore. A name that is not
    // valid UTF-8, or that leaves nothing usable, falls back to the default.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"../../etc/x.tar", "x.tar"},
        {"my package (1).TAR", "my_package__1_.TAR"},
        {"", "brovaos-sysupgrade.tar"},
        {"/", "brovaos-sysupgrade.tar"},
        {"a/..", "brovaos-sysupgrade.tar"},
        {"dir/fw.tar/.", "fw.tar"},
        {"C:\\fw\\image.tar", "C__fw_image.tar"},
        {"f\xc3\xbcr.tar", "f_r.tar"},
        {"bad\xff.tar", "brovaos-sysupgrade.tar"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(rest::sanitize_upload_name(in), out) << in;
    // The ending decides and its case is ignored; even a bare ".tar" with nothing before the dot
    // passes.
    for (const char* ok : {"a.tar", "A.TAR.GZ", "x.tgz", "s9.bmu", ".tar"}) EXPECT_TRUE(rest::is_accepted_package_name(ok)) << ok;
    for (const char* bad : {"image.zip", "tar", "a.gz", "a.tar.bz2"}) EXPECT_FALSE(rest::is_accepted_package_name(bad)) << bad;
    for (const char* yes : {"1", " YES ", "On", "true"}) EXPECT_TRUE(rest::parse_apply_flag(yes)) << yes;
    // A value outside the accepted words reads as no apply, the side on which nothing is flashed.
    for (const char* no : {"y", "enabled", "", "0"}) EXPECT_FALSE(rest::parse_apply_flag(no)) << no;
}

TEST_F(UpgradeRoute, AnUnresolvedMachineIsRefusedBeforeTheBodyIsRead) {
    // Undoes what grant() set, so the capability lookup has no hardware to go by.
    state->hardware_info->info.reset();
    // Sent to an alias path, while the expected message still names /api/system/upgrade: the text
    // does not follow the request's path.
    const Response r = post({{"pkg", "fw.tar", package()}}, "/api/v1/firmware/update");
    EXPECT_EQ(r.status, 409);
    // The generic object: five keys in sorted order.
    EXPECT_EQ(r.body,
              R"({"capability":null,"httpStatus":409,"kind":"unknown-hardware","message":"/api/system/upgrade requires )"
              R"(runtime capability `flash-ota`; current support tier Unknown with identity confidence Unknown does not )"
              R"(grant it.","schemaVersion":2})");
    // Not even the staging root was created, though the request carried a valid package.
    EXPECT_FALSE(tmp.exists("/tmp/brovaos-upgrade"));
}

// Whoever could write the staging root could swap a verified package before
// it is flashed: only a private directory of the daemon's user is used.
TEST_F(UpgradeRoute, StagingRootMustBePrivate) {
    const std::string refusal =
        R"({"message":"Failed to create staging directory: staging root is not a private directory","status":"error"})";
    // The chmod that follows sets the mode exactly, whatever mode the directory was created with.
    tmp.mkdir("/tmp/brovaos-upgrade");
    ::chmod(tmp.path("/tmp/brovaos-upgrade").c_str(), 0777);
    Response r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, refusal);
    EXPECT_TRUE(staged().empty());

    std::filesystem::remove_all(tmp.path("/tmp/brovaos-upgrade"));
    tmp.mkdir("/tmp/elsewhere");
    // A link in the root's place is refused like an open directory. The check on its target below
    // shows that nothing was written through it.
    std::filesystem::create_directory_symlink(tmp.path("/tmp/elsewhere"), tmp.path("/tmp/brovaos-upgrade"));
    r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, refusal);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path("/tmp/elsewhere")));

    // Created fresh: the root and the upload's directory 0700, the package 0600.
    std::filesystem::remove(tmp.path("/tmp/brovaos-upgrade"));
    // The remove above deleted the link and not its target, so the route now finds no root and has
    // to make its own.
    r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto files = staged();
    ASSERT_EQ(files.size(), 1U);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path("/tmp/brovaos-upgrade").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(files[0].parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(UpgradeRoute, FormRefusals) {
    const std::string pkg = package();
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::string message;
    };
    // The two sources are tried in both orders, since the parts arrive one after another and
    // either may come first. In the last case a path of blanks counts as none and a part without a
    // file name is no package, so the request offers nothing.
    const std::vector<Case> cases = {
        {"staged path after a package", {{"pkg", "a.tar", pkg}, {"staged_path", std::nullopt, "/tmp/x.tar"}},
         "Choose either a new upload or a previously staged package, not both"},
        {"package after a staged path", {{"staged_path", std::nullopt, "/tmp/x.tar"}, {"pkg", "a.tar", pkg}},
         "Choose either a new upload or a previously staged package, not both"},
        {"two packages", {{"a", "a.tar", pkg}, {"b", "b.tar", pkg}}, "Upload exactly one signed sysupgrade package per request"},
        {"zip", {{"pkg", "image.zip", pkg}},
         "Only sysupgrade packages (.tar) or stock Bitmain firmware archives (.tar.gz, .tgz, .bmu) are accepted by the browser updater"},
        {"empty package", {{"pkg", "a.tar", ""}}, "Uploaded package is empty"},
        {"blank staged path and a field without a file name",
         {{"staged_path", std::nullopt, "   "}, {"firmware", std::nullopt, pkg}},
         "Upload a firmware package or provide a previously staged package path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a root, so that staged() reports on this case alone.
        std::filesystem::remove_all(tmp.path("/tmp/brovaos-upgrade"));
        const Response r = post(c.parts);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), (nlohmann::json{{"message", c.message}, {"status", "error"}}));
        // Whatever the refusal, an upload it received is not kept.
        EXPECT_TRUE(staged().empty());
    }
    // Several of these cases carried a correctly signed package, yet the tool was not run: the
    // form is judged first.
    EXPECT_TRUE(sysupgrade_calls().empty());

    // A connection that breaks inside the package: the partial file goes.
    std::filesystem::remove_all(tmp.path("/tmp/brovaos-upgrade"));
    const std::string body = form_body({{"pkg", "a.tar", pkg}});
    // The form's own text is much shorter than the package, so half of the body's length falls
    // within the package.
    const Response broken = post_body(std::make_shared<const std::string>(body), body.size() / 2);
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(body_of(broken)["message"], "Failed while reading upload stream: connection reset by peer");
    EXPECT_TRUE(staged().empty());
}

// The route's own ceiling: exactly 128 MiB is staged, one byte more is cut
// off with 413 and leaves no file.
TEST_F(UpgradeRoute, UploadCeilingIsExactly128MiB) {
    // The limit counts the package's own bytes. With the form around it, the body of the first
    // case is already longer than 128 MiB and must still be taken.
    for (const std::uint64_t size : {rest::UPGRADE_UPLOAD_LIMIT, rest::UPGRADE_UPLOAD_LIMIT + 1}) {
        SCOPED_TRACE(size);
        std::filesystem::remove_all(tmp.path("/tmp/brovaos-upgrade"));
        // The filler does not begin like a gzip archive, so a .tar of it goes to signature
        // verification and is not parked as a stock archive.
        const Response r = post({{"pkg", "big.tar", std::string(size, 'z')}});
        if (size == rest::UPGRADE_UPLOAD_LIMIT) {
            // Staged whole; the garbage then fails verification, and the
            // refused upload is deleted.
            EXPECT_EQ(r.status, 400);
            // Getting as far as the signature check is the proof that the size was accepted.
            EXPECT_TRUE(body_of(r)["message"].get<std::string>().starts_with("Package signature verification failed"))
                << body_of(r);
            EXPECT_TRUE(staged().empty());
        } else {
            EXPECT_EQ(r.status, 413);
            EXPECT_EQ(body_of(r)["message"], "Package exceeds 128 MiB upload limit");
            EXPECT_TRUE(staged().empty());
        }
    }
}

TEST_F(UpgradeRoute, ValidateThenScheduleTheStagedPackage) {
    Response r = post({{"pkg", "../../etc/fw.tar", package()}});
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json body = body_of(r);
    const std::string staged_path = body["staged_path"];
    EXPECT_TRUE(staged_path.starts_with("/tmp/brovaos-upgrade/")) << staged_path;
    EXPECT_TRUE(staged_path.ends_with("/fw.tar"));
    EXPECT_EQ(body["filename"], "fw.tar");
    // Counts the content of the file part, without the form's delimiters and headers.
    EXPECT_EQ(body["bytes_written"], package().size());
    EXPECT_EQ(body["validation_only"], true);
    EXPECT_EQ(body["update_started"], false);
    EXPECT_EQ(body["reused_staged_path"], false);
    EXPECT_EQ(body["message"],
              "Package signature and target preflight passed; package is staged under /tmp. Schedule flashing "
              "explicitly to write the inactive slot.");
    // The response gives the path as the daemon names it; tmp.path maps it into the test's
    // directory, which is the path the tool receives.
    const std::string real = tmp.path(staged_path).string();
    EXPECT_EQ(sysupgrade_calls(), (std::vector<std::vector<std::string>>{{"--test", real}}));
    // Five times the flash delay: without the apply field a validated package is not scheduled.
    clock->advance(10s);
    EXPECT_EQ(sysupgrade_calls().size(), 1U);

    // The blanks around the path are trimmed. The reused package is checked again before
    // scheduling, which is why a second `--test` is counted below.
    r = post({{"staged_path", std::nullopt, " " + staged_path + " "}, {"apply", std::nullopt, "1"}},
             "/api/v1/system/upgrade");
    ASSERT_EQ(r.status, 200) << r.body;
    body = body_of(r);
    EXPECT_EQ(body["reused_staged_path"], true);
    // Null and not 0, as this request uploaded nothing.
    EXPECT_EQ(body["bytes_written"], nullptr);
    EXPECT_EQ(body["update_started"], true);
    EXPECT_EQ(body["message"],
              "Previously staged package signature and target preflight passed; inactive-slot sysupgrade has been "
              "scheduled. The miner may reboot after flashing completes.");
    // The flash starts two seconds after scheduling, never sooner.
    clock->advance(1999ms);
    // Both calls so far are `--test`, one for each request; a flash would be the third.
    EXPECT_EQ(sysupgrade_calls().size(), 2U);
    clock->advance(1ms);
    clock->run_until_idle();
    // join_all returns when the flash task has ended, so the call list, the guard and the audit
    // log are final after it.
    auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    ASSERT_TRUE(done);
    EXPECT_EQ(sysupgrade_calls().back(), (std::vector<std::string>{"-f", real}));
    // The hold must end with the flash, or later applies would be refused with 409.
    EXPECT_FALSE(brovand_api::process_flash_guard().busy());
    const std::vector<std::string> audit = audit_messages();
    // At least two validations, the scheduling and the completion. The check also keeps the index
    // of size minus 2 below from wrapping.
    ASSERT_GE(audit.size(), 4U);
    EXPECT_EQ(audit[audit.size() - 2], "BROVA_OS sysupgrade scheduled: path=" + staged_path);
    EXPECT_EQ(audit.back(),
              "BROVA_OS sysupgrade command completed (inactive slot written; reboot/boot-commit pending — not yet "
              "version/rollback proof): path=" +
                  staged_path);
}

// A second apply while the first flash waits would start a second writer
// on the same slot: refused before it is audited.
TEST_F(UpgradeRoute, OneFlashAtATime) {
    const Response first = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "yes"}});
    ASSERT_EQ(first.status, 200) << first.body;
    // Taken after the first apply was scheduled, so its own messages are already in the count.
    const std::size_t audited = audit_messages().size();
    const Response second = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "yes"}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body,
              R"({"message":"A validated sysupgrade is already scheduled or running; wait for it to finish.","status":"error"})");
    // Only the second package's validation was recorded.
    EXPECT_EQ(audit_messages().size(), audited + 1);
    // Passes the two-second delay, so a wrongly accepted second flash would have started as well.
    clock->advance(3s);
    auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    ASSERT_TRUE(done);
    std::size_t flashes = 0;
    for (const auto& args : sysupgrade_calls()) flashes += args[0] == "-f" ? 1 : 0;
    EXPECT_EQ(flashes, 1U);
    // Once it ended, the next apply is taken.
    EXPECT_EQ(post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "on"}}).status, 200);
}

// A reboot or daemon restart accepted first would cut the write short; a
// restore to stock writes the flash itself. Each is named in the refusal.
TEST_F(UpgradeRoute, AnApplyWhileARebootRestartOrRestoreHoldsTheFlashIsNotScheduled) {
    const std::vector<std::pair<brovand_api::FlashHolder, std::string>> cases = {
        {brovand_api::FlashHolder::Restart,
         "A reboot or daemon restart is under way: no flash is scheduled. Apply the package again once the unit runs."},
        {brovand_api::FlashHolder::Restore,
         "A restore to stock is scheduled or running on this miner; wait for it to finish."},
    };
    for (const auto& [holder, message] : cases) {
        SCOPED_TRACE(message);
        // The hold lasts to the end of the loop body. It has to be gone before the next holder
        // tries, or the assertion below would fail in the second round.
        auto held = brovand_api::process_flash_guard().try_hold(holder);
        ASSERT_TRUE(held);
        const Response refused = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "yes"}});
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(body_of(refused)["message"], message);
        // Longer than the flash delay: a flash scheduled despite the 409 would show up as `-f`.
        clock->advance(3s);
        for (const auto& args : sysupgrade_calls()) EXPECT_NE(args[0], "-f");
    }
}

// A stop that begins while a flash waits (the system rebooting or powering
// off) would race the write of the inactive slot: the flash is never
// started, and once stopping no apply is scheduled.
TEST_F(UpgradeRoute, AStopBeforeTheFlashLeavesTheSlotUnwritten) {
    const Response scheduled = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "1"}});
    ASSERT_EQ(scheduled.status, 200) << scheduled.body;
    const std::string staged_path = body_of(scheduled)["staged_path"];
    // Halfway through the two-second wait, so the stop arrives when the flash is accepted but not
    // yet begun.
    clock->advance(1s);
    state->shutdown.cancel();
    clock->advance(3s);
    auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    ASSERT_TRUE(done);
    for (const auto& args : sysupgrade_calls()) EXPECT_NE(args[0], "-f");
    // The hold is given back on this path too, although no flash ran.
    EXPECT_FALSE(brovand_api::process_flash_guard().busy());
    EXPECT_EQ(audit_messages().back(),
              "BROVA_OS sysupgrade NOT started (daemon stopping; no flash performed): path=" + staged_path);

    const std::size_t audited = audit_messages().size();
    // The shutdown stays cancelled for the rest of the test, so this apply meets a daemon that is
    // already stopping.
    const Response refused = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "1"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["message"], brovand_api::rest::FLASH_REFUSED_STOPPING);
    clock->advance(3s);
    for (const auto& args : sysupgrade_calls()) EXPECT_NE(args[0], "-f");
    // The refused apply's package was still checked and recorded as such.
    EXPECT_EQ(audit_messages().size(), audited + 1);
}

TEST_F(UpgradeRoute, RollbackPolicyRefusesOlderAndUnversionedPackages) {
    struct Case {
        std::optional<std::string_view> version;
        int status;
        std::string message;  // empty: accepted
    };
    // Judged against the running version 0.9.0. An equal version passes, as does a leading "v".
    // Parts compare as numbers: 0.10.0 is newer because 10 is above 9, though as text it would
    // sort lower. A version that cannot be read, or is absent, is refused and not waved through.
    const std::vector<Case> cases = {
        {"0.8.9", 400,
         "Downgrade refused: package version 0.8.9 is older than the running firmware version 0.9.0. BROVA_OS denies "
         "firmware downgrades by default."},
        // A pre-release of the running version ranks below it.
        {"0.9.0-rc.1", 400,
         "Downgrade refused: package version 0.9.0-rc.1 is older than the running firmware version 0.9.0. BROVA_OS "
         "denies firmware downgrades by default."},
        {"0.9.0-rc1", 400,
         "Downgrade refused: package version 0.9.0-rc1 is older than the running firmware version 0.9.0. BROVA_OS "
         "denies firmware downgrades by default."},
        {"abc", 400,
         "Refusing sysupgrade: unparseable firmware version (could not parse version pair (candidate=abc, "
         "current=0.9.0))."},
        {std::nullopt, 400,
         "Refusing sysupgrade: the signed package MANIFEST.json has no `version` field, so BROVA_OS cannot verify it "
         "is not a downgrade (rollback protection is fail-closed). Repackage with a version via package_sysupgrade.sh."},
        {"v0.9.0", 200, ""},
        {"0.10.0", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version.value_or("none")));
        // Forgets the runs of earlier cases, so the counts below belong to this package.
        runner->clear_calls();
        const std::size_t audited = audit_messages().size();
        const Response r = post({{"pkg", "fw.tar", package(c.version)}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(body_of(r)["message"], c.message);
            // The version is judged before the tool runs, so a refused package does not reach even
            // `--test`.
            EXPECT_TRUE(sysupgrade_calls().empty());
            // The refusal itself leaves exactly one audit message.
            EXPECT_EQ(audit_messages().size(), audited + 1);
        } else {
            EXPECT_EQ(sysupgrade_calls().size(), 1U);
        }
    }
}

TEST_F(UpgradeRoute, StockArchivesAreOnlyParked) {
    // The length is given because the zero byte would otherwise end the string early.
    const std::string gzip_magic = std::string("\x1f\x8b\x08\x00", 4) + "rest";
    // Two ways to be taken for a stock archive: the .tar by its first bytes in spite of its name,
    // the .bmu by its name whatever it holds.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"stock.tar", gzip_magic}, {"Antminer-S9.bmu", "anything"}}) {
        SCOPED_TRACE(name);
        // Apply is set on purpose: for a stock archive it has no effect, and the answer points to
        // the restore route instead.
        const Response r = post({{"pkg", name, content}, {"apply", std::nullopt, "true"}});
        ASSERT_EQ(r.status, 200) << r.body;
        const nlohmann::json body = body_of(r);
        EXPECT_EQ(body["shape"], "stock_bitmain");
        EXPECT_EQ(body["status"], "staged");
        EXPECT_EQ(body["uploaded_name"], name);
        EXPECT_EQ(body["next_step"], "POST /api/system/restore-to-stock with stock_firmware_staged_path = staged_path");
    }
    // A ".tgz" holding a plain tar goes to verification.
    const Response tgz = post({{"pkg", "fw.tgz", package()}});
    EXPECT_EQ(tgz.status, 200) << tgz.body;
    EXPECT_EQ(body_of(tgz)["validation_only"], true);
    // The single call is the check of the .tgz package, so neither stock archive reached the tool,
    // despite asking for apply.
    EXPECT_EQ(sysupgrade_calls().size(), 1U);
}

TEST_F(UpgradeRoute, VerificationAndToolFailures) {
    // No pinned key on the unit: every own package is refused.
    std::filesystem::remove(tmp.path(std::string(brovand_api::ota_signature::PINNED_RELEASE_KEY_PATH)));
    Response r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"],
              "Package signature verification failed: OTA bundle: no trusted OTA public key is available in firmware "
              "or /etc/brovaos/release_ed25519.pub");
    // Puts the key back, so the next two packages pass the signature check and reach the tool.
    tmp.write(std::string(brovand_api::ota_signature::PINNED_RELEASE_KEY_PATH), key.public_pem());

    // The tool could not be started, which says nothing about the package: hence 503 and not 400.
    runner->push_run("sysupgrade", std::unexpected(brovand_common::process::CommandError{
                                       brovand_common::process::CommandErrorKind::SpawnFailed, 2,
                                       "No such file or directory (os error 2)"}));
    r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body_of(r)["message"], "sysupgrade verifier is unavailable on this target: No such file or directory (os error 2)");

    // The tool ran and rejected the package. Its error text goes into the message with the
    // surrounding white space removed.
    runner->push_output("sysupgrade", 1, "", "  Image check 'platform_check_image' failed.\n");
    r = post({{"pkg", "fw.tar", package()}, {"apply", std::nullopt, "1"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"], "Package verification failed: Image check 'platform_check_image' failed.");
    clock->advance(5s);
    // The last request asked for apply, but a failed check must end it there; five seconds is well
    // past the flash delay.
    for (const auto& args : sysupgrade_calls()) EXPECT_EQ(args[0], "--test");
}

TEST_F(UpgradeRoute, ReusedPathsMustNameAPackageInsideTheStagingArea) {
    // A real upload lets the route create the root with its private mode. A root made by the test
    // might be refused as not private, which would hide the refusals meant here.
    ASSERT_EQ(post({{"pkg", "fw.tar", package()}}).status, 200);
    tmp.write("/tmp/outside.tar", package());
    tmp.mkdir("/tmp/brovaos-upgrade/dir.tar");
    // The link lies inside the root but leads out of it, so the path must be resolved before it is
    // compared.
    std::filesystem::create_symlink(tmp.path("/tmp/outside.tar"), tmp.path("/tmp/brovaos-upgrade/link.tar"));
    tmp.write("/tmp/brovaos-upgrade/notes.txt", "x");
    // The directory's name begins with the root's full name, so a comparison of plain text
    // prefixes would let it in.
    tmp.write("/tmp/brovaos-upgrade-sibling/x.tar", package());
    // Most of the files outside the root are properly signed packages, so it is the place that
    // gets them refused and not the content.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/brovaos-upgrade/../outside.tar", "Refusing to use a package outside the browser update staging area"},
        {"/tmp/brovaos-upgrade/link.tar", "Refusing to use a package outside the browser update staging area"},
        {"/tmp/brovaos-upgrade-sibling/x.tar", "Refusing to use a package outside the browser update staging area"},
        {"/tmp/brovaos-upgrade/missing.tar", "Previously staged package is missing or inaccessible"},
        {"/tmp/brovaos-upgrade/dir.tar", "Previously staged package is not a regular file"},
        {"/tmp/brovaos-upgrade/notes.txt",
         "Only sysupgrade .tar packages or stock Bitmain firmware archives (.tar.gz, .tgz, .bmu) can be reused"},
    };
    // Drops the check run for the first upload, so the empty list at the end speaks for these
    // cases alone.
    runner->clear_calls();
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        const Response r = post({{"staged_path", std::nullopt, path}, {"apply", std::nullopt, "1"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["message"], message);
    }
    EXPECT_TRUE(sysupgrade_calls().empty());
}

}  // namespace

namespace {

// A package this request uploaded and then refused leaves nothing in the
// staging area (RAM on a unit); the tool's quoted bytes come back printable.
TEST_F(UpgradeRoute, RefusedUploadsAreDeletedAndToolBytesAreNotEchoed) {
    // Lists what lies directly in the root, directories included, so an emptied upload directory
    // that was not removed would be seen here.
    const auto leftovers = [this] {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(tmp.path("/tmp/brovaos-upgrade"), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        return names;
    };
    // The zero byte is appended as a character, since inside the literal it would cut the string
    // short.
    Response r = post({{"pkg", "fw.tar", std::string("\x01\x02 not a tar \xff") + '\0' }});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(leftovers().empty());

    // A terminal escape, a control byte, a byte that is not UTF-8 and a zero byte, mixed with
    // readable words. The checks below want the control bytes gone and the words kept.
    runner->push_output("sysupgrade", 1, "", std::string("\x1b[31mbad member \x01\xff") + '\0' + "name\n");
    r = post({{"pkg", "fw.tar", package()}});
    EXPECT_EQ(r.status, 400);
    const std::string message = body_of(r)["message"].get<std::string>();
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    EXPECT_EQ(message.find('\x01'), std::string::npos) << message;
    EXPECT_NE(message.find("bad member"), std::string::npos) << message;
    EXPECT_TRUE(leftovers().empty());

    // A client that stalls mid-upload until its request is cancelled (the
    // connection's deadline, or the daemon's stop) leaves nothing either.
    std::string head = form_body({{"pkg", "fw.tar", package()}});
    // Cut in the middle of the package, so a partial file may already be staged when the stream
    // falls silent.
    head.resize(head.size() / 2);
    brovand_api::http::Request stalled;
    stalled.method = Method::Post;
    stalled.method_text = "POST";
    stalled.path = "/api/system/upgrade";
    stalled.headers.add("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
    stalled.body_stream = std::make_shared<StalledBody>(std::move(head), *clock);
    // The handler is called directly and not through post(), because it has to run under a
    // deadline. On the simulated clock the 60 seconds end long before the body's sleep of 24
    // hours.
    auto cut = brovand_common::sim::run_until(
        io, *clock, brovand_common::clock::timeout(*clock, 60s, rest::system_upgrade(std::move(stalled), state)));
    ASSERT_TRUE(cut && *cut);
    // No value inside means the deadline came first and the handler gave no response.
    EXPECT_FALSE(cut->value().has_value());
    EXPECT_TRUE(leftovers().empty());

    // A package that passes stays for the apply step.
    ASSERT_EQ(post({{"pkg", "fw.tar", package()}}).status, 200);
    // One file and no more: the refused and cancelled uploads before it added nothing.
    EXPECT_EQ(staged().size(), 1U);
}

}  // namespace

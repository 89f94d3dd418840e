/*
 * Runs the preflight of a stock tarball, which lists the archive, refuses it on what the listing
 * says, and only then extracts it into a scratch directory and scans the files. parse_listing_line
 * is tested alone first. The RestorePreflight tests then script tar's output and failures with a
 * fake runner, and the last fixture runs the real tar inside a temporary root. Besides the finding
 * ids, the tests watch two side effects: whether tar was called to extract, and whether the
 * scratch directory is gone afterwards.
 */
#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/ota_bundle.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::PipedScript;

TEST(RestoreListing, LinesOfBothTarForms) {
    struct Case {
        const char* line;
        char type;
        std::optional<std::uint64_t> size;
        const char* name;
        std::optional<std::string> target;
        bool readable;
    };
    // The two forms differ in the seconds of the time and in hard links, shown as "link to" or as
    // "->" like a symbolic link. A size may carry a plus sign, but a negative one or a device's
    // "1,3" counts as no size.
    const std::vector<Case> cases = {
        {"-rw-r--r-- root/root      1234 2024-01-01 12:00 etc/init.d/S50 x", '-', 1234, "etc/init.d/S50 x", {}, true},
        {"-rw-r--r-- 0/0 +7 2024-01-01 12:00:00 busybox/form", '-', 7, "busybox/form", {}, true},
        {"lrwxrwxrwx root/root 0 2024-01-01 12:00 d -> ../up", 'l', 0, "d", "../up", true},
        {"hrw-r--r-- root/root 0 2024-01-01 12:00 b link to a", 'h', 0, "b", "a", true},
        {"hrw-r--r-- 0/0 0 2024-01-01 12:00:00 b -> a", 'h', 0, "b", "a", true},
        {"crw-r--r-- root/root 1,3 2024-01-01 12:00 dev/null", 'c', std::nullopt, "dev/null", {}, true},
        {"-rw-r--r-- root/root -5 2024-01-01 12:00 neg", '-', std::nullopt, "neg", {}, true},
        // Blanks in the owner or group name move the size and the name along.
        {"-rw-r--r-- ro ot/0   314572800 1970-01-01 00:00 fw/big", '-', 314572800, "fw/big", {}, true},
        {"-rw-r--r-- a b/c d 5 2024-01-01 12:00:00 /etc/x", '-', 5, "/etc/x", {}, true},
        // Names that cannot be told from the listing's own text.
        {"lrwxrwxrwx root/root 0 2024-01-01 12:00 a -> b -> c", 'l', 0, "", {}, false},
        {"-rw-r--r-- root/root 1 2024-01-01 12:00 esc\\aped", '-', 1, "", {}, false},
        {"-rw-r--r-- root/root 1 2024-01-01 12:00 x -> y", '-', 1, "", {}, false},
        {"just some words", '?', std::nullopt, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const rts::ListingEntry e = rts::parse_listing_line(c.line);
        EXPECT_EQ(e.readable, c.readable);
        // The size is compared even when the name cannot be told: "a -> b -> c" still yields 0.
        // Only the type, name and target are left out for such lines.
        EXPECT_EQ(e.size, c.size);
        if (!c.readable) continue;
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.link_target, c.target);
    }
}

// The default of 10 bytes keeps tests about the number of entries far below the size cap: 64 lines
// claim just 640 bytes.
std::string file_line(const std::string& name, std::uint64_t size = 10) {
    return "-rw-r--r-- root/root " + std::to_string(size) + " 2024-01-01 12:00 " + name + "\n";
}

class RestorePreflight : public brovand_api::test::RouteCallFixture {
protected:
    // runner is declared further down but is already set here, because default member initializers
    // run before the constructor's body.
    RestorePreflight() { state->runner = runner; }

    std::vector<rts::IocFinding> preflight(std::string path = "/tmp/brovaos-upgrade/u1/stock.tar.gz") {
        auto done = brovand_common::sim::run_until(io, *clock, rts::run_preflight(state, path));
        EXPECT_TRUE(done && *done);
        // EXPECT_TRUE records a failure without leaving the function, so both layers are checked
        // again before they are dereferenced.
        return done && *done ? std::move(**done) : std::vector<rts::IocFinding>{};
    }
    // Scripts the listing only. The extraction is also a call of tar but takes its result from
    // push_output, so the two steps can fail separately.
    void listing(PipedScript script) { runner->push_piped("tar", std::move(script)); }
    // Listing and extraction both run "tar"; the "-xf" argument tells them apart. The calls add up
    // over a test, so clear_calls() must come before a second preflight whose calls are to be
    // judged alone.
    bool extracted() const {
        for (const auto& c : runner->calls()) {
            if (c.program == "tar" && std::find(c.args.begin(), c.args.end(), "-xf") != c.args.end()) return true;
        }
        return false;
    }
    bool scratch_left() const {
        // With an error code a missing /tmp yields an empty range instead of an exception, and so
        // counts as no scratch left.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path("/tmp"), ec)) {
            if (e.path().filename().string().starts_with("brovaos-restore-preflight-")) return true;
        }
        return false;
    }
    // Keeps order and repeats, so comparing with a list of one id also proves that there is no
    // second finding.
    static std::vector<std::string> ids(const std::vector<rts::IocFinding>& f) {
        std::vector<std::string> out;
        for (const auto& x : f) out.push_back(x.id);
        return out;
    }

    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    // Must name the directory that scratch_left() searches, or a leftover would go unseen.
    brovand_common::sim::EnvOverride tmpdir{"TMPDIR", "/tmp"};
};

TEST_F(RestorePreflight, EntryCapCountsNonBlankLines) {
    PipedScript ok;
    // i = 0, 10 up to 60 each add an empty line and one of blanks, so 78 lines hold 64 entries.
    // Counting raw lines would wrongly exceed the cap.
    for (int i = 0; i < 64; ++i) ok.out(file_line("f" + std::to_string(i)) + (i % 10 == 0 ? "\n  \n" : ""));
    listing(ok);
    EXPECT_EQ(ids(preflight()), std::vector<std::string>{"BROVA-INFO-000"});
    EXPECT_TRUE(extracted());

    runner->clear_calls();
    PipedScript bomb;
    bomb.repeat_line = file_line("f");
    // Ten million lines are offered, yet the text must say 65: reading stops at the first entry
    // over the cap. The tar still writing at that point has to be ended too, which the count of
    // live children checks.
    bomb.repeat = 10'000'000;
    listing(bomb);
    const auto refused = preflight();
    ASSERT_EQ(ids(refused), std::vector<std::string>{"BROVA-INTERNAL-006"});
    EXPECT_NE(refused[0].remediation.find("reports 65 entries (cap is 64)"), std::string::npos);
    EXPECT_TRUE(refused[0].no_override);
    EXPECT_FALSE(extracted());
    EXPECT_FALSE(scratch_left());
    EXPECT_EQ(runner->live_children(), 0u);
}

TEST_F(RestorePreflight, ClaimedSizeCap) {
    PipedScript exact;
    // The sum is 268,435,456 bytes, exactly 256 MiB, and passes.
    exact.out(file_line("a", 268'435'455)).out(file_line("b", 1));
    listing(exact);
    EXPECT_EQ(ids(preflight()), std::vector<std::string>{"BROVA-INFO-000"});
    PipedScript over;
    // One byte more in total. The first file alone would still be within the cap, so the sizes
    // have to be added up.
    over.out(file_line("a", 268'435'456)).out(file_line("b", 1));
    listing(over);
    const auto refused = preflight();
    ASSERT_EQ(ids(refused), std::vector<std::string>{"BROVA-INTERNAL-005"});
    EXPECT_EQ(refused[0].title, "tarball decompression bomb (header-claimed size > 256 MiB)");
    // An owner name with a blank, or with a number and a date-like word in
    // it, does not hide the size.
    for (const char* line : {"-rw-r--r-- ro ot/0 268435457 1970-01-01 00:00 fw/big\n",
                             "-rw-r--r-- a 1 2024-01-01 b/0 268435457 1970-01-01 00:00 fw/big\n"}) {
        SCOPED_TRACE(line);
        runner->clear_calls();
        PipedScript hidden;
        hidden.out(line);
        listing(hidden);
        EXPECT_EQ(ids(preflight()), std::vector<std::string>{"BROVA-INTERNAL-005"});
        EXPECT_FALSE(extracted());
    }
}

TEST_F(RestorePreflight, MembersThatCouldLandOutsideAreRefusedBeforeExtraction) {
    // The listing is all there is to judge by, as extracting could already write through a link. A
    // link to "sub" stays inside by itself, but a member below it is refused all the same.
    // "a/../../b" ends one level above the start, and a line whose name cannot be told is refused
    // rather than guessed.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"link out, then a member below it",
         "lrwxrwxrwx root/root 0 2024-01-01 12:00 d -> ../../outside\n" + file_line("d/x")},
        {"a member below an inner link", "lrwxrwxrwx root/root 0 2024-01-01 12:00 d -> sub\n" + file_line("d/x")},
        {"absolute name", file_line("/etc/passwd")},
        {"climbing name", file_line("a/../../b")},
        {"absolute link target", "lrwxrwxrwx root/root 0 2024-01-01 12:00 l -> /etc\n"},
        {"hard link climbing", "hrw-r--r-- root/root 0 2024-01-01 12:00 h link to ../x\n"},
        {"ambiguous line", "lrwxrwxrwx root/root 0 2024-01-01 12:00 a -> b -> c\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Forgets the calls of the case before, so that extracted() speaks of this one.
        runner->clear_calls();
        PipedScript s;
        s.out(text);
        listing(s);
        const auto found = preflight();
        ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-INTERNAL-004"});
        EXPECT_TRUE(found[0].matched_path.has_value());
        EXPECT_FALSE(extracted());
    }
}

TEST_F(RestorePreflight, ListingAndExtractionFailures) {
    PipedScript failing;
    // A tar that exits non-zero gives 002, both here in the listing and further down in the
    // extraction.
    failing.err("tar: not an archive\n");
    failing.exit_code = 2;
    listing(failing);
    auto found = preflight();
    ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-INTERNAL-002"});
    EXPECT_EQ(found[0].remediation, "tar -xf returned non-zero. stderr: tar: not an archive\n");
    EXPECT_FALSE(extracted());

    // Here tar cannot be started at all, which has its own id, 003, with the system's error text.
    runner->push_piped_failure("tar", ENOENT);
    found = preflight();
    ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-INTERNAL-003"});
    EXPECT_NE(found[0].remediation.find("No such file or directory"), std::string::npos);

    // An empty listing breaks no rule, so the preflight goes on to the extraction, which then
    // fails with exit code 1. By then the scratch directory exists and must still be removed.
    listing(PipedScript{});
    runner->push_output("tar", 1, "", "broken\n");
    found = preflight();
    ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-INTERNAL-002"});
    EXPECT_FALSE(scratch_left());
}

// A daemon stop cancels a preflight between its steps; the extracted tree
// (RAM on a unit) goes all the same.
TEST_F(RestorePreflight, AStopInTheMiddleLeavesNoScratch) {
    listing(PipedScript{});
    // The hook below holds a copy of the token. Cancelling the copy also wakes stop.cancelled(),
    // as copies share one state.
    brovand_common::sync::CancellationToken stop;
    // The stop arrives while the listing runs.
    runner->on_run([stop](const brovand_common::process::Command&) { stop.cancel(); });
    auto cut = brovand_common::sim::run_until(
        io, *clock,
        brovand_common::runtime::select(rts::run_preflight(state, "/tmp/brovaos-upgrade/u1/stock.tar.gz"),
                                        stop.cancelled()));
    ASSERT_TRUE(cut && *cut);
    // select gives the index of the branch that finished first: 0 would be the preflight, 1 is the
    // stop. The cleanup therefore cannot rely on the preflight's last steps being reached.
    EXPECT_EQ(cut->value().index(), 1U) << "the preflight ran to its end";
    EXPECT_FALSE(scratch_left());
}

TEST_F(RestorePreflight, ScratchDirectoryThatCannotBeMade) {
    tmp.write("/blocked", "a file, not a directory");
    // Hides the fixture's TMPDIR until the end of this test. /blocked is a regular file, so no
    // directory can be made below it.
    brovand_common::sim::EnvOverride blocked("TMPDIR", "/blocked/sub");
    const auto found = preflight();
    ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-INTERNAL-001"});
    EXPECT_EQ(found[0].severity, rts::IocSeverity::High);
    EXPECT_TRUE(found[0].remediation.starts_with("Daemon error: io error on /blocked/sub/brovaos-restore-preflight-"));
    // The scratch directory is made before tar is first called, so no command may have run.
    EXPECT_TRUE(runner->calls().empty());
}

// The real tar, confined to the unit's root: a benign image is extracted
// and scanned, a hostile one only listed.
class RestorePreflightRealTar : public brovand_api::test::RouteCallFixture {
protected:
    // The runner is given the temporary root, and the link lets /bin/tar below that root lead to
    // the host's own tar.
    RestorePreflightRealTar() {
        tmp.mkdir("/bin");
        std::filesystem::create_symlink("/usr/bin/tar", tmp.path("/bin/tar"));
        state->runner = std::make_shared<brovand_common::process::RealCommandRunner>(tmp.root());
    }
    std::vector<rts::IocFinding> preflight(const std::string& archive) {
        // The archive goes to the same path on each call, so a second preflight in one test
        // replaces the first image.
        tmp.write("/tmp/brovaos-upgrade/u1/stock.tar", archive);
        auto done = brovand_common::sim::run_until(io, *clock, rts::run_preflight(state, "/tmp/brovaos-upgrade/u1/stock.tar"));
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : std::vector<rts::IocFinding>{};
    }
    brovand_common::sim::EnvOverride tmpdir{"TMPDIR", "/tmp"};
};

TEST_F(RestorePreflightRealTar, BenignImageIsScannedHostileOneNeverExtracted) {
    using brovand_common::sim::TarEntry;
    // Type '5' is a directory and, further down, '2' a symbolic link, as in the tar header format.
    auto found = preflight(brovand_common::sim::build_tar({
        {.name = "etc/", .type = '5'},
        {.name = "etc/factory/hotelfee.json", .content = R"({"donation": "2.5"})"},
        {.name = "etc/version", .content = "stock"},
    }));
    // One finding in all: the "nothing found" entry is not added next to a real one.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "BROVA-2026-008");
    EXPECT_EQ(found[0].title, "VNish hotelfee.json devfee 2.5% present");
    // Only the end is compared, because the scratch directory's name comes before it.
    EXPECT_TRUE(found[0].matched_path->ends_with("/etc/factory/hotelfee.json"));

    found = preflight(brovand_common::sim::build_tar({
        {.name = "d", .type = '2', .linkname = "../../outside"},
        {.name = "d/x", .content = "payload"},
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "BROVA-INTERNAL-004");
    // From a scratch directory in /tmp, "../../outside" would lead to /outside. The next line also
    // covers a link resolved one level lower.
    EXPECT_FALSE(tmp.exists("/outside"));
    EXPECT_FALSE(tmp.exists("/tmp/outside"));
}

}  // namespace

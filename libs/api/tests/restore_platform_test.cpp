/*
 * Recognises a board from its /proc files, finds its profile and revert script, and checks the
 * route that joins these facts into one JSON answer. Each test lays out files below a temporary
 * root, and the code under test reads them through that root. The detected signature is the key
 * into the profile table; a row tells whether reverting is verified and which script does it. The
 * route adds the tools and the free space on /data and sums everything up in all_present.
 */
#include <brovand_api/routes/restore/restore_to_stock.hpp>

#include "route_call_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;
using brovand_api::test::body_of;

// An empty optional means the file is not written at all. In expected it means no signature, which
// is different from "zynq-unknown" or "amlogic-unknown", where the family is known but the model
// is not.
struct BoardCase {
    const char* name;
    std::optional<std::string> cpuinfo;
    std::optional<std::string> model;
    std::optional<std::string> compatible;
    std::optional<std::string> expected;
};

void lay_out_board(const brovand_common::sim::TempRoot& tmp, const BoardCase& c) {
    if (c.cpuinfo) tmp.write("/proc/cpuinfo", *c.cpuinfo);
    if (c.model) tmp.write("/proc/device-tree/model", *c.model);
    if (c.compatible) tmp.write("/proc/device-tree/compatible", *c.compatible);
}

TEST(RestorePlatform, SignatureFromCpuinfoAndDeviceTree) {
    const std::string zynq = "processor : 0\nHardware : Xilinx Zynq Platform\n";
    const std::string aml = "Hardware : Amlogic\n";
    // cpuinfo decides the family and the device tree the model within it, so an S9 model on a
    // BCM2835 gives nothing. The longer names need care: "Antminer S21 XP" and "S21Pro" also
    // contain "S21", and must not end up with the plain S21's signature. The compatible text is
    // given with its length, 10 + 1 + 14 = 25, because it has a NUL between its two names and
    // would otherwise be cut after the first.
    const std::vector<BoardCase> cases = {
        {"s9 by model, any case", zynq, "Antminer-S9 board", std::nullopt, "zynq-am1-bm1387"},
        {"s9 by compatible", zynq, std::nullopt, std::string("xlnx,ZC706\0xlnx,zynq-7000", 25), "zynq-am1-bm1387"},
        {"s17", zynq, "am2-s17", std::nullopt, "zynq-am2-bm1397"},
        {"s19 through the fpga part", zynq, "board", "xlnx,xc7z020", "zynq-am2-bm1398"},
        {"zynq without a device tree", zynq, std::nullopt, std::nullopt, "zynq-unknown"},
        {"s21 xp with a blank", aml, "Antminer S21 XP", std::nullopt, "amlogic-a113d-bm1370-xp"},
        {"s21 xp with a dash", aml, "antminer s21-xp", std::nullopt, "amlogic-a113d-bm1370-xp"},
        {"s21 pro", aml, "S21Pro", std::nullopt, "amlogic-a113d-bm1370"},
        {"plain s21", aml, "Antminer S21", std::nullopt, "amlogic-a113d-bm1368"},
        {"s19k pro", aml, "Antminer S19K Pro", std::nullopt, "amlogic-a113d-bm1366"},
        {"s19j", aml, "Antminer S19j", std::nullopt, "amlogic-a113d-bm1362"},
        {"amlogic unknown", "cpu: A113D\n", "other", std::nullopt, "amlogic-unknown"},
        {"neither family", "Hardware : BCM2835\n", "Antminer-S9", std::nullopt, std::nullopt},
        {"no cpuinfo", std::nullopt, "Antminer-S9", std::nullopt, std::nullopt},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case: a file left by the board before would turn a "missing file"
        // case into another one.
        brovand_common::sim::TempRoot tmp;
        lay_out_board(tmp, c);
        EXPECT_EQ(rts::detect_platform_signature(tmp.root()), c.expected);
    }
}

TEST(RestorePlatform, TableRowsAndLookup) {
    ASSERT_EQ(rts::profile_table().size(), 10u);
    // Counts the rows marked verified; the S9 row checked below has the mark, so with a count of
    // one no other row may have it.
    int verified = 0;
    for (const rts::PlatformProfile& row : rts::profile_table()) verified += row.verified_revertable ? 1 : 0;
    EXPECT_EQ(verified, 1);
    const rts::PlatformProfile* s9 = rts::lookup_profile("zynq-am1-bm1387");
    ASSERT_NE(s9, nullptr);
    EXPECT_TRUE(s9->verified_revertable);
    // Stops the test on another size, as the next line reads index 2.
    ASSERT_EQ(s9->ubi_layout.size(), 3u);
    EXPECT_EQ(s9->ubi_layout[2].lebs, 525u);
    // The lookup is exact and minds the case. A signature the detector can return, such as
    // "zynq-unknown", may have no row, so callers must be ready for a null pointer.
    EXPECT_EQ(rts::lookup_profile("ZYNQ-AM1-BM1387"), nullptr);
    EXPECT_EQ(rts::lookup_profile("zynq-unknown"), nullptr);
    // This bm1362 row names a script with "s21" in it, so a script's name cannot be worked out
    // from the signature.
    EXPECT_EQ(rts::lookup_profile("amlogic-a113d-bm1362")->revert_script, "/usr/sbin/revert_to_stock_am3_aml_s21.sh");
}

TEST(RestorePlatform, RevertScriptSearchOrderAndOwnership) {
    brovand_common::sim::TempRoot tmp;
    const std::string name = "revert_to_stock_s17.sh";
    // dir must end in a slash, because the file name is simply appended. chmod sets the exact
    // modes afterwards, so the umask of the test process plays no part.
    auto place = [&](const std::string& dir, unsigned file_mode, unsigned dir_mode) {
        tmp.write(dir + name, "#!/bin/sh\n");
        ::chmod(tmp.path(dir + name).c_str(), file_mode);
        ::chmod(tmp.path(dir).c_str(), dir_mode);
    };
    // None anywhere: the profile's own path.
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/usr/sbin/" + name), "/usr/sbin/" + name);
    // /data/scripts is searched although the profile names /usr/sbin: only the file name of the
    // profile's path is carried over to the other directories.
    place("/data/scripts/", 0755, 0755);
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/usr/sbin/" + name), "/data/scripts/" + name);
    // A script others may write, or one in a directory others may write, is
    // never run as root.
    ::chmod(tmp.path("/data/scripts/" + name).c_str(), 0666);
    // find_revert_script shows the refusal as an empty result, where resolve_revert_script would
    // fall back to the profile's own path.
    EXPECT_EQ(rts::find_revert_script(tmp.root(), "/usr/sbin/" + name), std::nullopt);
    // The file is back at 0755 here, so only the directory's mode of 0777 can cause the refusal.
    place("/data/scripts/", 0755, 0777);
    EXPECT_EQ(rts::find_revert_script(tmp.root(), "/usr/sbin/" + name), std::nullopt);
    ::chmod(tmp.path("/data/scripts").c_str(), 0755);
    // A directory named like the script does not count; /usr/sbin wins over
    // /data/scripts once it holds a file.
    tmp.mkdir("/usr/sbin/" + name);
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/usr/sbin/" + name), "/data/scripts/" + name);
    // The directory has to go first, or the script could not be written under the same name.
    std::filesystem::remove(tmp.path("/usr/sbin/" + name));
    place("/usr/sbin/", 0755, 0755);
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/usr/sbin/" + name), "/usr/sbin/" + name);
    // No file name in the profile path: the S9 script's name.
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/"), "/");
    // This call is made for the directory and its mode; the s17 script it leaves there must not be
    // picked for "/", which looks for the S9 name written next.
    place("/usr/local/sbin/", 0700, 0755);
    tmp.write("/usr/local/sbin/revert_to_stock_s9.sh", "x");
    ::chmod(tmp.path("/usr/local/sbin/revert_to_stock_s9.sh").c_str(), 0755);
    EXPECT_EQ(rts::resolve_revert_script(tmp.root(), "/"), "/usr/local/sbin/revert_to_stock_s9.sh");
}

TEST(RestorePlatform, FreeSpaceErrors) {
    brovand_common::sim::TempRoot tmp;
    tmp.mkdir("/data");
    EXPECT_TRUE(rts::free_space_bytes(tmp.root(), "/data").has_value());
    // The message names the path as the unit knows it, without the temporary root in front.
    EXPECT_EQ(rts::free_space_bytes(tmp.root(), "/missing").error(),
              "statvfs(/missing) failed: No such file or directory (os error 2)");
    // The length of 6 keeps the NUL inside the string. As a C string the path would end at "/da",
    // so it must be refused before statvfs could look at the wrong place.
    EXPECT_TRUE(rts::free_space_bytes(tmp.root(), std::string("/da\0ta", 6)).error().starts_with("path → CString: "));
}

class RestoreChecksRoute : public brovand_api::test::RouteCallFixture {
protected:
    // Replaces the free-space hook in the state, so the result does not hang on the disk of the
    // test machine. The hook answers in bytes: 250 MiB are 262,144,000.
    void free_mib(std::uint64_t mib) {
        state->restore_to_stock->free_space = [mib](const brovand_common::fs::Root&, std::string_view) {
            return std::expected<std::uint64_t, std::string>(mib * 1'048'576);
        };
    }
    void tools() {
        for (const char* t : {"/usr/bin/setsid", "/usr/sbin/fw_setenv", "/bin/tar", "/usr/sbin/nandwrite",
                              "/usr/sbin/flash_erase"}) {
            tmp.write(t, "x");
        }
        ::chmod(tmp.path("/usr/sbin").c_str(), 0755);
        // The script needs proper modes on itself and on /usr/sbin, as the search refuses one that
        // others may write.
        tmp.write("/usr/sbin/revert_to_stock_s9.sh", "#!/bin/sh\n");
        ::chmod(tmp.path("/usr/sbin/revert_to_stock_s9.sh").c_str(), 0755);
        // The two files together give zynq-am1-bm1387, the signature of the verified row.
        tmp.write("/proc/cpuinfo", "Xilinx Zynq\n");
        tmp.write("/proc/device-tree/model", "Antminer-S9");
    }
};

TEST_F(RestoreChecksRoute, EverythingPresentOnTheVerifiedBoard) {
    tools();
    free_mib(250);
    const auto r = get("/api/system/restore-to-stock/preflight-checks");
    EXPECT_EQ(r.status, 200);
    // Comparing the raw text pins down the order of the keys as well as their values.
    EXPECT_EQ(r.body,
              R"({"setsid_path":"/usr/bin/setsid","revert_script_path":"/usr/sbin/revert_to_stock_s9.sh",)"
              R"("fw_setenv_path":"/usr/sbin/fw_setenv","data_free_mib":250,"tar_path":"/bin/tar",)"
              R"("nandwrite_path":"/usr/sbin/nandwrite","flash_erase_path":"/usr/sbin/flash_erase",)"
              R"("platform_signature":"zynq-am1-bm1387","platform_supported":true,)"
              R"("platform_verified_revertable":true,"all_present":true})");
    // 250 MiB is just enough and 249 is not; nothing else has changed since the call above.
    free_mib(249);
    EXPECT_FALSE(body_of(get("/api/system/restore-to-stock/preflight-checks"))["all_present"]);
}

TEST_F(RestoreChecksRoute, UnverifiedAndUnknownBoards) {
    tools();
    free_mib(1000);
    // An S19 has a profile row, but not a verified one. That alone keeps all_present false here,
    // with the tools in place and 1000 MiB free.
    tmp.write("/proc/device-tree/model", "Antminer-S19");
    auto body = body_of(get("/api/system/restore-to-stock/preflight-checks"));
    EXPECT_EQ(body["platform_signature"], "zynq-am2-bm1398");
    EXPECT_TRUE(body["platform_supported"]);
    EXPECT_FALSE(body["platform_verified_revertable"]);
    EXPECT_FALSE(body["all_present"]);
    // A link to a regular file is reported under the candidate's path; a
    // dangling one and a directory are not found.
    std::filesystem::remove(tmp.path("/bin/tar"));
    std::filesystem::create_symlink(tmp.path("/usr/sbin/nandwrite"), tmp.path("/bin/tar"));
    std::filesystem::remove(tmp.path("/usr/bin/setsid"));
    std::filesystem::create_symlink(tmp.path("/nowhere"), tmp.path("/usr/bin/setsid"));
    std::filesystem::remove(tmp.path("/usr/sbin/flash_erase"));
    tmp.mkdir("/usr/sbin/flash_erase");
    // Neither family is named any more, so the signature becomes null although the model file
    // still says S19.
    tmp.write("/proc/cpuinfo", "BCM2835\n");
    body = body_of(get("/api/system/restore-to-stock/preflight-checks"));
    EXPECT_EQ(body["tar_path"], "/bin/tar");
    EXPECT_TRUE(body["setsid_path"].is_null());
    EXPECT_TRUE(body["flash_erase_path"].is_null());
    EXPECT_TRUE(body["platform_signature"].is_null());
    EXPECT_FALSE(body["platform_supported"]);
    // Without a row the S9 script's name is sought.
    EXPECT_EQ(body["revert_script_path"], "/usr/sbin/revert_to_stock_s9.sh");
}

}  // namespace

#include <brovand_api/routes/restore/restore_to_stock.hpp>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include "ascii_case.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

namespace fs = brovand_common::fs;

constexpr std::uint64_t MIB_250 = 262'144'000;
constexpr std::uint64_t MIB_200 = 209'715'200;
constexpr std::uint64_t MIB_100 = 104'857'600;

const std::vector<UbiVolume> ZYNQ_UBI = {{"kernel", 25}, {"rootfs", 166}, {"rootfs_data", 525}};

const std::vector<PlatformProfile>& table() {
    static const std::vector<PlatformProfile> rows = [] {
        const std::vector<std::string_view> zynq_mtds = {"/dev/mtd4", "/dev/mtd7", "/dev/mtd8"};
        const std::vector<std::string_view> zynq_slots = {"/dev/mtd7", "/dev/mtd8"};
        const std::vector<std::string_view> aml_mtds = {"/dev/nand_env", "/dev/mtd5"};
        const std::vector<std::string_view> aml_slots = {"/dev/mtd5"};
        const std::vector<std::string_view> aml_keys = {"brova_boot_slot", "firstboot"};
        constexpr std::string_view s21_script = "/usr/sbin/revert_to_stock_am3_aml_s21.sh";
        return std::vector<PlatformProfile>{
            {"zynq-am1-bm1387", zynq_mtds, zynq_slots, {"bootslot", "active_slot"}, "/usr/sbin/revert_to_stock_s9.sh",
             ZYNQ_UBI, MIB_250, true},
            {"am335x-bb-bm1362", {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2"}, {"/dev/mtd1", "/dev/mtd2"},
             {"firmware", "bootslot"}, "/usr/sbin/revert_to_stock_am335x_bb.sh", {}, MIB_200, false},
            {"zynq-am2-bm1397", zynq_mtds, zynq_slots, {"bootslot", "active_slot"}, "/usr/sbin/revert_to_stock_s17.sh",
             ZYNQ_UBI, MIB_250, false},
            {"zynq-am2-bm1398", zynq_mtds, zynq_slots, {"firmware", "bootslot"},
             "/usr/sbin/revert_to_stock_s19_am2.sh", ZYNQ_UBI, MIB_250, false},
            {"amlogic-a113d-bm1368", aml_mtds, aml_slots, aml_keys, s21_script, {}, MIB_100, false},
            {"amlogic-a113d-bm1366", aml_mtds, aml_slots, aml_keys, "/usr/sbin/revert_to_stock_am3_aml_s19k.sh", {},
             MIB_100, false},
            {"amlogic-a113d-bm1362", aml_mtds, aml_slots, aml_keys, s21_script, {}, MIB_100, false},
            {"amlogic-a113d-bm1370", aml_mtds, aml_slots, aml_keys, s21_script, {}, MIB_100, false},
            {"amlogic-a113d-bm1370-xp", aml_mtds, aml_slots, aml_keys, s21_script, {}, MIB_100, false},
            {"cv1835-bm1362", {"/dev/mmcblk0boot0", "/dev/mmcblk0p2"}, {"/dev/mmcblk0p2"},
             {"brova_boot_slot", "bootcmd"}, "/usr/sbin/revert_to_stock_cv1835_s19j.sh", {}, MIB_250, false},
        };
    }();
    return rows;
}

std::optional<std::string> read_lower(const fs::Root& root, std::string_view path) {
    auto text = fs::read_to_string(root, path);
    if (!text) return std::nullopt;
    return ascii_case::to_lower(*text);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

bool owned_and_private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0; }

// The last path component as text, or the S9 script's name.
std::string script_name(std::string_view profile_script) {
    const std::string name = std::filesystem::path(profile_script).filename().string();
    return name.empty() ? std::string("revert_to_stock_s9.sh") : name;
}

constexpr std::array<std::string_view, 3> SCRIPT_DIRS = {"/usr/sbin/", "/usr/local/sbin/", "/data/scripts/"};

}  // namespace

std::span<const PlatformProfile> profile_table() { return table(); }

const PlatformProfile* lookup_profile(std::string_view signature) {
    for (const PlatformProfile& row : table()) {
        if (row.signature == signature) return &row;
    }
    return nullptr;
}

std::optional<std::string> detect_platform_signature(const fs::Root& root) {
    const std::optional<std::string> cpuinfo = read_lower(root, "/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    if (contains_any(*cpuinfo, {"xilinx", "zynq"})) {
        const std::string joined = read_lower(root, "/proc/device-tree/model").value_or("") + " " +
                                   read_lower(root, "/proc/device-tree/compatible").value_or("");
        if (contains_any(joined, {"antminer-s9", "zc706"})) return "zynq-am1-bm1387";
        if (contains_any(joined, {"antminer-s17", "am2-s17"})) return "zynq-am2-bm1397";
        if (contains_any(joined, {"antminer-s19", "am2-s19", "xc7z020"})) return "zynq-am2-bm1398";
        return "zynq-unknown";
    }
    if (contains_any(*cpuinfo, {"amlogic", "a113"})) {
        const std::string model = read_lower(root, "/proc/device-tree/model").value_or("");
        // An S21 XP also names "s21": the longer names go first.
        if (contains_any(model, {"s21xp", "s21-xp", "s21 xp"})) return "amlogic-a113d-bm1370-xp";
        if (contains_any(model, {"s21pro", "s21-pro", "s21 pro"})) return "amlogic-a113d-bm1370";
        if (contains_any(model, {"s21"})) return "amlogic-a113d-bm1368";
        if (contains_any(model, {"s19xp", "s19-xp", "s19 xp"})) return "amlogic-a113d-bm1366";
        if (contains_any(model, {"s19j"})) return "amlogic-a113d-bm1362";
        if (contains_any(model, {"s19k"})) return "amlogic-a113d-bm1366";
        return "amlogic-unknown";
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> free_space_bytes(const fs::Root& root, std::string_view path) {
    if (const std::size_t nul = path.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(
            fmt::format("path → CString: nul byte found in provided data at position: {}", nul));
    }
    struct statvfs st {};
    const std::string real = root.resolve(path).string();
    if (::statvfs(real.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("statvfs({}) failed: {}", path, brovand_common::os_error_text(errno)));
    }
    const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
    const auto frsize = static_cast<std::uint64_t>(st.f_frsize);
    if (frsize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frsize) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * frsize;
}

bool is_trusted_script(const fs::Root& root, std::string_view path) {
    const std::filesystem::path real = root.resolve(path);
    struct stat file {};
    if (::stat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !owned_and_private(file)) return false;
    // Whoever can write the directory can swap the script, through a link
    // or a rename: both the directory named and the target's must be ours.
    struct stat dir {};
    if (::stat(real.parent_path().c_str(), &dir) != 0 || !owned_and_private(dir)) return false;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(real, ec);
    if (ec) return false;
    if (target.parent_path() != real.parent_path()) {
        if (::stat(target.parent_path().c_str(), &dir) != 0 || !owned_and_private(dir)) return false;
    }
    return true;
}

std::optional<std::string> find_revert_script(const fs::Root& root, std::string_view profile_script) {
    const std::string name = script_name(profile_script);
    for (std::string_view dir : SCRIPT_DIRS) {
        std::string candidate = std::string(dir) + name;
        if (is_trusted_script(root, candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolve_revert_script(const fs::Root& root, std::string_view profile_script) {
    return find_revert_script(root, profile_script).value_or(std::string(profile_script));
}

}  // namespace brovand_api::routes::restore_to_stock

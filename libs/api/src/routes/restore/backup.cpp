#include "internal.hpp"

#include <brovand_api/state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

using brovand_common::text::lossy_utf8;

namespace fs = brovand_common::fs;
namespace sfs = std::filesystem;
namespace blog = brovand_common::log;
namespace process = brovand_common::process;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::string_view FW_SETENV = "/usr/sbin/fw_setenv";

std::string os_text(int err) { return brovand_common::os_error_text(err); }

// The last component of a device path, when it has one that is text.
std::optional<std::string> device_name(std::string_view device) {
    const std::string name = sfs::path(device).filename().string();
    if (name.empty() || !brovand_common::text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// "/dev/mtd" and a decimal u32 (one leading "+" allowed).
bool names_mtd_number(const std::optional<std::string>& device) {
    if (!device || !device->starts_with("/dev/mtd")) return false;
    return brovand_common::text::parse_int<std::uint32_t>(std::string_view(*device).substr(8)).has_value();
}

process::RunResult run(process::CommandRunner* runner, process::Command command) {
    if (runner == nullptr) {
        return std::unexpected(process::CommandError{process::CommandErrorKind::SpawnFailed, ENOENT, os_text(ENOENT)});
    }
    return runner->run(command);
}

struct BackupJob {
    fs::Root root;
    std::shared_ptr<process::CommandRunner> runner;
    std::shared_ptr<RestoreRuntime> runtime;
    SlotPlan plan;
    const PlatformProfile* profile;
    std::uint64_t stamp;

    std::expected<std::string, RestoreError> operator()() const {
        const PlatformProfile& p = *profile;
        auto free = runtime->free_space(root, DATA_DIR);
        if (!free) return std::unexpected(RestoreError::nand("free_space_precheck", free.error()));
        if (*free < p.backup_min_free_bytes) {
            return std::unexpected(RestoreError::nand(
                "free_space_precheck", fmt::format("Only {} MB free at {}, need at least {} MB ({} dump)", *free >> 20,
                                                   DATA_DIR, p.backup_min_free_bytes >> 20, p.signature)));
        }
        const std::string final_dir = fmt::format("{}-{}", NAND_BACKUP_ROOT, stamp);
        const std::string partial = final_dir + ".partial";
        std::error_code ec;
        sfs::create_directories(root.resolve(partial), ec);
        if (ec) return std::unexpected(RestoreError::nand("mkdir " + partial, os_text(ec.value())));
        PartialBackupDirGuard guard(root, partial);

        std::string sums;
        for (std::string_view device : p.mtd_devices) {
            const std::string name = device_name(device).value_or("mtd_unknown");
            const std::string image = partial + "/" + name + ".img";
            auto dd = run(runner.get(), {"dd",
                                         {"if=" + root.resolve(device).string(), "of=" + root.resolve(image).string(),
                                          "bs=1M"},
                                         std::nullopt,
                                         std::nullopt});
            if (!dd) return std::unexpected(RestoreError::nand(fmt::format("spawn dd {}", device), dd.error().message));
            if (!dd->status.success()) {
                return std::unexpected(RestoreError::nand(fmt::format("dd {}", device), lossy_utf8(dd->err)));
            }
            struct stat st {};
            if (::stat(root.resolve(image).c_str(), &st) != 0) {
                return std::unexpected(RestoreError::nand(fmt::format("stat {} after dd", image), os_text(errno)));
            }
            if (st.st_size == 0) {
                return std::unexpected(RestoreError::nand(
                    fmt::format("dd {}: zero-byte dump", device),
                    fmt::format("dd reported success but {} is 0 bytes \u2014 refusing to proceed", image)));
            }
            auto digest = sha256_file_hex_blocking(root, image);
            if (!digest) return std::unexpected(RestoreError::nand("sha256 " + image, digest.error().display()));
            sums += *digest + "  " + name + ".img\n";
            BROVAND_INFO(TARGET, "Restore-to-Stock: NAND backup partition dumped + verified", blog::text("mtd", device),
                         blog::display("bytes", static_cast<std::uint64_t>(st.st_size)), blog::text("sha256", *digest));
        }
        const std::string sums_path = partial + "/SHA256SUMS";
        if (auto written = fs::write(root, sums_path, sums); !written) {
            return std::unexpected(RestoreError::nand("write " + sums_path, written.error().chain().back()));
        }
        const bool present = copy_fw_setenv(partial);
        runtime->status_write([present](RestoreStatus& s) { s.last_backup_fw_setenv_present = present; });

        if (p.ubi_layout.empty()) {
            BROVAND_INFO(TARGET, "Restore-to-Stock: skipping UBI shape gate (am3-aml uImage layout has no UBI volume)",
                         blog::text("platform", p.signature));
        } else {
            for (std::string_view slot : p.slot_mtds) {
                auto checked = check_ubi_magic(partial, slot);
                if (!checked) return std::unexpected(std::move(checked.error()));
            }
        }
        if (names_mtd_number(plan.inactive_mtd)) {
            const std::string& inactive = *plan.inactive_mtd;
            if (p.ubi_layout.empty()) {
                BROVAND_INFO(TARGET, "Restore-to-Stock: skipping LEB-mirror gate (am3-aml uImage layout)",
                             blog::text("inactive_mtd", inactive), blog::text("platform", p.signature));
            } else {
                auto probe_failed = [&](const std::string& why) {
                    return RestoreError::nand(
                        "leb_mirror_probe " + inactive,
                        fmt::format("LEB-mirror probe failed on inactive slot {}: {}. Refusing to flash \u2014 install "
                                    "mtd-utils on the rootfs or recover the inactive slot via `ubiformat` from a serial "
                                    "console (see feedback_ubi_inactive_slot_volume_mismatch.md).",
                                    inactive, why));
                };
                auto ubinfo = run(runner.get(), {"ubinfo", {"-a"}, std::nullopt, std::nullopt});
                if (!ubinfo) return std::unexpected(probe_failed("spawn ubinfo: " + ubinfo.error().message));
                if (!ubinfo->status.success()) {
                    return std::unexpected(probe_failed(
                        fmt::format("ubinfo -a exit {}: {}", ubinfo->status.display(), lossy_utf8(ubinfo->err))));
                }
                auto mirrored = leb_mirror_check(lossy_utf8(ubinfo->out), p.ubi_layout);
                if (!mirrored) return std::unexpected(probe_failed(mirrored.error()));
                if (!*mirrored) {
                    return std::unexpected(RestoreError::nand(
                        "leb_mirror " + inactive,
                        fmt::format("Inactive slot {} has UBI volume table that does not mirror the expected layout for "
                                    "{}. Refusing to flash \u2014 see feedback_ubi_inactive_slot_volume_mismatch.md for "
                                    "the ubiformat + ubimkvol recovery procedure.",
                                    inactive, p.signature)));
                }
                BROVAND_INFO(TARGET, "Restore-to-Stock: inactive slot LEB counts match expected",
                             blog::text("inactive_mtd", inactive), blog::text("platform", p.signature));
            }
        }
        if (auto ubinfo = run(runner.get(), {"ubinfo", {"-a"}, std::nullopt, std::nullopt})) {
            (void)fs::write(root, partial + "/ubinfo.txt", ubinfo->out);
        }
        if (auto env = run(runner.get(), {"fw_printenv", {}, std::nullopt, std::nullopt})) {
            (void)fs::write(root, partial + "/fwenv.txt", env->out);
        }
        if (auto mtd = fs::read_bytes(root, "/proc/mtd")) {
            (void)fs::write(root, partial + "/proc-mtd.txt",
                            std::string_view(reinterpret_cast<const char*>(mtd->data()), mtd->size()));
        }
        if (auto renamed = fs::rename(root, partial, final_dir); !renamed) {
            return std::unexpected(RestoreError::nand(fmt::format("rename partial {} -> final {}", partial, final_dir),
                                                      renamed.error().chain().back()));
        }
        BROVAND_INFO(TARGET, "Restore-to-Stock: NAND backup directory atomically renamed (W10-B A1-HIGH-6)",
                     blog::text("partial", partial), blog::text("final_path", final_dir));
        guard.disarm();
        return final_dir;
    }

    // The boot-environment writer goes along unless it is a link (a
    // substituted binary would be copied as the recovery tool).
    bool copy_fw_setenv(const std::string& partial) const {
        const std::string src(FW_SETENV);
        const sfs::path real = root.resolve(FW_SETENV);
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) {
            BROVAND_WARN(TARGET,
                         "Wave-10 A1-HIGH-7: fw_setenv not found on this rootfs \u2014 operator will only have Option B "
                         "(serial console) recovery",
                         blog::text("src", src));
            return false;
        }
        struct stat own {};
        if (::lstat(real.c_str(), &own) != 0) {
            BROVAND_WARN(TARGET, "Wave-11-prep A4''-HIGH-4: symlink_metadata failed; refusing to copy fw_setenv",
                         blog::text("src", src), blog::text("error", os_text(errno)));
            return false;
        }
        if ((own.st_mode & S_IFMT) == S_IFLNK) {
            BROVAND_WARN(TARGET,
                         "Wave-11-prep A4''-HIGH-4: refusing to copy fw_setenv \u2014 source is a symlink (potential "
                         "malicious-binary substitution). Operator falls back to Option B serial-console recovery.",
                         blog::text("src", src));
            return false;
        }
        const std::string dest = partial + "/fw_setenv";
        std::error_code ec;
        sfs::copy_file(real, root.resolve(dest), sfs::copy_options::overwrite_existing, ec);
        if (!ec) sfs::permissions(root.resolve(dest), static_cast<sfs::perms>(own.st_mode & 07777), ec);
        if (ec) {
            BROVAND_WARN(TARGET,
                         "Wave-10 A1-HIGH-7: fw_setenv copy into backup dir failed (operator can use Option B "
                         "serial-console recovery instead)",
                         blog::text("error", os_text(ec.value())), blog::text("src", src), blog::text("dest", dest));
            return false;
        }
        BROVAND_INFO(TARGET, "Wave-10 A1-HIGH-7: fw_setenv copied to backup dir for operator Option-A recovery",
                     blog::text("dest", dest));
        return true;
    }

    std::expected<void, RestoreError> check_ubi_magic(const std::string& partial, std::string_view slot) const {
        auto name = device_name(slot);
        if (!name) return std::unexpected(RestoreError::internal(fmt::format("invalid mtd path: {}", slot)));
        const std::string image = partial + "/" + *name + ".img";
        fs::Fd fd(fs::open_fd(root.resolve(image).c_str(), O_RDONLY));
        if (!fd.ok()) {
            return std::unexpected(RestoreError::nand("ubi_magic " + image, fmt::format("open {}: {}", image, os_text(errno))));
        }
        char magic[4] = {};
        ssize_t n = 0;
        do {
            n = ::read(fd.get(), magic, sizeof magic);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::unexpected(RestoreError::nand("ubi_magic " + image, fmt::format("read {}: {}", image, os_text(errno))));
        }
        if (n != 4 || std::string_view(magic, 4) != "UBI#") {
            return std::unexpected(RestoreError::nand(
                fmt::format("ubi_shape_check {}", slot),
                fmt::format("{}: first 4 bytes do not match UBI magic (UBI#). Slot is corrupt or unformatted; refusing "
                            "to flash. Recover via `ubiformat {}` from a serial console.",
                            image, slot)));
        }
        return {};
    }
};

}  // namespace

PartialBackupDirGuard::~PartialBackupDirGuard() {
    if (!m_armed) return;
    std::error_code ec;
    const sfs::path real = m_root.resolve(m_path);
    const bool removed = sfs::is_directory(sfs::symlink_status(real, ec)) && sfs::remove_all(real, ec) > 0 && !ec;
    if (removed) {
        BROVAND_INFO(TARGET, "Wave-11-prep R1''-Q8: partial NAND backup dir cleaned up after error",
                     blog::text("path", m_path));
    } else {
        BROVAND_WARN(TARGET, "Wave-11-prep R1''-Q8: best-effort partial-dir cleanup failed (orphan may persist in /data)",
                     blog::text("path", m_path), blog::text("error", ec ? os_text(ec.value()) : os_text(ENOENT)));
    }
}

void sweep_orphan_partials(const fs::Root& root) {
    const std::string prefix = sfs::path(NAND_BACKUP_ROOT).filename().string();
    std::error_code ec;
    sfs::directory_iterator it(root.resolve(DATA_DIR), ec), end;
    if (ec) {
        BROVAND_WARN(TARGET, "Wave-11 W11-A: orphan-partial sweep could not read data_dir; continuing",
                     blog::text("error", os_text(ec.value())), blog::text("data_dir", DATA_DIR));
        return;
    }
    std::uint32_t count = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!brovand_common::text::is_valid_utf8(name)) continue;
        if (!name.starts_with(prefix) || !name.ends_with(".partial")) continue;
        const std::string logical = std::string(DATA_DIR) + "/" + name;
        std::error_code rec;
        // Only directories: a plain file of that name is not ours to delete.
        const bool dir = sfs::is_directory(sfs::symlink_status(it->path(), rec));
        if (dir) sfs::remove_all(it->path(), rec);
        if (dir && !rec) {
            BROVAND_INFO(TARGET, "Wave-11 W11-A (R3''-Q12): swept orphan NAND-backup partial dir from prior crash",
                         blog::text("path", logical));
            if (count != UINT32_MAX) ++count;
        } else {
            BROVAND_WARN(TARGET, "Wave-11 W11-A (R3''-Q12): could not remove orphan partial dir; continuing",
                         blog::text("path", logical), blog::text("error", rec ? os_text(rec.value()) : os_text(ENOTDIR)));
        }
    }
    if (count > 0) {
        BROVAND_INFO(TARGET, "Wave-11 W11-A (R3''-Q12): orphan-partial sweep complete", blog::display("count", count));
    }
}

std::expected<bool, std::string> leb_mirror_check(std::string_view text, const std::vector<UbiVolume>& layout) {
    std::map<std::string, std::uint32_t> table;
    std::optional<std::string> name;
    std::optional<std::uint32_t> lebs;
    auto flush = [&] {
        if (name && lebs) table[*name] = *lebs;
        name.reset();
        lebs.reset();
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = brovand_common::text::trim(line);
        if (line.starts_with("Volume ID:")) {
            flush();
        } else if (line.starts_with("Size:")) {
            std::string_view rest = brovand_common::text::trim_start(line.substr(5));
            const std::size_t ws = rest.find_first_of(" \t");
            if (auto v = brovand_common::text::parse_int<std::uint32_t>(rest.substr(0, ws))) lebs = *v;
        } else if (line.starts_with("Name:")) {
            name = std::string(brovand_common::text::trim(line.substr(5)));
        }
    }
    flush();
    if (table.empty()) return std::unexpected(std::string("ubinfo -a produced no parseable volume entries \u2014 slot may not be attached"));
    for (const UbiVolume& v : layout) {
        auto it = table.find(std::string(v.name));
        if (it == table.end()) {
            BROVAND_WARN(TARGET, "LEB-mirror missing volume in ubinfo output", blog::text("volume", v.name));
            return false;
        }
        if (it->second != v.lebs) {
            BROVAND_WARN(TARGET, "LEB-mirror mismatch", blog::text("volume", v.name), blog::display("expected", v.lebs),
                         blog::display("actual", it->second));
            return false;
        }
    }
    return true;
}

Task<std::expected<std::string, RestoreError>> backup_nand(std::shared_ptr<AppState> state, SlotPlan slot_plan,
                                                           const PlatformProfile* profile) {
    const std::uint64_t stamp = brovand_common::clock::unix_seconds(
        brovand_common::clock::wall_now_or_system(state->clock));
    BackupJob job{state->root, state->runner, state->restore_to_stock, std::move(slot_plan), profile, stamp};
    auto done = co_await run_blocking(std::move(job));
    if (!done) co_return std::unexpected(RestoreError::internal("background task failed"));
    co_return std::move(*done);
}

}  // namespace brovand_api::routes::restore_to_stock

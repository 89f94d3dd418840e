/*
 * Gives a test its own directory to act as the file system root, with helpers that take logical
 * paths and resolve them below it. Without a given directory it makes a temporary one and removes
 * it at the end; a given one is kept. Most helpers report failures to GoogleTest rather than
 * return them.
 */
#include <brovand_common/sim/temp_root.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brovand_common::sim {
namespace {

std::filesystem::path make_temp_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real path.
    std::string tmpl = (base / "brovand-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary root under " << base;
        return {};
    }
    return std::filesystem::path(tmpl);
}

}  // namespace

namespace {

// The path is made absolute and normalised, so that a form such as "/tmp/.." becomes "/" and is
// caught by the constructor's check.
std::filesystem::path made_or_temp(const std::filesystem::path& dir) {
    if (dir.empty()) return make_temp_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::absolute(dir, ec).lexically_normal();
}

}  // namespace

TempRoot::TempRoot() : TempRoot(std::filesystem::path{}) {}

// An empty dir asks for a temporary directory, and only such a one is deleted later. A failed
// creation leaves m_dir empty and ends in the abort below, since a reported failure alone would
// let the test go on.
TempRoot::TempRoot(const std::filesystem::path& dir) : m_dir(made_or_temp(dir)), m_root(m_dir), m_keep(!dir.empty()) {
    // A fixture rooted at "/" would let a test write to the host.
    if (m_dir.empty() || m_dir == "/" || m_root.is_host()) {
        ADD_FAILURE() << "refusing \"/\" as a test root";
        std::abort();
    }
}

TempRoot::~TempRoot() {
    if (m_keep) return;
    std::error_code ec;
    // Restore permissions the test took away, or the removal fails.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a directory only on the next increment, after its mode was restored
        // here, so even a subdirectory of mode 0000 can be walked.
        std::error_code kind_ec;
        // chmod follows symbolic links and could change a file outside the root.
        if (it->is_symlink(kind_ec)) continue;
        ::chmod(it->path().c_str(), it->is_directory(kind_ec) ? 0755 : 0644);
    }
    ::chmod(m_dir.c_str(), 0755);
    std::filesystem::remove_all(m_dir, ec);
}

std::filesystem::path TempRoot::path(std::string_view logical) const { return m_root.resolve(logical); }

// Creates missing parent directories and replaces existing content.
void TempRoot::write(std::string_view logical, std::string_view content) const {
    const auto p = path(logical);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << logical << " under the test root";
}

void TempRoot::attribute(std::string_view logical, std::string_view value) const {
    write(logical, std::string(value) + "\n");
}

void TempRoot::mkdir(std::string_view logical) const {
    std::error_code ec;
    std::filesystem::create_directories(path(logical), ec);
    if (ec) ADD_FAILURE() << "cannot create " << logical << ": " << ec.message();
}

void TempRoot::executable(std::string_view logical, std::string_view script) const {
    write(logical, script);
    if (::chmod(path(logical).c_str(), 0755) != 0) ADD_FAILURE() << "cannot chmod " << logical;
}

// Mode 0555 allows listing but no new entries, though only for a process bound by permissions;
// permissions_enforced() tells whether this one is.
void TempRoot::make_read_only_dir(std::string_view logical) const {
    mkdir(logical);
    if (::chmod(path(logical).c_str(), 0555) != 0) ADD_FAILURE() << "cannot chmod " << logical;
}

// The path must exist already, or chmod fails and is reported.
void TempRoot::make_unreadable(std::string_view logical) const {
    if (::chmod(path(logical).c_str(), 0000) != 0) ADD_FAILURE() << "cannot chmod " << logical;
}

bool TempRoot::permissions_enforced() const {
    // Probe with a fresh file: if access() grants what the mode denies, the
    // process bypasses permission checks (root, CAP_DAC_OVERRIDE).
    const auto probe = m_dir / ".permission-probe";
    { std::ofstream(probe).put('x'); }
    ::chmod(probe.c_str(), 0000);
    const bool enforced = ::access(probe.c_str(), R_OK) != 0;
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return enforced;
}

// A file that is missing or cannot be opened reads as an empty string; exists() tells a missing
// one from an empty one.
std::string TempRoot::read(std::string_view logical) const {
    std::ifstream in(path(logical), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An error while looking, such as a parent that may not be searched, counts as not existing.
bool TempRoot::exists(std::string_view logical) const {
    std::error_code ec;
    return std::filesystem::exists(path(logical), ec);
}

}  // namespace brovand_common::sim

#include "internal.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/sha256.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace brovand_api::routes::restore_to_stock {

namespace {

namespace fs = brovand_common::fs;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::size_t CHUNK = 65'536;

// A path inside the root as the logical path it stands for; one outside it
// (a link out of the root) as it is.
std::string to_logical(const fs::Root& root, const std::filesystem::path& real) {
    if (root.is_host()) return real.string();
    const std::filesystem::path rel = real.lexically_relative(root.base());
    if (rel.empty() || *rel.begin() == "..") return real.string();
    return rel == "." ? std::string("/") : "/" + rel.string();
}

}  // namespace

std::expected<std::string, RestoreError> sha256_real_file(const std::string& real, std::string_view shown,
                                                          std::span<char> buffer) {
    fs::Fd fd(fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return std::unexpected(RestoreError::io(std::string(shown), brovand_common::os_error_text(errno)));
    brovand_common::Sha256 hasher;
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(RestoreError::io(std::string(shown), brovand_common::os_error_text(errno)));
        if (n == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    const brovand_common::Sha256Digest digest = hasher.finalize();
    return digest_hex(digest);
}

std::expected<std::string, RestoreError> sha256_file_hex_blocking(const fs::Root& root, std::string_view path) {
    std::vector<char> buffer(CHUNK);
    return sha256_real_file(root.resolve(path).string(), path, buffer);
}

Task<std::expected<std::string, RestoreError>> sha256_file_hex(fs::Root root, std::string path) {
    auto job = [root, path] { return sha256_file_hex_blocking(root, path); };
    auto done = co_await run_blocking(std::move(job));
    if (!done) co_return std::unexpected(RestoreError::io(path, "background task failed"));
    co_return std::move(*done);
}

std::expected<StagedFingerprint, std::string> fingerprint_staged_file_blocking(const fs::Root& root,
                                                                               std::string_view path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root.resolve(path), ec);
    if (ec) return std::unexpected(fmt::format("canonicalize {}: {}", path, brovand_common::os_error_text(ec.value())));
    const std::string logical = to_logical(root, canonical);
    std::vector<char> buffer(CHUNK);
    auto digest = sha256_real_file(canonical.string(), logical, buffer);
    if (!digest) return std::unexpected(digest.error().display());
    return StagedFingerprint{logical, std::move(*digest)};
}

Task<std::expected<StagedFingerprint, std::string>> fingerprint_staged_file(fs::Root root, std::string path) {
    auto job = [root, path] { return fingerprint_staged_file_blocking(root, path); };
    auto done = co_await run_blocking(std::move(job));
    if (!done) co_return std::unexpected(std::string("background task failed"));
    co_return std::move(*done);
}

bool is_within_staging(const fs::Root& root, std::string_view path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root.resolve(path), ec);
    if (ec) return false;
    std::filesystem::path staging = std::filesystem::canonical(root.resolve(STAGING_ROOT), ec);
    if (ec) staging = root.resolve(STAGING_ROOT);
    auto it = canonical.begin();
    for (const auto& part : staging) {
        if (it == canonical.end() || *it != part) return false;
        ++it;
    }
    std::vector<std::string> rest;
    for (; it != canonical.end(); ++it) rest.push_back(it->string());
    if (rest.size() < 2) return false;
    return !(rest[0].empty() || rest[0] == "." || rest[0] == "..");
}

}  // namespace brovand_api::routes::restore_to_stock

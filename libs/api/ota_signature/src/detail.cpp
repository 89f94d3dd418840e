/*
 * Small helpers over byte strings, decoded JSON trees and the file system. The three that touch
 * files take a Root and pass the path through it, and the two that can fail hand back the
 * operating system's error text for the caller to put its own context in front of.
 */
#include "detail.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/text.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace brovand_api::ota_signature::detail {

std::string lower_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where plain char is signed, a byte such as 0xAF would be negative and its shifted value
        // would index outside DIGITS. As unsigned it gives 10 and 15, so "af".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(DIGITS[b >> 4U]);
        out.push_back(DIGITS[b & 0x0FU]);
    }
    return out;
}

const brovand_common::decode::Node* last_member(const brovand_common::decode::Node& object, std::string_view key) {
    if (object.kind != brovand_common::decode::Kind::Table) return nullptr;
    const brovand_common::decode::Node* found = nullptr;
    for (const brovand_common::decode::Entry& e : object.entries) {
        // There is no early exit, so a later duplicate replaces an earlier match. The pointer
        // leads into the caller's tree and is valid only while that tree lives unchanged.
        if (e.key == key) found = &e.value;
    }
    return found;
}

std::expected<std::string, std::string> read_whole(const brovand_common::fs::Root& root, std::string_view path) {
    const std::string real = root.resolve(path).string();
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return std::unexpected(brovand_common::os_error_text(errno));
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal can interrupt the read before any byte arrives; nothing is lost, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(brovand_common::os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool is_regular_file(const brovand_common::fs::Root& root, std::string_view path) {
    auto meta = brovand_common::fs::metadata(root, path);
    return meta && meta->type == brovand_common::fs::FileType::File;
}

std::expected<std::optional<std::string>, std::string> find_payload_dir(const brovand_common::fs::Root& root,
                                                                        std::string_view bundle_path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve(bundle_path), ec);
    if (ec) return std::unexpected(brovand_common::os_error_text(ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("sysupgrade-") || !brovand_common::text::is_valid_utf8(name)) continue;
        // A separate error code keeps a failed type lookup, such as a dangling link, from being
        // taken for a listing error: that entry is passed over and the search goes on.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        return std::optional<std::string>(name);
    }
    return std::optional<std::string>{};
}

}  // namespace brovand_api::ota_signature::detail

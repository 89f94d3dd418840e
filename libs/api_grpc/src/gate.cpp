/*
 * Decides from a call's metadata and from files under a root directory whether the call may go on.
 * A marker file says whether the check is enforced, and the expected token comes from the run file
 * or, failing that, the data file. The "authorization" value must then be the scheme followed by
 * that token. nullopt lets the call pass, a status refuses it. The files are consulted on every
 * call, with no state kept here.
 */
#include <brovand_api_grpc/gate.hpp>

#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>

#include <sys/stat.h>

namespace brovand_api_grpc {

namespace {

constexpr int UNAUTHENTICATED = 16;
constexpr std::string_view SCHEME = "Bearer ";

// The first "authorization" entry, when all its bytes are tab or visible
// ASCII and space.
std::optional<std::string_view> presented(const Metadata& metadata) {
    for (const auto& [key, value] : metadata) {
        if (key != "authorization") continue;
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
        }
        return std::string_view(value);
    }
    return std::nullopt;
}

// Visits every position up to the longer length, so that the time taken
// depends on the lengths only.
bool same_token(std::string_view candidate, std::string_view token) {
    const std::size_t longest = candidate.size() > token.size() ? candidate.size() : token.size();
    // Unequal lengths count as a difference from the start. The loop reads missing bytes as 0, so
    // a token and the same token with a trailing zero byte would otherwise be equal.
    unsigned difference = candidate.size() == token.size() ? 0U : 1U;
    for (std::size_t i = 0; i < longest; ++i) {
        const auto a = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0U;
        const auto b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0U;
        difference |= a ^ b;
    }
    return difference == 0;
}

}  // namespace

bool is_release_image(const brovand_common::fs::Root& root) {
    struct stat info {};
    return ::stat(root.resolve(RELEASE_MARKER).c_str(), &info) == 0;
}

std::optional<GrpcStatus> bearer_auth_interceptor(const brovand_common::fs::Root& root, const Metadata& metadata) {
    const std::optional<std::string_view> value = presented(metadata);
    const bool release = is_release_image(root);
    std::optional<std::string> token = brovand_common::fs::read_trimmed_nonempty(root, RUN_TOKEN_FILE);
    if (!token) token = brovand_common::fs::read_trimmed_nonempty(root, DATA_TOKEN_FILE);

    if (!release) return std::nullopt;
    if (!token) return GrpcStatus{UNAUTHENTICATED, std::string(TOKEN_NOT_PROVISIONED)};
    // The scheme is matched exactly, with its case and its space: "bearer x" is refused like a
    // missing value.
    if (!value || !value->starts_with(SCHEME)) return GrpcStatus{UNAUTHENTICATED, std::string(TOKEN_REQUIRED)};
    const std::string_view candidate = brovand_common::text::trim(value->substr(SCHEME.size()));
    if (!same_token(candidate, *token)) return GrpcStatus{UNAUTHENTICATED, std::string(TOKEN_REQUIRED)};
    return std::nullopt;
}

}  // namespace brovand_api_grpc

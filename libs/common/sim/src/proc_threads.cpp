/*
 * Reads thread counts, names and states from /proc beneath a given root, so a prepared tree can
 * stand in for the host's.
 */
#include <brovand_common/sim/proc_threads.hpp>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace brovand_common::sim {

namespace {

// A comm file's one line, without its line feed; empty when unreadable.
std::string comm_of(const fs::Root& root, const std::string& path) {
    auto text = fs::read_to_string(root, path);
    if (!text) return {};
    std::string name = std::move(*text);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

// pid 0 means the calling process. New threads inherit the creator's name, so those still named
// like the process count in total but are left out of named.
ProcessThreads process_threads(const fs::Root& root, int pid) {
    const std::string proc = pid == 0 ? std::string("/proc/self") : fmt::format("/proc/{}", pid);
    const std::string own = comm_of(root, proc + "/comm");
    ProcessThreads out;
    // Errors end the walk instead of throwing, so a missing process gives a total of 0.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root.resolve(proc + "/task"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++out.total;
        std::string name = comm_of(root, fmt::format("{}/task/{}/comm", proc, it->path().filename().string()));
        if (name != own) out.named.push_back(std::move(name));
    }
    // Directory order is not fixed; sorting makes results comparable.
    std::ranges::sort(out.named);
    return out;
}

std::optional<char> thread_state(const fs::Root& root, int tid) {
    auto line = fs::read_to_string(root, fmt::format("/proc/self/task/{}/stat", tid));
    if (!line) return std::nullopt;
    // "tid (name) S ...": the name may hold spaces and parentheses, so the
    // state follows the last ')'.
    const std::size_t close = line->rfind(')');
    // In "7 (a) b) R 1" the last ')' is followed by a space and then R, the state.
    if (close == std::string::npos || close + 2 >= line->size() || (*line)[close + 1] != ' ') return std::nullopt;
    return (*line)[close + 2];
}

}  // namespace brovand_common::sim

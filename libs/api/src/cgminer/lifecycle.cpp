#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>

#include <brovand_api/routes/actions/remote.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::cgminer {

nlohmann::json restart_reply(const AppState& state) {
    auto outcome = rest::apply_remote_restart(state);
    if (outcome) return status_reply(state, 22, std::move(*outcome));
    return status_reply(state, 28, std::move(outcome.error()));
}

nlohmann::json quit_reply(const AppState& state) {
    return status_reply(
        state, 45,
        "quit is refused on BROVA_OS: terminating the daemon with no respawn would leave the board with no fan manager "
        "(AM2 reverts to full-speed fans). Use `restart` for remote lifecycle, or SSH `kill -15 $(pidof brovand)` to "
        "stop.");
}

}  // namespace brovand_api::cgminer

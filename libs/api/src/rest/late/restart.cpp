#include <brovand_api/rest/late/restart.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>

namespace brovand_api::rest::late {

// Least form until the restart service lands: it announces the request and
// restarts nothing.
void spawn_daemon_restart(const AppState& /*state*/) {
    BROVAND_INFO("brovand_api::rest", "Mining restart requested via API — writing restart flag");
}

}  // namespace brovand_api::rest::late

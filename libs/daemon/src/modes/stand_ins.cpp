// Mode entries whose modes are not built yet. Each reports itself unavailable
// at once and touches no hardware, so dispatch goes on to the mode's
// management-only (or error) outcome.
#include <brovand/modes.hpp>

#include <string>
#include <utility>

namespace {

brovand_common::Error not_built(std::string_view mode) {
    return brovand_common::Error(std::string(mode) + " mode is not built yet");
}

}  // namespace

namespace brovand::s19j_hybrid_mining {

brovand_common::runtime::Task<brovand_common::Status> run(HybridLaunch launch) {
    (void)launch;
    co_return std::unexpected(not_built("S19j hybrid"));
}

}  // namespace brovand::s19j_hybrid_mining



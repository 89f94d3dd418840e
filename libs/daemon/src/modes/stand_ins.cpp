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

namespace brovand::serial_mining {

brovand_common::runtime::Task<brovand_common::Status> run(brovand::config::BrovandConfig config,
                                                          brovand_common::sync::CancellationToken shutdown) {
    (void)config;
    (void)shutdown;
    co_return std::unexpected(not_built("serial"));
}

}  // namespace brovand::serial_mining


#include <brovand/modes/default/tasks/bad_chip_supervisor.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bad_chip = brovand_autotuner::bad_chip;
using brovand_autotuner::config::BadChipAction;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {
constexpr std::string_view TARGET = "brovand::daemon";
}  // namespace

bad_chip::BadChipSettings bad_chip_settings(const config::BadChipConfig& c) { return c; }

Task<void> bad_chip_supervisor_task(brovand_common::sync::CancellationToken shutdown,
                                    bad_chip::BadChipSupervisor supervisor, ChipStatsReceiver windows,
                                    ChipStatsSender forward) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), windows.recv());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "W24-BC-1: bad-chip supervisor observer stopping");
            co_return;
        }
        auto& window = std::get<1>(woke);
        if (!window) co_return;
        for (const BadChipAction& action : supervisor.observe(*window)) {
            if (std::holds_alternative<BadChipAction::NoOp>(action)) continue;
            BROVAND_WARN(TARGET, "W24-BC-1: bad-chip supervisor action (NOT actuated — telemetry-first)",
                         blog::field("chain_id", window->chain_id),
                         blog::text("action", brovand_autotuner::config::debug(action)));
        }
        // A stalled autotuner holds the dispatcher's queue back here, as it
        // would without the supervisor; the stop still ends the wait.
        auto sent = co_await select(shutdown.cancelled(), forward.send(std::move(*window)));
        if (sent.index() == 0) {
            BROVAND_INFO(TARGET, "W24-BC-1: bad-chip supervisor observer stopping");
            co_return;
        }
        if (!std::get<1>(sent)) co_return;
    }
}

}  // namespace brovand::daemon

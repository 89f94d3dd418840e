#include <brovand/modes/default/board_power_down.hpp>

#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <atomic>

namespace brovand::daemon {

namespace {

using ShownState = brovand_common::sync::watch::Sender<brovand_api::MinerState>;

constexpr std::string_view TARGET = "brovand::daemon";

class ContextPowerDown final : public brovand_api::BoardPowerDown {
public:
    ContextPowerDown(std::weak_ptr<DaemonContext> context, std::optional<ShownState> shown)
        : m_context(std::move(context)), m_shown(std::move(shown)) {}

    brovand_common::runtime::Task<void> power_down() override {
        std::shared_ptr<DaemonContext> context = m_context.lock();
        if (!context) co_return;
        // A second reboot request: the boards go down once, and nothing can
        // switch them on again since the mining stopped with the first.
        if (m_started.exchange(true)) {
            co_await m_finished.cancelled();
            BROVAND_INFO(TARGET, "Hash boards already powered down for an earlier reboot request");
            co_return;
        }
        BROVAND_INFO(TARGET, "Powering hash boards down before the reboot");
        // The sequence also stops the mining run, which the API then shows.
        brovand_common::Status done = co_await graceful_shutdown(std::move(context), m_shown);
        m_finished.cancel();
        if (!done) {
            BROVAND_WARN(TARGET, "Power-down before the reboot reported a failure",
                         brovand_common::log::display("error", done.error().display_chain()));
        }
    }

private:
    std::weak_ptr<DaemonContext> m_context;
    std::optional<ShownState> m_shown;
    std::atomic<bool> m_started{false};
    // Cancelled once the first request's power-down has ended.
    brovand_common::sync::CancellationToken m_finished;
};

}  // namespace

std::shared_ptr<brovand_api::BoardPowerDown> board_power_down_for(const std::shared_ptr<DaemonContext>& context,
                                                                   std::optional<ShownState> shown) {
    return std::make_shared<ContextPowerDown>(context, std::move(shown));
}

}  // namespace brovand::daemon

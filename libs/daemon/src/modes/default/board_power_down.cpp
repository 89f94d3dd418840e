#include <brovand/modes/default/board_power_down.hpp>

#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand_common/log.hpp>

namespace brovand::daemon {

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

class ContextPowerDown final : public brovand_api::BoardPowerDown {
public:
    explicit ContextPowerDown(std::weak_ptr<DaemonContext> context) : m_context(std::move(context)) {}

    brovand_common::runtime::Task<void> power_down() override {
        std::shared_ptr<DaemonContext> context = m_context.lock();
        if (!context) co_return;
        BROVAND_INFO(TARGET, "Powering hash boards down before the reboot");
        brovand_common::Status done = co_await graceful_shutdown(std::move(context));
        if (!done) {
            BROVAND_WARN(TARGET, "Power-down before the reboot reported a failure",
                         brovand_common::log::display("error", done.error().display_chain()));
        }
    }

private:
    std::weak_ptr<DaemonContext> m_context;
};

}  // namespace

std::shared_ptr<brovand_api::BoardPowerDown> board_power_down_for(const std::shared_ptr<DaemonContext>& context) {
    return std::make_shared<ContextPowerDown>(context);
}

}  // namespace brovand::daemon

#include <brovand/supervision/background_tasks.hpp>

#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <utility>

namespace brovand::main {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::main";

}  // namespace

Task<void> fan_hold_task(std::string mode_label, bool is_am2, std::uint8_t fan_idle_pwm, std::uint8_t fan_max_pwm,
                         brovand_common::sync::CancellationToken shutdown,
                         std::shared_ptr<brovand_common::clock::Clock> clock, brovand_common::fs::Root root,
                         std::function<void(const brovand_api::FanState&)> parked, bool rails_confirmed_off) {
    if (!is_am2) {
        co_await shutdown.cancelled();
        co_return;
    }
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*clock, FAN_HOLD_PERIOD);
    for (;;) {
        auto next = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (next.index() == 0) co_return;
        BROVAND_DEBUG(TARGET,
                      "AM2 management-only fan-hold refresh: re-asserting idle PWM (prevents board fan-controller "
                      "revert to full speed)",
                      blog::text("mode", mode_label), blog::field("fan_idle_pwm", fan_idle_pwm),
                      blog::field("fan_max_pwm", fan_max_pwm));
        s19j_hybrid_mining::park_fans_after_stop(
            root, fan_idle_pwm, fan_max_pwm, rails_confirmed_off,
            rails_confirmed_off ? "management-only periodic fan-hold refresh (am2, hardware off)"
                                : "management-only periodic fan-hold refresh (am2, a rail not confirmed off)");
        if (parked) parked(s19j_hybrid_mining::read_am2_fan_state(root));
    }
}

Task<void> grpc_server_task(brovand_api_grpc::ServeArgs args) {
    Task<brovand_common::Status> server = brovand_api_grpc::serve(std::move(args));
    brovand_common::Status served = co_await std::move(server);
    if (!served) {
        BROVAND_ERROR(TARGET, "brovand-api-grpc server exited with error",
                      blog::display("error", served.error().display_chain()));
    }
}

}  // namespace brovand::main

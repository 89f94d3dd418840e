#include <brovand/modes/default/runtime_seed.hpp>

#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/log.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace mpsc = brovand_common::sync::mpsc;
namespace watch = brovand_common::sync::watch;
namespace broadcast = brovand_common::sync::broadcast;

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::uint8_t BOOT_FAN_FLOOR = 10;

}  // namespace

BootFanSpeed boot_fan_speed(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm) {
    const std::uint8_t max = std::min<std::uint8_t>(fan_max_pwm, 100);
    const std::uint8_t boot = std::max(std::min(fan_min_pwm, max), BOOT_FAN_FLOOR);
    return BootFanSpeed{boot, max};
}

std::vector<brovand_api::ChainState> chain_states_of(const std::vector<FpgaChainSlot>& chains) {
    std::vector<brovand_api::ChainState> out;
    out.reserve(chains.size());
    for (const FpgaChainSlot& slot : chains) {
        brovand_api::ChainState chain;
        chain.id = slot.chain_id;
        chain.status = slot.alive ? std::string(brovand_api::CHAIN_ACTIVE) : (slot.failure.empty() ? "Idle" : "Failed");
        if (!slot.alive && !slot.failure.empty()) chain.reason = slot.failure;
        chain.frequency_mhz = slot.frequency_mhz;
        chain.chips = slot.chip_count;
        chain.voltage_mv = slot.voltage_mv;
        out.push_back(std::move(chain));
    }
    return out;
}

brovand_api::MinerState mining_seed_state(const DaemonContext& context, std::string version) {
    brovand_api::MinerState state = boot_miner_state(context.config, std::move(version), "Connecting");
    state.chains = chain_states_of(context.chains);
    // The fans already run at the duty bring-up left them at; the API must
    // not show them stopped until the first health tick reads them.
    state.fans = read_fan_state(context.fan_controller.get());
    return state;
}

AlertSender start_run_alerts(brovand_common::runtime::TaskScope& scope, const DaemonContext& context) {
    // A disabled webhook still gets its sender: it reloads the section from
    // the configuration file.
    WebhookSenderSeams webhook_seams = context.seams.webhook;
    webhook_seams.root = context.seams.hw.root;
    webhook_seams.clock = context.seams.clock;
    return start_alert_webhook(scope, context.config, context.shutdown, context.config_source,
                               std::move(webhook_seams));
}

brovand_common::runtime::Task<void> post_init_wiring(std::shared_ptr<DaemonContext> context,
                                                     std::shared_ptr<RunState> run) {
    const brovand::config::BrovandConfig& config = context->config;
    brovand_common::runtime::TaskScope& scope = context->tasks(co_await boost::asio::this_coro::executor);

    // The mining pattern; a full or closed LED queue is not worth a wait.
    if (context->led_sender) {
        (void)context->led_sender->try_send(brovand_hal::led::SetPattern{brovand_hal::led::LedPattern::Mining});
    }

    const bool any_alive = context->chains_alive() > 0;
    if (any_alive && context->fan_controller) {
        const BootFanSpeed fan = boot_fan_speed(config.thermal.fan_min_pwm, config.thermal.fan_max_pwm);
        context->fan_controller->set_pwm(fan.boot);
        BROVAND_INFO(TARGET, "Fan mining boot: PWM {} — thermal PID will adjust up to max {}", fan.boot, fan.max);
    }

    auto [job_tx, job_rx] = mpsc::channel<brovand_stratum::work::StratumJob>(JOB_QUEUE_CAPACITY);
    auto [share_tx, share_rx] = mpsc::channel<brovand_stratum::ShareSubmission>(SHARE_QUEUE_CAPACITY);
    auto [status_tx, status_rx] = mpsc::channel<brovand_stratum::StratumEvent>(STATUS_QUEUE_CAPACITY);
    run->job_tx.emplace(std::move(job_tx));
    run->job_rx.emplace(std::move(job_rx));
    run->share_tx.emplace(std::move(share_tx));
    run->share_rx.emplace(std::move(share_rx));
    run->status_tx.emplace(std::move(status_tx));
    run->status_rx.emplace(std::move(status_rx));

    run->alert_tx.emplace(start_run_alerts(scope, *context));

    BROVAND_INFO(TARGET, "Starting API servers — your dashboard and monitoring endpoints are coming online");

    auto [runtime_tx, runtime_rx] =
        watch::channel(mining_seed_state(*context, read_firmware_version(context->seams.hw.root)));
    run->runtime_tx.emplace(std::move(runtime_tx));
    run->runtime_rx.emplace(std::move(runtime_rx));
    run->operating_mode =
        std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::parse_operating_mode(config.mode.active));

    run->ws_stats_tx.emplace(broadcast::channel<std::string>(brovand_api::WS_STATS_CAPACITY).first);
    run->mining_sync_tx.emplace(broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first);
    run->diagnostic_progress_tx.emplace(
        broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY).first);
    run->ws_secondary_tx.emplace(broadcast::channel<std::string>(brovand_api::WS_SECONDARY_CAPACITY).first);

    run->recent_shares = std::make_shared<brovand_api::share_history::RecentShareHistory>();
    auto [efficiency_tx, efficiency_rx] = watch::channel(std::optional<brovand_api::ShareEfficiency>{});
    run->share_efficiency_tx.emplace(std::move(efficiency_tx));
    run->share_efficiency_rx.emplace(std::move(efficiency_rx));

    auto [power_tx, power_rx] = watch::channel(PowerReading{});
    run->power_tx.emplace(std::move(power_tx));
    run->power_rx.emplace(std::move(power_rx));

    auto [meter_tx, meter_rx] = watch::channel(std::optional<work_dispatcher::WallMeterReading>{});
    run->wall_meter_tx.emplace(std::move(meter_tx));
    run->wall_meter_rx.emplace(std::move(meter_rx));
}

}  // namespace brovand::daemon

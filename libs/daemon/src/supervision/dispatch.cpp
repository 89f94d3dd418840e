#include <brovand/supervision/dispatch.hpp>

#include <brovand/board/board_targets.hpp>
#include <brovand/config/validate.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand/modes/default/run.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/supervision/management_only.hpp>
#include <brovand/modes/entries.hpp>
#include <brovand/modes/power_cut.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/runtime/api.hpp>
#include <brovand/entry/am2_recipe_guard.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brovand::main {
namespace {

namespace blog = brovand_common::log;
using brovand::runtime::api::ApiMode;
using brovand_api::serde_types::RuntimeHealthMode;
using brovand_api::serde_types::RuntimeHealthSnapshot;
using brovand_common::Error;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sync::CancellationToken;

constexpr std::string_view TARGET = "brovand::main";
constexpr std::string_view DAEMON_TARGET = "brovand::daemon";
constexpr std::string_view RAILS_NOT_CONFIRMED_OFF =
    " — not every hash-board rail could be confirmed off (the voltage controllers' own watchdogs are the remaining "
    "cut): switch the unit off at its supply before handling the boards";

RuntimeHealthMode health_mode(ApiMode mode) {
    switch (mode) {
        case ApiMode::Proxy: return RuntimeHealthMode::Proxy;
        case ApiMode::Hybrid: return RuntimeHealthMode::Hybrid;
        case ApiMode::Native: break;
    }
    return RuntimeHealthMode::Native;
}

// Everything one dispatch needs besides the input: the scope that keeps the
// API servers for the rest of the process, and the branch's runtime-health
// channel (its sender stays here, the API reads the other end).
struct Branch {
    DispatchInput in;
    MainSeams seams;
    bool mining_enabled = false;
    bool pool_configured = false;
    bool gate_open = false;  // mining enabled and a pool configured
    bool is_am2 = false;
    std::uint8_t fan_idle_pwm = 0;
    std::uint8_t fan_max_pwm = 0;
    std::optional<brovand_common::sync::watch::Sender<RuntimeHealthSnapshot>> health_tx;
    // The running mode's boot records, served by main's API; none for a
    // mode parked before it brought anything up.
    brovand::daemon::BootRecords boot;
    // The runtime state the API serves for this branch, where main can
    // reach it: a failed run's reason goes there.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> live_tx;
    // Set once the branch parked in management-only after a failed run: its
    // stop line waits for the watchdog's disarm and the alert task's end.
    std::optional<std::string> management_only_mode;
    // What the run's stop proved about its rails: the park after a failure
    // lowers the fans only when every cut was confirmed.
    std::shared_ptr<brovand::modes::PowerCutRecord> power_cut = std::make_shared<brovand::modes::PowerCutRecord>();
};

using brovand_api::boot_phase_tracker::BootPhase;
using brovand_api_types::GenericBootState;

// A mode's run is booting from here on.
void begin_boot(Branch* b) {
    b->boot = brovand::daemon::new_boot_records();
    brovand::daemon::enter_boot_phase(b->boot, GenericBootState::Booting, b->seams.clock.get());
    brovand::daemon::record_boot_milestone(b->boot, BootPhase::ServicesStart, b->seams.clock.get());
}

// The share results a mode's pool side records, which the API serves.
brovand_api::share_history::ShareFeeds share_feeds() {
    return {.history = std::make_shared<brovand_api::share_history::RecentShareHistory>(),
            .mining_sync = brovand_common::sync::broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first};
}

Task<Status> start_api(TaskScope* scope, Branch* branch, ApiMode mode,
                       std::optional<brovand::runtime::api::LiveState> live_state = std::nullopt) {
    auto [tx, rx] = brovand_common::sync::watch::channel(RuntimeHealthSnapshot::for_mode(health_mode(mode)));
    branch->health_tx.emplace(std::move(tx));
    Task<brovand_common::Result<brovand_api::ApiServerHandles>> starting = brovand::runtime::api::start_api(
        *scope, branch->seams.root, branch->in.config, mode, std::move(rx), std::move(live_state), branch->in.shutdown,
        branch->seams.clock, branch->in.profiles, branch->boot, branch->in.grpc_slots);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Status{};
}

// The mining run's alert queue and the webhook sender that empties it, as
// the default run has them; the sender stays until main's shutdown.
brovand::daemon::AlertSender start_alerts(TaskScope* scope, const Branch* branch) {
    brovand::daemon::WebhookSenderSeams seams = branch->seams.webhook;
    seams.root = branch->seams.root;
    seams.clock = branch->seams.clock;
    return brovand::daemon::start_alert_webhook(*scope, branch->in.config, branch->in.shutdown, branch->in.config_path,
                                                std::move(seams));
}

// What the mode left of the hardware comes from its power cut, unless it is
// one that never touched any (the tap, the relay, the stock FPGA mode's
// refusal), whose hardware stays the other firmware's miner's.
HardwareLeft hardware_left(const Branch* branch, std::optional<HardwareLeft> left_by_mode = std::nullopt) {
    return left_by_mode.value_or(branch->power_cut->confirmed() ? HardwareLeft::Off : HardwareLeft::NotConfirmedOff);
}

// The stop's reason, with the warning when a rail may still be live.
std::string stop_reason(const Error& error, HardwareLeft left) {
    std::string reason = error.display_chain();
    if (left == HardwareLeft::NotConfirmedOff) reason += RAILS_NOT_CONFIRMED_OFF;
    return reason;
}

// A mode's run that ended in an error (a trip, a dead controller, a failed
// bring-up) leaves the unit not mining: whoever watches the webhook hears
// why. A full or closed queue loses the notice, not the stop.
void notify_mining_stopped(const brovand::daemon::AlertSender& alerts, const Error& error, HardwareLeft left) {
    (void)alerts.try_send(brovand::daemon::alert::MiningStopped{stop_reason(error, left)});
}

// A mode the configuration keeps from mining shows why.
void show_gated(const Branch* branch) {
    if (!branch->live_tx) return;
    const bool enabled = branch->mining_enabled;
    const std::string& source = branch->in.config_path;
    branch->live_tx->send_modify(
        [enabled, &source](brovand_api::MinerState& s) { brovand::main::show_config_gate(s, enabled, source); });
}

// A failed or gated tap or relay mode leaves the fans alone: the other
// firmware's miner owns the hardware in those modes.

Task<void> idle(Branch* branch, std::string_view label, bool is_am2) {
    Task<void> state =
        run_management_only_idle(std::string(label), branch->mining_enabled, branch->pool_configured, is_am2,
                                 branch->fan_idle_pwm, branch->fan_max_pwm, branch->in.shutdown, branch->seams);
    co_await std::move(state);
}

// A run that ended in an error has already cut its rails (or never had any
// to cut): the API shows why, its chains switched off with no hashrate, no
// reading and no modelled power, and its pool session over (the run's last
// status may have called it alive). A rail confirmed off shows no voltage;
// another miner's keeps the figure it had. When the teardown could not
// confirm every rail off, no chain is shown switched off (any of them may
// still be live): each reads "Power-off unconfirmed", and the reason says
// so.
void show_stopped(const Branch* branch, const Error& error, HardwareLeft left) {
    if (!branch->live_tx) return;
    branch->live_tx->send_modify([reason = stop_reason(error, left), left](brovand_api::MinerState& s) {
        s.mining_stopped_reason = reason;
        s.mining_flag = 0;
        brovand_api::clear_hashrates(s);
        brovand_api::show_pool_session_ended(s);
        for (brovand_api::ChainState& c : s.chains) {
            if (left == HardwareLeft::Off) {
                brovand_api::show_board_powered_off(c, brovand_api::CHAIN_DISABLED);
            } else if (left == HardwareLeft::NotConfirmedOff) {
                // Its voltage stays: the rail may still carry it.
                brovand_api::show_chain_off(c, brovand_api::CHAIN_POWER_OFF_UNCONFIRMED);
            } else {
                brovand_api::show_chain_off(c, brovand_api::CHAIN_DISABLED);
            }
        }
    });
}

// A runtime state for main's own API after a run failed: the placeholder
// with the reason, kept reachable through the branch.
brovand::runtime::api::LiveState stopped_state(Branch* branch) {
    auto [tx, rx] =
        brovand_common::sync::watch::channel(brovand::runtime::api::placeholder_miner_state(branch->seams.root,
                                                                                            branch->in.config));
    branch->live_tx = tx;
    return brovand::runtime::api::LiveState{std::move(rx), std::move(tx)};
}

Task<void> after_failure(Branch* branch, std::string_view label, Error error, bool is_am2,
                         std::optional<HardwareLeft> left_by_mode = std::nullopt) {
    const HardwareLeft left = hardware_left(branch, left_by_mode);
    show_stopped(branch, error, left);
    // The park moves the fans after the run's last figures: the API shows
    // what they read once parked.
    auto parked = [branch](const brovand_api::FanState& fans) {
        if (branch->live_tx) branch->live_tx->send_modify([&fans](brovand_api::MinerState& s) { s.fans = fans; });
    };
    Task<void> state =
        run_management_only_after_failure(std::string(label), std::move(error), is_am2, branch->fan_idle_pwm,
                                          branch->fan_max_pwm, branch->in.shutdown, branch->seams, std::move(parked),
                                          left);
    co_await std::move(state);
    branch->management_only_mode = std::string(label);
}

Task<Status> board_target_gate(TaskScope* scope, Branch* b, std::string_view display_name) {
    BROVAND_WARN(TARGET,
                 "mining startup blocked by board-target gate: platform is an Experimental feature / In development "
                 "and remains management-only until promotion gates complete",
                 blog::text("board_target", brovand_common::text::trim(b->in.board_target)),
                 blog::text("platform", b->in.flags.platform), blog::text("model", display_name));
    Status api = co_await start_api(scope, b, ApiMode::Native);
    if (!api) co_return api;
    co_await idle(b, mode_label::BOARD_TARGET_GATE, b->is_am2);
    co_return Status{};
}

Task<Status> am3_bb(TaskScope* scope, Branch* b) {
    BROVAND_INFO(TARGET, "Entering AM335x BB mining mode (--am3-bb-mining)",
                 blog::field("am3_bb_cli", b->in.flags.am3_bb_cli),
                 blog::field("am3_bb_auto", b->in.flags.am3_bb_auto));
    // The mode publishes its runtime state here, as the hybrid mode does.
    auto [status_tx, status_rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    // A named value: GCC 12 destroys a temporary of a co_await expression
    // twice, and this one holds a sender of the mode's state.
    const brovand_api::share_history::ShareFeeds shares = share_feeds();
    std::optional<brovand::runtime::api::LiveState> live =
        brovand::runtime::api::LiveState{std::move(status_rx), status_tx, shares};
    b->live_tx = status_tx;
    // The stub loop (a bench run without pool or work) may start the mode
    // whatever the configuration says.
    const bool stub_loop = brovand_common::env::var_bytes("BROVA_AM3_BB_STUB_LOOP").has_value();
    if (b->gate_open || stub_loop) begin_boot(b);
    Task<Status> starting_api = start_api(scope, b, ApiMode::Native, std::move(live));
    Status api = co_await std::move(starting_api);
    if (!api) co_return api;
    if (!b->gate_open && !stub_loop) {
        brovand::am3_bb_mining::events::mining_gate_closed(b->mining_enabled, b->pool_configured);
        show_gated(b);
        co_await idle(b, mode_label::AM3_BB, b->is_am2);
        co_return Status{};
    }
    brovand::am3_bb_mining::events::entering_mode();
    // The mode's runtime tasks that outlive its entry (the watchdog kicker)
    // end with this branch.
    TaskScope mode_scope(co_await boost::asio::this_coro::executor);
    brovand::am3_bb_mining::Am3BbLaunch launch;
    launch.config = b->in.config;
    launch.cancel = b->in.shutdown.child_token();
    launch.executor = mode_scope.executor();
    launch.scope = &mode_scope;
    launch.hw = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    launch.clock = b->seams.clock;
    launch.status = std::move(status_tx);
    launch.boot = b->boot;
    launch.shares = shares;
    launch.power_cut = b->power_cut;
    const brovand::daemon::AlertSender alerts = start_alerts(scope, b);
    launch.alerts = alerts;
    auto job = [launch = std::move(launch)]() mutable { return brovand::am3_bb_mining::run(std::move(launch)); };
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
    Status ran = joined ? std::move(*joined)
                        : Status(std::unexpected(
                              Error(joined.error().panic_message()).context("am3-bb mining blocking task panicked")));
    if (!ran) {
        notify_mining_stopped(alerts, ran.error(), hardware_left(b));
        co_await after_failure(b, mode_label::AM3_BB, std::move(ran.error()), b->is_am2);
    } else {
        BROVAND_INFO(TARGET, "brovand (am3-bb) stopped cleanly");
    }
    (void)co_await brovand_common::clock::stop_scope(&mode_scope);
    co_return Status{};
}

Task<Status> relay(TaskScope* scope, Branch* b) {
    BROVAND_INFO(TARGET, "Entering STRATUM V1 relay mode (--stratum-proxy) — no hardware access for chain control");
    std::shared_ptr<brovand::stratum_proxy::ProxyStats> stats = brovand::stratum_proxy::new_shared_stats();
    begin_boot(b);
    Status api = co_await start_api(scope, b, ApiMode::Proxy);
    if (!api) co_return api;
    const CancellationToken relay_token = b->in.shutdown.child_token();
    // The relay's own tasks (health, sessions) end before the relay is
    // reported stopped; the API stays in main's scope.
    TaskScope relay_scope(co_await boost::asio::this_coro::executor);
    brovand::stratum_proxy::RelaySeams relay_seams;
    relay_seams.clock = b->seams.clock;
    relay_seams.root = b->seams.root;
    relay_seams.miner_api_host = b->seams.relay_miner_api_host;
    relay_seams.miner_api_port = b->seams.relay_miner_api_port;
    relay_seams.sessions = &relay_scope;
    // The relay is the unit's way to the pool: it mines once it listens.
    relay_seams.on_listening = [boot = b->boot, clock = b->seams.clock] {
        brovand::daemon::enter_boot_phase(boot, GenericBootState::Mining, clock.get());
    };
    brovand::daemon::enter_boot_phase(b->boot, GenericBootState::Starting, b->seams.clock.get());
    (void)brovand::stratum_proxy::spawn_relay(relay_scope, stats, relay_token, relay_seams);
    // The publisher owns the sender: the API sees the channel close when it ends.
    brovand::stratum_proxy::HealthSender health_tx = std::move(*b->health_tx);
    b->health_tx.reset();
    (void)brovand::stratum_proxy::spawn_health_watchdog(relay_scope, stats, std::move(health_tx), relay_token,
                                                        relay_seams);
    Task<Status> listening =
        brovand::stratum_proxy::run(b->in.config.stratum_proxy, stats, relay_token, std::move(relay_seams));
    Status ran = co_await std::move(listening);
    if (!ran) {
        relay_token.cancel();
        (void)co_await brovand_common::clock::stop_scope(&relay_scope);
        co_await after_failure(b, mode_label::STRATUM_PROXY, std::move(ran.error()), false, HardwareLeft::Untouched);
        co_return Status{};
    }
    (void)co_await brovand_common::clock::stop_scope(&relay_scope);
    BROVAND_INFO(TARGET, "brovand (stratum proxy) stopped cleanly");
    co_return Status{};
}

Task<Status> tap(TaskScope* scope, Branch* b) {
    BROVAND_INFO(TARGET, "Entering S19J TAP mining mode (--tap-mode) — bosminer owns hardware state");
    if (!b->gate_open) {
        Status api = co_await start_api(scope, b, ApiMode::Native, stopped_state(b));
        if (!api) co_return api;
        show_gated(b);
        co_await idle(b, mode_label::TAP, false);
        co_return Status{};
    }
    brovand::s19j_tap_mining::TapSeams tap_seams;
    tap_seams.env = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    tap_seams.clock = b->seams.clock;
    const CancellationToken tap_token = b->in.shutdown.child_token();
    auto miner = brovand::s19j_tap_mining::S19jTapMiner::create(b->in.config, tap_token, std::move(tap_seams));
    if (!miner) {
        BROVAND_ERROR(TARGET, "Failed to construct S19jTapMiner",
                      blog::display("error", miner.error().display_chain()));
        co_return std::unexpected(std::move(miner.error()));
    }
    // The miner outlives its run, which ends its own pool-side tasks.
    Task<Status> running = miner->run();
    Status ran = co_await std::move(running);
    if (!ran) {
        tap_token.cancel();
        co_await after_failure(b, mode_label::TAP, std::move(ran.error()), false, HardwareLeft::Untouched);
        co_return Status{};
    }
    BROVAND_INFO(TARGET, "brovand (tap) stopped cleanly — hardware untouched, bosminer resumes");
    co_return Status{};
}

Task<Status> hybrid(TaskScope* scope, Branch* b) {
    BROVAND_INFO(TARGET, "Entering S19J HYBRID mining mode (--s19j-hybrid)");
    // The mode publishes its whole runtime state here; the API serves the
    // latest value, the start-up defaults until the first publication.
    auto [status_tx, status_rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    // A named value: GCC 12 destroys a temporary of a co_await expression
    // twice, and this one holds a sender of the mode's state.
    const brovand_api::share_history::ShareFeeds shares = share_feeds();
    std::optional<brovand::runtime::api::LiveState> live =
        brovand::runtime::api::LiveState{std::move(status_rx), status_tx, shares};
    b->live_tx = status_tx;
    if (b->gate_open) begin_boot(b);
    Task<Status> starting_api = start_api(scope, b, ApiMode::Hybrid, std::move(live));
    Status api = co_await std::move(starting_api);
    if (!api) co_return api;
    if (!b->gate_open) {
        show_gated(b);
        co_await idle(b, mode_label::S19J_HYBRID, b->is_am2);
        co_return Status{};
    }
    brovand::s19j_hybrid_mining::HybridLaunch launch;
    launch.config = b->in.config;
    launch.cancel = b->in.shutdown.child_token();
    launch.hw = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    launch.clock = b->seams.clock;
    launch.runner = b->seams.runner;
    launch.boot = b->boot;
    launch.shares = shares;
    launch.power_cut = b->power_cut;
    const brovand::daemon::AlertSender alerts = start_alerts(scope, b);
    launch.alerts = alerts;
    const brovand_common::sync::CancellationToken run_token = launch.cancel;
    launch = brovand::s19j_hybrid_mining::attach_launch_handle(std::move(launch), std::move(status_tx));
    Task<Status> running = brovand::s19j_hybrid_mining::run(std::move(launch));
    Status ran = co_await std::move(running);
    if (!ran) {
        // The run's heartbeats watch its token: they end before the unit
        // parks, whatever path the run failed on.
        run_token.cancel();
        notify_mining_stopped(alerts, ran.error(), hardware_left(b));
        co_await after_failure(b, mode_label::S19J_HYBRID, std::move(ran.error()), b->is_am2);
        co_return Status{};
    }
    BROVAND_INFO(TARGET, "brovand (s19j hybrid) stopped cleanly");
    co_return Status{};
}

Task<Status> serial(TaskScope* scope, Branch* b) {
    if (b->in.flags.s19j_hybrid_auto && configured_model_for_cli(b->in.config) && !am2_bm1362_serial_work_allowed()) {
        co_return brovand_common::fail(
            "--serial-mining on zynq-bm3-am2/BM1362 is lab-only because native AM2 must dispatch work through FPGA "
            "WORK_TX. Use --s19j-hybrid, or set BROVA_ALLOW_AM2_BM1362_SERIAL_WORK=1 for an explicit diagnostic run.");
    }
    if (!b->gate_open) {
        BROVAND_INFO(
            TARGET, "Serial mining startup gated by config; starting API/dashboard only and skipping hardware init",
            blog::field("mining_enabled", b->mining_enabled), blog::field("pool_configured", b->pool_configured));
        Status api = co_await start_api(scope, b, ApiMode::Native, stopped_state(b));
        if (!api) co_return api;
        show_gated(b);
        co_await b->in.shutdown.cancelled();
        BROVAND_INFO(TARGET, "brovand (serial idle/API-only) stopped cleanly");
        co_return Status{};
    }
    BROVAND_INFO(TARGET, "Entering SERIAL mining mode (--serial-mining)");
    begin_boot(b);
    brovand::serial_mining::SerialSeams serial_seams;
    serial_seams.env = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    serial_seams.clock = b->seams.clock;
    serial_seams.runner = b->seams.runner;
    serial_seams.boot = b->boot;
    // The API and the watchdog's kicker stay for the rest of the process:
    // the API through a management-only state, the kicker to disarm on
    // main's shutdown. The run starts its API in a scope of its own here, so
    // a run that failed before it (in bring-up) can be told apart.
    TaskScope run_api_scope(co_await boost::asio::this_coro::executor);
    serial_seams.api_scope = &run_api_scope;
    serial_seams.watchdog_scope = scope;
    b->live_tx = brovand_common::sync::watch::channel(brovand_api::MinerState{}).first;
    serial_seams.miner_tx = b->live_tx;
    serial_seams.grpc_slots = b->in.grpc_slots;
    const brovand::daemon::AlertSender alerts = start_alerts(scope, b);
    serial_seams.alerts = alerts;
    serial_seams.power_cut = b->power_cut;
    Task<Status> running =
        brovand::serial_mining::run(b->in.config, b->in.shutdown.child_token(), std::move(serial_seams));
    Status ran = co_await std::move(running);
    if (!ran) {
        notify_mining_stopped(alerts, ran.error(), hardware_left(b));
        // Management-only keeps the API up: the run's own when it got that
        // far, else main's.
        if (run_api_scope.active() == 0) {
            std::optional<brovand::runtime::api::LiveState> live = stopped_state(b);
            Task<Status> starting_api = start_api(scope, b, ApiMode::Native, std::move(live));
            Status api = co_await std::move(starting_api);
            if (!api) {
                BROVAND_WARN(TARGET, "Failed to start API servers for the management-only state",
                             blog::display("error", api.error().display_chain()));
            }
        }
        co_await after_failure(b, mode_label::SERIAL, std::move(ran.error()), b->is_am2);
    } else {
        BROVAND_INFO(TARGET, "brovand (serial) stopped cleanly");
    }
    (void)co_await brovand_common::clock::stop_scope(&run_api_scope);
    co_return Status{};
}

Task<Status> stock_fpga(TaskScope* scope, Branch* b) {
    BROVAND_INFO(TARGET, "Entering STOCK FPGA mining mode (--stock-fpga)");
    if (!b->gate_open) {
        Status api = co_await start_api(scope, b, ApiMode::Native, stopped_state(b));
        if (!api) co_return api;
        show_gated(b);
        co_await idle(b, mode_label::STOCK_FPGA, b->is_am2);
        co_return Status{};
    }
    brovand::stock_mining::StockSeams stock_seams;
    stock_seams.env = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    stock_seams.clock = b->seams.clock;
    Task<Status> running = brovand::stock_mining::run(b->in.config, b->in.shutdown, std::move(stock_seams));
    Status ran = co_await std::move(running);
    if (!ran) {
        BROVAND_ERROR(TARGET, "brovand (stock FPGA) exited with error",
                      blog::display("error", ran.error().display_chain()));
        // The unit stays reachable in management-only with the reason, as
        // after any other mode's refusal.
        const brovand::daemon::AlertSender alerts = start_alerts(scope, b);
        notify_mining_stopped(alerts, ran.error(), HardwareLeft::Untouched);
        std::optional<brovand::runtime::api::LiveState> live = stopped_state(b);
        Task<Status> starting_api = start_api(scope, b, ApiMode::Native, std::move(live));
        Status api = co_await std::move(starting_api);
        if (!api) co_return api;
        co_await after_failure(b, mode_label::STOCK_FPGA, std::move(ran.error()), b->is_am2, HardwareLeft::Untouched);
        co_return Status{};
    }
    BROVAND_INFO(TARGET, "brovand (stock FPGA) stopped cleanly");
    co_return Status{};
}

// Holds a context for the rest of the process.
void keep_until_exit(std::shared_ptr<brovand::daemon::DaemonContext> context) {
    static std::mutex mutex;
    // Never destroyed: tasks that outlived their stop may still run while
    // the process exits.
    static auto* kept = new std::vector<std::shared_ptr<brovand::daemon::DaemonContext>>();
    const std::lock_guard lock(mutex);
    kept->push_back(std::move(context));
}

Task<Status> default_daemon(TaskScope* scope, Branch* b) {
    brovand::daemon::DaemonSeams seams;
    seams.hw = b->seams.hw ? *b->seams.hw : brovand_hal::host_env(b->seams.root);
    seams.clock = b->seams.clock;
    seams.board = b->seams.board;
    seams.runner = b->seams.runner;
    seams.thermal_supervisor = b->seams.thermal_supervisor;
    seams.webhook = b->seams.webhook;
    seams.on_running = b->seams.on_running;
    seams.profiles = b->in.profiles;
    seams.grpc_slots = b->in.grpc_slots;
    std::shared_ptr<brovand::daemon::DaemonContext> context = brovand::daemon::DaemonContext::create(
        b->in.config, b->in.config_path, b->in.shutdown, std::move(seams));
    // Taken before the run: only a unit that could have powered its boards
    // gets main's extra teardown.
    const bool mining_ready = b->gate_open;
    Task<Status> running = brovand::daemon::run(context);
    Status ran = co_await std::move(running);
    if (!ran && mining_ready) {
        // The boards may be live: they go off before the run's tasks are
        // cancelled, as at a stop, so the sequence's own stop ends the mining
        // tasks and a chip job the dispatcher started gets its bounded time
        // to end before the voltages are cut (a cancelled dispatcher would
        // leave its job running). The watchdog is disarmed as at a stop.
        BROVAND_ERROR(DAEMON_TARGET,
                      "mining lifecycle errored after hardware init — running graceful hardware-safe-off teardown "
                      "(voltage cut, fans to idle, watchdog disarmed) before reporting the error (no-brick #6)",
                      blog::display("error", ran.error().display_chain()));
        Task<Status> teardown = brovand::daemon::graceful_shutdown(context);
        Status torn_down = co_await std::move(teardown);
        if (!torn_down) {
            BROVAND_ERROR(DAEMON_TARGET,
                          "graceful teardown after lifecycle error also errored — the PIC heartbeat watchdog "
                          "(~5-64s) remains the hardware safety net",
                          blog::display("teardown_error", torn_down.error().display_chain()));
        }
    }
    // The hardware is safe by now; the run's tasks end before the context
    // they use goes away.
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    const std::vector<std::string> still_running =
        co_await brovand_common::clock::stop_scope(&context->tasks(executor));
    if (!still_running.empty()) {
        // A task that did not end (the stop logged its name) still holds
        // pointers into the context, its task scope among them: the context
        // stays for the rest of the process instead of being freed under it.
        keep_until_exit(context);
    }
    if (ran) {
        // The I2C service's thread ends with its last handle: joined here,
        // before the stop is reported.
        context->i2c_service.reset();
        if (context->last_power_down.load() == brovand::daemon::PowerDownOutcome::Unconfirmed) {
            BROVAND_WARN(TARGET,
                         "brovand stopped — not every chain was confirmed de-energized; the controllers' watchdog "
                         "cuts what is left (see the shutdown warning above)");
        } else {
            BROVAND_INFO(TARGET, "brovand stopped cleanly — all hardware safely powered down");
        }
        co_return Status{};
    }
    // The run's own API ended with its tasks; the operator reaches the
    // parked unit through main's.
    std::optional<brovand::runtime::api::LiveState> live = stopped_state(b);
    Task<Status> starting_api = start_api(scope, b, ApiMode::Native, std::move(live));
    Status api = co_await std::move(starting_api);
    if (!api) co_return api;
    // The run's own webhook sender ended with its tasks.
    notify_mining_stopped(start_alerts(scope, b), ran.error(), hardware_left(b));
    co_await after_failure(b, mode_label::DAEMON, std::move(ran.error()), b->is_am2);
    co_return Status{};
}

Task<Status> run_branch(TaskScope* api_scope, Branch* b) {
    const StartupFlags& flags = b->in.flags;
    if (b->gate_open) {
        if (auto display_name = brovand::board_identity::display_name_for_board_target(b->in.board_target)) {
            co_return co_await board_target_gate(api_scope, b, *display_name);
        }
    }
    if (flags.am3_bb) co_return co_await am3_bb(api_scope, b);
    if (flags.stratum_proxy) co_return co_await relay(api_scope, b);
    if (flags.tap_mode) co_return co_await tap(api_scope, b);
    if (flags.s19j_hybrid) co_return co_await hybrid(api_scope, b);
    if (flags.serial_mining) co_return co_await serial(api_scope, b);
    if (flags.stock_fpga) co_return co_await stock_fpga(api_scope, b);
    co_return co_await default_daemon(api_scope, b);
}

}  // namespace

Task<Status> dispatch(DispatchInput input, MainSeams seams) {
    Branch b;
    b.in = std::move(input);
    b.seams = std::move(seams);
    const brovand::config::BrovandConfig& config = b.in.config;
    b.mining_enabled = config.mining.enabled;
    b.pool_configured = brovand::config::pool_configured(config);
    b.gate_open = brovand::config::mining_ready(config);
    b.is_am2 = is_am2_platform(b.in.flags.platform);
    b.fan_idle_pwm = config.thermal.fan_idle_pwm;
    b.fan_max_pwm = config.thermal.fan_max_pwm;
    // The API servers started here run until the branch has ended, and
    // end before what they read goes away.
    TaskScope api_scope(co_await boost::asio::this_coro::executor);
    Task<Status> branch = run_branch(&api_scope, &b);
    Status ended = co_await std::move(branch);
    (void)co_await brovand_common::clock::stop_scope(&api_scope);
    if (b.management_only_mode) log_management_only_stopped(*b.management_only_mode);
    co_return ended;
}

}  // namespace brovand::main

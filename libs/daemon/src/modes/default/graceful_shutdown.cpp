#include <brovand/modes/default/graceful_shutdown.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/events.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_hal/fan.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace work = brovand::work_dispatcher;
using brovand_asic::PicType;
using brovand_asic::drivers::ChipSpec;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::array<std::uint8_t, 6> DSPIC_HEARTBEAT_FRAME = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};

blog::Field chain_field(std::uint8_t chain_id) { return blog::field("chain_id", chain_id); }
blog::Field pic_field(std::uint8_t pic_addr) { return blog::display("pic_addr", brovand_common::hex2(pic_addr)); }

struct ChainTarget {
    std::uint8_t chain_id;
    std::uint8_t pic_addr;
};

using ShownState = brovand_common::sync::watch::Sender<brovand_api::MinerState>;

// The chain as the API shows it once its voltage is confirmed off.
void show_chain_powered_off(const std::optional<ShownState>& shown, std::uint8_t chain_id) {
    if (!shown) return;
    shown->send_modify([chain_id](brovand_api::MinerState& s) {
        for (brovand_api::ChainState& c : s.chains) {
            if (c.id != chain_id) continue;
            brovand_api::show_board_powered_off(c, brovand_api::CHAIN_DISABLED);
        }
    });
}

// The unit as the API shows it once its mining has stopped: a stop reason
// (an earlier, more precise one stands) and no pool session.
void show_mining_stopped(const std::optional<ShownState>& shown) {
    if (!shown) return;
    shown->send_modify([](brovand_api::MinerState& s) {
        if (!s.mining_stopped_reason) s.mining_stopped_reason = std::string(STOP_REASON_SHUTDOWN);
        brovand_api::show_pool_session_ended(s);
    });
}

// The fans as the API shows them once the sequence set their duty.
void show_fan_duty(const std::optional<ShownState>& shown, std::uint8_t duty) {
    if (!shown) return;
    shown->send_modify([duty](brovand_api::MinerState& s) {
        s.fans.pwm_percent = duty;
        for (brovand_api::FanEntry& fan : s.fans.per_fan) fan.pwm = duty;
    });
}

ChainTarget target_of(const DaemonContext& ctx, std::uint32_t position) {
    return {shutdown_chain_id(ctx.chip_spec, position),
            shutdown_pic_address(ctx.config.mining.model, ctx.chip_spec, position)};
}

// One chain through the voltage worker; true when the worker confirmed.
Task<bool> disable_through_worker(std::shared_ptr<DaemonContext> ctx, ChainTarget chain,
                                  std::optional<ShownState> shown) {
    auto reply = brovand_common::sync::oneshot::channel<work::RuntimeVoltageOutcome>();
    work::RuntimeVoltageReplyReceiver& reply_rx = reply.second;
    work::voltage_request::Disable request;
    request.pic_address = chain.pic_addr;
    request.chip_id = ctx->controller_word;
    request.chain_id = chain.chain_id;
    request.reply = std::move(reply.first);
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    // The worker is a thread of its own: while it owes the reply, simulated
    // time must not run out the wait below.
    request.owed = brovand_common::runtime::OwedReply(executor);

    auto queued = ctx->voltage_tx->try_send(work::RuntimeVoltageRequest(std::move(request)));
    if (!queued) {
        if (queued.error().kind == brovand_common::sync::mpsc::TrySendError<work::RuntimeVoltageRequest>::Kind::full) {
            BROVAND_WARN(TARGET, "voltage queue full, dropping DisableVoltage (graceful shutdown)",
                         chain_field(chain.chain_id), pic_field(chain.pic_addr));
        } else {
            BROVAND_ERROR(TARGET, "voltage worker thread dead — daemon shutdown imminent (graceful shutdown)",
                          chain_field(chain.chain_id), pic_field(chain.pic_addr));
        }
        BROVAND_WARN(TARGET, "Shutdown voltage disable command could not be queued — watchdog remains the safety net",
                     chain_field(chain.chain_id), pic_field(chain.pic_addr),
                     blog::display("error", queued.error().message()));
        co_return false;
    }

    auto answer =
        co_await brovand_common::clock::timeout(*ctx->seams.clock, SHUTDOWN_REPLY_TIMEOUT, reply_rx.recv());
    if (!answer) {
        events::shutdown_voltage_disable_timed_out(chain.chain_id, chain.pic_addr);
        co_return false;
    }
    if (!*answer) {
        events::shutdown_voltage_reply_dropped(chain.chain_id, chain.pic_addr);
        co_return false;
    }
    const work::RuntimeVoltageOutcome& outcome = **answer;
    if (!outcome) {
        events::shutdown_voltage_disable_failed(chain.chain_id, chain.pic_addr, outcome.error());
        co_return false;
    }
    events::shutdown_chain_voltage_disabled(chain.chain_id);
    show_chain_powered_off(shown, chain.chain_id);
    co_return true;
}

// One controller straight through the I2C service (blocks the calling
// thread); true when it confirmed the voltage off.
bool disable_one_directly(const DaemonContext& ctx, ChainTarget chain, PicType kind) {
    if (!ctx.i2c_service) {
        BROVAND_ERROR(TARGET,
                      "I2C service missing during shutdown — PIC watchdog will cut voltage in ~64s (hardware "
                      "safety net)",
                      chain_field(chain.chain_id), pic_field(chain.pic_addr));
        return false;
    }
    if (kind == PicType::DsPic33EP) {
        auto handle =
            brovand_asic::dspic::DspicHandle::create(*ctx.i2c_service, ctx.seams.hw.clock, chain.pic_addr, std::nullopt);
        (void)brovand_asic::dspic::write_frame_guarded(handle, DSPIC_HEARTBEAT_FRAME);
        if (auto off = brovand_asic::dspic::disable_voltage(handle); off) {
            BROVAND_INFO(TARGET, "Chain {} dsPIC voltage DISABLED — ASIC chips powered down", chain.chain_id,
                         chain_field(chain.chain_id));
            return true;
        } else {
            BROVAND_WARN(TARGET,
                         "dsPIC failed to disable voltage on chain {} — watchdog will cut power anyway (hardware "
                         "safety)",
                         chain.chain_id, chain_field(chain.chain_id), pic_field(chain.pic_addr),
                         blog::display("error", off.error().to_string()));
            return false;
        }
    }
    // PIC16, and NoPic boards too: the PIC16 frames are what the service
    // has for them.
    (void)ctx.i2c_service->pic_heartbeat(chain.pic_addr);
    if (auto off = ctx.i2c_service->pic_voltage_off(chain.pic_addr); off) {
        events::shutdown_chain_voltage_disabled(chain.chain_id);
        return true;
    } else {
        BROVAND_WARN(TARGET,
                     "Failed to disable voltage on chain {} — PIC heartbeat will timeout and cut power in ~5s "
                     "(stock) / ~10s (BraiinsOS) anyway (hardware safety)",
                     chain.chain_id, chain_field(chain.chain_id), pic_field(chain.pic_addr),
                     blog::display("error", off.error().to_string()));
        return false;
    }
}

// Every chain position straight through the I2C service (blocks the calling
// thread); true when any chain was not confirmed.
bool disable_directly(const DaemonContext& ctx) {
    bool unconfirmed = false;
    std::optional<ChipSpec> row;
    if (ctx.chip_spec) row = *ctx.chip_spec;
    for (const std::uint32_t position : ctx.chain_positions) {
        const ChainTarget chain = target_of(ctx, position);
        const PicType kind = ctx.i2c_service ? pic_type_for_model(ctx.seams.hw, ctx.config.mining.model, row)
                                             : PicType::Pic16F1704;
        if (!disable_one_directly(ctx, chain, kind)) unconfirmed = true;
    }
    return unconfirmed;
}

// The controllers bring-up switched on that the chain positions did not
// reach (a bring-up cut short before it recorded its chains), each at the
// address and kind bring-up used; true when any was not confirmed.
bool disable_unreached_controllers(const DaemonContext& ctx) {
    std::vector<std::uint8_t> reached;
    for (const std::uint32_t position : ctx.chain_positions) reached.push_back(target_of(ctx, position).pic_addr);
    bool unconfirmed = false;
    for (const PoweredController& powered : ctx.powered_controllers) {
        if (std::find(reached.begin(), reached.end(), powered.pic_address) != reached.end()) continue;
        reached.push_back(powered.pic_address);
        const ChainTarget chain{shutdown_chain_id(ctx.chip_spec, powered.position), powered.pic_address};
        if (!disable_one_directly(ctx, chain, powered.kind)) unconfirmed = true;
    }
    return unconfirmed;
}

// The duty goes straight into the fan-control registers (and the front-fan
// surface), bypassing the controller's own capping.
void write_fan_duty(const brovand_hal::fan::FanController& fans, std::uint8_t duty) {
    fans.uio.write_reg(brovand_hal::fan::REG_PWM0, duty);
    fans.uio.write_reg(brovand_hal::fan::REG_PWM1, duty);
    if (fans.front_fan) fans.front_fan->write_reg(fans.front_fan_pwm_offset, duty);
}

}  // namespace

bool power_off_chain_directly(const DaemonContext& ctx, std::uint8_t chain_id, std::uint8_t pic_addr, PicType kind) {
    return disable_one_directly(ctx, ChainTarget{chain_id, pic_addr}, kind);
}

std::uint8_t shutdown_chain_id(const ChipSpec* row, std::uint32_t position) {
    if (row && position < row->chain_ids.size()) return row->chain_ids[position];
    return position < 3 ? static_cast<std::uint8_t>(6 + position) : 6;
}

std::uint8_t shutdown_pic_address(const std::optional<std::string>& model, const ChipSpec* row,
                                  std::uint32_t position) {
    using brovand::board_identity::X17Variant;
    std::optional<X17Variant> x17;
    if (model) x17 = brovand::board_identity::x17_variant_for_model(*model);
    if (x17 && *x17 != X17Variant::S17 && *x17 != X17Variant::S17e && position < 3) {
        return static_cast<std::uint8_t>(0x50 + position);
    }
    if (model && !x17) {
        if (auto label = brovand::board_identity::chip_label_for_model(*model);
            label && label->pic_addresses && position < label->pic_addresses->size()) {
            return (*label->pic_addresses)[position];
        }
    }
    if (row && position < row->pic_addrs.size()) return row->pic_addrs[position];
    return position < 3 ? static_cast<std::uint8_t>(0x55 + position) : 0x55;
}

std::uint8_t shutdown_cooldown_duty(std::uint8_t fan_max_pwm, std::uint8_t controller_max) {
    return std::min(std::clamp<std::uint8_t>(fan_max_pwm, 30, 100), controller_max);
}

std::uint8_t shutdown_idle_duty(std::uint8_t controller_max) { return std::min(SHUTDOWN_IDLE_PWM, controller_max); }

namespace {

// A chip job the dispatcher started before the stop (a frequency step, a
// power-cap pass) runs to its end on the blocking pool; cutting the rails
// under it would leave it clocking unpowered chips and writing figures of a
// run that is over. It gets a bounded time: the voltages go off after it
// either way.
Task<void> wait_for_dispatcher(const DaemonContext& ctx) {
    const std::optional<brovand_common::runtime::JoinHandle<void>> dispatcher = ctx.dispatcher();
    if (!dispatcher || !dispatcher->valid() || dispatcher->is_finished()) co_return;
    BROVAND_INFO(TARGET, "  (waiting up to {}s for the work dispatcher to finish its chip job)",
                 SHUTDOWN_DISPATCHER_WAIT.count());
    auto ended = co_await brovand_common::clock::timeout(*ctx.seams.clock, SHUTDOWN_DISPATCHER_WAIT,
                                                         dispatcher->join());
    if (!ended) {
        BROVAND_WARN(TARGET, "Work dispatcher still busy after {}s — disabling the voltages anyway",
                     SHUTDOWN_DISPATCHER_WAIT.count());
    }
}

Task<brovand_common::Status> shutdown_sequence(std::shared_ptr<DaemonContext> ctx,
                                              std::optional<ShownState> shown) {
    brovand_common::clock::Clock& clock = *ctx->seams.clock;

    BROVAND_INFO(TARGET, "=== GRACEFUL SHUTDOWN SEQUENCE ===");
    BROVAND_INFO(TARGET, "Safely powering down — PIC heartbeats continue until voltage is disabled");
    bool any_chain_unconfirmed = false;
    // The mining tasks end here, whoever asked for the power-down. The
    // heartbeat service runs on until Step 5b; from here on it must not raise
    // a voltage (a deferred reduction or a late SetVoltage switches the
    // output back on). Raised before the first voltage-off is queued, so
    // that whatever it applies before noticing runs ahead of that off.
    ctx->mining_stop.cancel();
    show_mining_stopped(shown);

    BROVAND_INFO(TARGET, "Step 1-2: Stopping work submission — no new jobs will be sent to ASICs");
    BROVAND_INFO(TARGET, "  (PIC heartbeat thread still running — preventing watchdog timeout)");

    BROVAND_INFO(TARGET, "Step 3: Waiting 500ms for any in-flight nonces to arrive from FPGA FIFOs...");
    co_await clock.sleep(SHUTDOWN_FIFO_DRAIN);
    const bool already_off = ctx->voltage_tx && ctx->voltage_tx->is_closed() &&
                             ctx->last_power_down.load() == PowerDownOutcome::ConfirmedByWorker;
    if (!already_off) co_await wait_for_dispatcher(*ctx);

    BROVAND_INFO(TARGET, "Step 5a: Disabling hash board voltages — telling each PIC to cut power to ASIC chips");
    if (already_off) {
        // A second sequence (the stop after the reboot route's power-down):
        // nothing is left to ask, and nothing could have switched a chain on
        // since, as the worker went after the first one's confirmed offs.
        BROVAND_INFO(TARGET,
                     "  (voltage worker already ended — an earlier power-down confirmed every chain off, and no "
                     "chain can have been switched on since)");
    } else if (ctx->voltage_tx) {
        const std::vector<std::uint32_t> positions = ctx->chain_positions;
        for (const std::uint32_t position : positions) {
            const bool confirmed = co_await disable_through_worker(ctx, target_of(*ctx, position), shown);
            if (!confirmed) any_chain_unconfirmed = true;
        }
    } else {
        auto job = [ctx] { return disable_directly(*ctx); };
        auto direct = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (!direct || *direct) any_chain_unconfirmed = true;
    }
    if (!ctx->powered_controllers.empty()) {
        auto job = [ctx] { return disable_unreached_controllers(*ctx); };
        auto rest = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (!rest || *rest) any_chain_unconfirmed = true;
    }

    // Without a confirmation the controllers' own watchdog cuts the voltage
    // once their heartbeats stop: the heartbeats stop either way.
    // The latest sequence's word stands: a stop after an unconfirmed
    // power-down that confirms every chain is a clean one.
    ctx->last_power_down.store(any_chain_unconfirmed ? PowerDownOutcome::Unconfirmed
                               : ctx->voltage_tx       ? PowerDownOutcome::ConfirmedByWorker
                                                       : PowerDownOutcome::ConfirmedDirectly);
    if (any_chain_unconfirmed) {
        BROVAND_WARN(TARGET,
                     "Step 5b: Stopping PIC heartbeat thread — voltage NOT confirmed off on every chain; the "
                     "controllers' watchdog cuts it once the heartbeats stop");
    } else {
        BROVAND_INFO(TARGET, "Step 5b: Stopping PIC heartbeat thread — voltage is safely off");
    }
    ctx->heartbeat_stop.cancel();
    // Whatever bring-up left running (an init heartbeat after a bring-up that
    // timed out) would otherwise keep the controllers' watchdogs fed forever.
    auto join_bringup = [ctx] { ctx->bringup_threads.stop_and_join_all(); };
    (void)co_await brovand_common::runtime::run_blocking(std::move(join_bringup));
    co_await clock.sleep(SHUTDOWN_HEARTBEAT_STOP_WAIT);

    BROVAND_INFO(TARGET, "Step 6: Waiting 2s for hash board capacitors to discharge...");
    co_await clock.sleep(SHUTDOWN_DISCHARGE_WAIT);

    if (ctx->fan_controller) {
        const std::uint8_t duty =
            shutdown_cooldown_duty(ctx->config.thermal.fan_max_pwm, ctx->fan_controller->max_duty);
        write_fan_duty(*ctx->fan_controller, duty);
        show_fan_duty(shown, duty);
        BROVAND_INFO(TARGET, "Step 7: Fans set to PWM {} for post-mining cool-down", duty);
    }

    BROVAND_INFO(TARGET, "Step 8: Cooling down for 5 seconds before reducing fan speed...");
    co_await clock.sleep(SHUTDOWN_COOLDOWN);

    // A board that may still be live (until its controller's watchdog cuts
    // it, up to a minute after the heartbeats stopped) keeps the cool-down
    // airflow, as the thermal stops keep it for boards not confirmed off.
    if (ctx->fan_controller && any_chain_unconfirmed) {
        events::shutdown_fans_kept(
            shutdown_cooldown_duty(ctx->config.thermal.fan_max_pwm, ctx->fan_controller->max_duty));
    } else if (ctx->fan_controller) {
        const std::uint8_t idle = shutdown_idle_duty(ctx->fan_controller->max_duty);
        write_fan_duty(*ctx->fan_controller, idle);
        show_fan_duty(shown, idle);
        events::shutdown_fans_idle(idle);
    }

    if (ctx->watchdog) {
        brovand_hal::watchdog::Watchdog watchdog = std::move(*ctx->watchdog);
        ctx->watchdog.reset();
        (void)std::move(watchdog).disable();
        events::shutdown_watchdog_disarmed();
    }

    BROVAND_INFO(TARGET, "=== SHUTDOWN COMPLETE ===");
    if (any_chain_unconfirmed) {
        events::shutdown_chains_unconfirmed();
    } else {
        events::shutdown_all_powered_down();
    }
    co_return brovand_common::Status{};
}

}  // namespace

Task<brovand_common::Status> graceful_shutdown(std::shared_ptr<DaemonContext> ctx,
                                               std::optional<ShownState> shown) {
    // One sequence at a time: the reboot route's power-down and the run's own
    // stop may ask at once, and both write the same controllers, fans and
    // watchdog. The later one runs after the first has ended; switching off
    // what is already off changes nothing. A closed lock never skips the
    // sequence.
    auto permit = co_await ctx->shutdown_lock.acquire();
    Task<brovand_common::Status> sequence = shutdown_sequence(ctx, std::move(shown));
    brovand_common::Status done = co_await std::move(sequence);
    co_return done;
}

}  // namespace brovand::daemon

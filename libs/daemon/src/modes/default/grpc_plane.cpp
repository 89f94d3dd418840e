/*
 * Links the daemon to the gRPC server in both directions. For reads, start_grpc_plane spawns a
 * task that turns each wake-up of the miner state into a snapshot and sends it down a watch
 * channel whose receiver goes into the install slots. For writes, it installs a DaemonGrpcControl
 * delegate when the environment switch is on and an AppState was given; the delegate's calls run
 * as coroutines that use the REST helpers, the autotuner channel or the LED channel. Both sides
 * are set up once at start-up, and the read side runs whether or not the writes are enabled.
 */
#include <brovand/modes/default/grpc_plane.hpp>

#include <brovand/entry/startup.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/led.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace blog = brovand_common::log;

namespace brovand::daemon {

namespace {

namespace ascii_case = brovand_common::ascii_case;

constexpr const char* TARGET = "brovand::daemon";

using brovand_api_grpc::GrpcWriteOutcome;
using brovand_api_grpc::GrpcWriteResult;
using brovand_common::runtime::Task;
namespace cfg = brovand_autotuner::config;

// A refusal is returned as an ordinary outcome, not as an error of the call: `acknowledged` keeps
// the value the struct starts with, and the client learns the reason from `detail`.
GrpcWriteOutcome refused(std::string detail) {
    GrpcWriteOutcome outcome;
    outcome.detail = std::move(detail);
    return outcome;
}

GrpcWriteOutcome accepted(std::string detail) {
    GrpcWriteOutcome outcome;
    outcome.acknowledged = true;
    outcome.detail = std::move(detail);
    return outcome;
}

// "Home", "Standard", "Hacker".
std::string_view mode_display(brovand_api_types::OperatingMode mode) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a mode is added. Until then such a value falls through to "Standard".
    switch (mode) {
        case brovand_api_types::OperatingMode::Home: return "Home";
        case brovand_api_types::OperatingMode::Hacker: return "Hacker";
        case brovand_api_types::OperatingMode::Standard: break;
    }
    return "Standard";
}

// Forwards to the REST helpers, so that a write over gRPC goes through the same code as one over
// HTTP. The interface in front of it lets DaemonGrpcControl take another implementation. It shares
// ownership of the AppState, so the state lives at least as long as this object.
class ApiWriteServices final : public GrpcWriteServices {
public:
    explicit ApiWriteServices(std::shared_ptr<brovand_api::AppState> state) : m_state(std::move(state)) {}

    brovand_api::HardwareIdentity resolve_hardware_identity() override {
        return brovand_api::rest::resolve_hardware_identity(*m_state);
    }
    Task<std::expected<brovand_api::rest::SavedPools, std::string>> set_pools(
        std::vector<brovand_api_grpc::Pool> pools) override {
        // The helper gets the shared pointer itself, where its neighbours get a reference: they
        // are done when they return, but this one hands back a task that may still be running
        // after the caller has let go of the services.
        return brovand_api::rest::apply_remote_set_pools(m_state, std::move(pools));
    }
    std::expected<std::uint32_t, std::string> fan_command(std::uint32_t requested_pwm) override {
        return brovand_api::rest::apply_remote_fan_command(*m_state, requested_pwm);
    }
    std::expected<std::string, std::string> restart() override {
        return brovand_api::rest::apply_remote_restart(*m_state);
    }

private:
    std::shared_ptr<brovand_api::AppState> m_state;
};

// The operations run as free coroutines over shared handles so that a
// pending operation owns everything it touches.
Task<GrpcWriteResult> do_set_pools(std::shared_ptr<GrpcWriteServices> services,
                                   brovand_api_grpc::SetPoolsRequest request) {
    // `request` is a by-value parameter and so lives in the coroutine frame; its pools can be
    // moved out, as nothing below reads them again.
    auto save = services->set_pools(std::move(request.pools));
    auto saved = co_await std::move(save);
    if (!saved) co_return refused(std::move(saved.error()));
    co_return accepted(fmt::format("pool configuration saved ({} pool(s), primary {})", saved->count,
                                   saved->primary_url));
}

Task<GrpcWriteResult> do_set_fan_mode(std::shared_ptr<brovand_api::AppState> state,
                                      std::shared_ptr<GrpcWriteServices> services,
                                      brovand_api_grpc::SetFanModeRequest request) {
    // The mode is used for the reply text alone; the clamping happens inside fan_command. If the
    // operating mode changes between this read and the command, the text may name the earlier mode
    // while the PWM written is still the one reported.
    const auto mode = state->operating_mode ? state->operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    // The mode text is reported, not acted on; but "auto" with no PWM (an
    // unset field reads as 0) asks for the thermal control, not for the
    // fans to stop, so nothing is written.
    if (brovand_common::ascii_case::equals_ignoring_case(request.mode, "auto") && request.manual_pwm == 0) {
        co_return accepted(std::string("fans stay under thermal control (mode 'auto'); no PWM written"));
    }
    // What gets here is a PWM write whatever the mode text says: "auto" with manual_pwm 40 asks
    // for 40, and "manual" with 0 asks for 0. The value returned may differ from the one
    // requested, as the helper clamps it.
    auto applied = services->fan_command(request.manual_pwm);
    if (!applied) co_return refused(std::move(applied.error()));
    GrpcWriteOutcome outcome =
        accepted(fmt::format("fan PWM set to {} (mode '{}', requested {}, clamped to the {}-mode envelope)", *applied,
                             request.mode, request.manual_pwm, mode_display(mode)));
    // Carries the PWM after clamping, so a client can compare it with its request without parsing
    // the text.
    outcome.applied_pwm = *applied;
    co_return outcome;
}

Task<GrpcWriteResult> do_set_tuner_mode(std::shared_ptr<brovand_api::AppState> state,
                                        std::shared_ptr<brovand_common::clock::Clock> clock,
                                        std::shared_ptr<GrpcWriteServices> services,
                                        brovand_api_grpc::TunerMode request) {
    // The checks run from here to the channel test before a command is built, so a request refused
    // by one of them never reaches the autotuner. The hardware identity is resolved anew for each
    // request instead of being kept from start-up.
    if (auto refusal = brovand_api::rest::check_capability(services->resolve_hardware_identity(),
                                                           brovand_api::Capability::AsicOptions, "grpc:set_tuner_mode")) {
        co_return refused(std::move(refusal->message));
    }
    // Empty means that the mode word was not recognized. The numbers that came with a known word
    // are judged by the validation that follows, not by this conversion.
    auto mode = tuner_mode_from_grpc(request);
    if (!mode) co_return refused(fmt::format("unrecognized tuner mode '{}'", request.mode));
    // What the autotuner would drop unseen is refused here, as REST does.
    if (auto valid = brovand_autotuner::config::validate_tuner_mode(*mode); !valid) {
        co_return refused(std::move(valid.error()));
    }
    if (!state->live_tuner_tx) {
        co_return refused("live autotuner command channel is not available in this runtime");
    }
    // A copy of the sender, kept in the coroutine frame: the send below can suspend, and must not
    // depend on the optional in the shared state staying as it is meanwhile.
    const brovand_autotuner::LiveTunerCommandSender commands = *state->live_tuner_tx;

    // The sending half travels inside the command and the receiving half stays here, so the answer
    // belongs to this request alone and cannot be mixed up with that of another client's command.
    auto [reply_tx, reply_rx] = brovand_common::sync::oneshot::channel<brovand_autotuner::LiveTunerAck>();
    brovand_autotuner::LiveTunerCommand command{
        brovand_autotuner::LiveTunerCommand::TargetModeCommand{std::move(*mode), std::move(reply_tx)}};
    auto send = commands.send(std::move(command));
    auto sent = co_await std::move(send);
    // A failed send means that the command was not queued, so this is a refusal, unlike the
    // missing acknowledgement below, where the command is already with the autotuner.
    if (!sent) co_return refused("live autotuner command channel is closed");

    // The deadline is taken after the send has finished, so time spent waiting to queue the
    // command does not shorten the wait for the answer. It uses the injected clock, which the
    // timeout below must share for the two to agree.
    const auto deadline = clock->now() + LIVE_TUNER_ACK_TIMEOUT;
    auto wait = brovand_common::clock::timeout_at(*clock, deadline, reply_rx.recv());
    // The result has two layers. An empty outer one is the timeout, an empty inner one means that
    // the reply sender went away unanswered, and the value inside both is the autotuner's
    // acknowledgement. They have to be tested in that order, as each test makes the next
    // dereference valid.
    auto reply = co_await std::move(wait);
    if (!reply) {
        // The command stays queued; the autotuner takes it later.
        co_return accepted(fmt::format("autotuner mode '{}' queued (no ack within 2s)", request.mode));
    }
    if (!*reply) co_return refused("live autotuner command channel closed before acknowledgement");
    const auto& ack = **reply;
    // Only an explicit rejection is a refusal. The other statuses count as accepted, and `applied`
    // then tells a change made now from one stored for the next cycle.
    if (ack.outcome == brovand_autotuner::LiveTunerAckStatus::Rejected) {
        co_return refused(fmt::format("autotuner rejected mode '{}' ({})", request.mode, ack.message));
    }
    co_return accepted(fmt::format("autotuner mode '{}' {} ({})", request.mode,
                                   ack.applied ? "applied live" : "persisted for next cycle", ack.message));
}

// The helper's own text becomes the detail in both cases, so the client reads the same reason or
// confirmation the helper gave.
Task<GrpcWriteResult> do_reboot(std::shared_ptr<GrpcWriteServices> services) {
    auto restarted = services->restart();
    if (!restarted) co_return refused(std::move(restarted.error()));
    co_return accepted(std::move(*restarted));
}

Task<GrpcWriteResult> do_locate_device(std::shared_ptr<brovand_api::AppState> state,
                                       std::shared_ptr<GrpcWriteServices> services,
                                       brovand_api_grpc::LocateRequest request) {
    if (auto refusal = brovand_api::rest::check_capability(services->resolve_hardware_identity(),
                                                           brovand_api::Capability::Identify, "grpc:locate_device")) {
        co_return refused(std::move(refusal->message));
    }
    // The LED channel is optional in the state; it has to be tested before the dereference below.
    if (!state->led_tx) {
        co_return refused("LED engine not available (GPIO controller not initialized on this hardware)");
    }
    // The engine plays its locate sequence for the sequence's own length;
    // the requested duration is not used.
    brovand_hal::led::LedCommand command = request.off ? brovand_hal::led::LedCommand(brovand_hal::led::StopLocate{})
                                                       : brovand_hal::led::LedCommand(brovand_hal::led::Locate{});
    // try_send does not wait for room, so a full queue is answered with a refusal at once instead
    // of holding the call open.
    auto sent = state->led_tx->try_send(std::move(command));
    if (!sent) co_return refused(fmt::format("failed to send LED command: {}", sent.error().message()));
    const std::string led_state = request.off ? "off" : "blinking";
    GrpcWriteOutcome outcome = accepted(fmt::format("locate LED {}", led_state));
    // Names the state that was just queued, not one read back from the LED.
    outcome.led_state = led_state;
    co_return outcome;
}

}  // namespace

// Writes are off unless one of four words switches them on. Case and surrounding blanks do not
// matter, so " TRUE " enables them, while an unset variable, an empty one, "0" or "enabled" leaves
// them off.
bool grpc_write_control_enabled() {
    const auto value = brovand_common::env::var("BROVA_GRPC_WRITE_CONTROL");
    if (!value) return false;
    const std::string word = ascii_case::to_lower(brovand_common::text::trim(*value));
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Turns the configured mode into the flat message, which has one word and a field for each
// possible figure. Fields that do not belong to the mode keep their defaults, so a reader must
// look at `mode` before trusting a number.
brovand_api_grpc::TunerMode autotune_mode_to_grpc(const cfg::AutotuneMode& mode) {
    brovand_api_grpc::TunerMode out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, cfg::AutotuneMode::Performance>) {
                out.mode = "performance";
            } else if constexpr (std::is_same_v<M, cfg::AutotuneMode::PowerTarget>) {
                out.mode = "power_target";
                out.power_target_watts = m.target_watts;
            } else if constexpr (std::is_same_v<M, cfg::AutotuneMode::HashrateTarget>) {
                out.mode = "hashrate_target";
                out.hashrate_target_ths = m.target_ths;
            } else if constexpr (std::is_same_v<M, cfg::AutotuneMode::Manual>) {
                out.mode = "manual";
                out.manual_freq_mhz = m.freq_mhz;
                out.manual_voltage_mv = m.voltage_mv;
            } else if constexpr (std::is_same_v<M, cfg::AutotuneMode::Efficiency>) {
                out.mode = "efficiency";
            } else if constexpr (std::is_same_v<M, cfg::AutotuneMode::Heater>) {
                out.mode = "heater";
                out.power_target_watts = m.target_watts;
            } else {
                // Catches each alternative not named above, so a newly added one would be reported
                // under this word until it gets its own branch. tuner_mode_from_grpc has no match
                // for "hashrate_quota": a client that sends this mode back is refused.
                out.mode = "hashrate_quota";
            }
        },
        static_cast<const cfg::AutotuneMode::variant&>(mode));
    return out;
}

// The reverse direction, for requests. It is more lenient than what autotune_mode_to_grpc writes:
// blanks and case are ignored and short forms such as "power" are taken. Figures are passed on
// without a range check, and one the client left unset arrives as 0.
std::optional<cfg::TunerMode> tuner_mode_from_grpc(const brovand_api_grpc::TunerMode& request) {
    const std::string word = ascii_case::to_lower(brovand_common::text::trim(request.mode));
    if (word == "performance") return cfg::TunerMode(cfg::TunerMode::Performance{});
    if (word == "efficiency") return cfg::TunerMode(cfg::TunerMode::Efficiency{});
    if (word == "power" || word == "powertarget" || word == "power_target") {
        return cfg::TunerMode(cfg::TunerMode::PowerTarget{request.power_target_watts});
    }
    if (word == "hashrate" || word == "hashratetarget" || word == "hashrate_target") {
        return cfg::TunerMode(cfg::TunerMode::HashrateTarget{request.hashrate_target_ths});
    }
    if (word == "manual") {
        // Limited before the narrowing, since a plain cast would wrap: 66036 would become 500, a
        // believable frequency nobody asked for. Held at 65535 it stays an extreme value for the
        // validation to judge.
        const auto freq = static_cast<std::uint16_t>(std::min<std::uint32_t>(request.manual_freq_mhz, 65535));
        return cfg::TunerMode(cfg::TunerMode::Manual{freq, request.manual_voltage_mv});
    }
    if (word == "heater") {
        // The message carries watts but the tuner's heater mode takes BTU per hour, at 3.412 for
        // each watt: 1500 W gives 5118, and 100 W gives 341.2, rounded to 341. The product is
        // computed as a double, so it cannot overflow 32 bits, and the saturating cast then holds
        // a too large result at the type's maximum.
        const double btu = brovand_common::num::round_f64(static_cast<double>(request.power_target_watts) * 3.412);
        return cfg::TunerMode(cfg::TunerMode::Heater{brovand_common::num::saturating_cast<std::uint32_t>(btu)});
    }
    return std::nullopt;
}

std::shared_ptr<GrpcWriteServices> api_write_services(std::shared_ptr<brovand_api::AppState> state) {
    return std::make_shared<ApiWriteServices>(std::move(state));
}

DaemonGrpcControl::DaemonGrpcControl(std::shared_ptr<brovand_api::AppState> state,
                                     std::shared_ptr<brovand_common::clock::Clock> clock,
                                     std::shared_ptr<GrpcWriteServices> services)
    : m_state(std::move(state)), m_clock(std::move(clock)), m_services(std::move(services)) {
    // Without services from the caller, as in start_grpc_plane, the REST-backed ones are used.
    // This reads the member because the `state` parameter has already been moved from.
    if (!m_services) m_services = api_write_services(m_state);
}

// Like the other operations below, this is a plain function that copies the shared handles into a
// free coroutine. The task returned holds no pointer to this object and may outlive it.
DaemonGrpcControl::Result DaemonGrpcControl::set_pools(brovand_api_grpc::SetPoolsRequest request) {
    return do_set_pools(m_services, std::move(request));
}

DaemonGrpcControl::Result DaemonGrpcControl::set_fan_mode(brovand_api_grpc::SetFanModeRequest request) {
    return do_set_fan_mode(m_state, m_services, std::move(request));
}

DaemonGrpcControl::Result DaemonGrpcControl::set_tuner_mode(brovand_api_grpc::TunerMode request) {
    return do_set_tuner_mode(m_state, m_clock, m_services, std::move(request));
}

DaemonGrpcControl::Result DaemonGrpcControl::reboot() { return do_reboot(m_services); }

DaemonGrpcControl::Result DaemonGrpcControl::locate_device(brovand_api_grpc::LocateRequest request) {
    return do_locate_device(m_state, m_services, request);
}

// ---- read snapshot -------------------------------------------------------------

brovand_api_grpc::GrpcReadSnapshot build_read_snapshot(const brovand_api::MinerState& state,
                                                       const OverviewIdentity& identity,
                                                       const brovand_api::LivePowerState& power) {
    brovand_api_grpc::GrpcReadSnapshot snapshot;
    auto& status = snapshot.status;
    status.firmware_version = state.version;
    status.platform_marker = identity.platform_marker;
    status.chip_family = identity.chip_family;
    // The state holds GH/s and the message TH/s: 13500 becomes 13.5.
    status.hashrate_ths = state.hashrate_ghs / 1000.0;
    // A hashrate above zero wins over the pool's status, so a unit that still reports hashrate
    // while its pool reconnects is shown as "mining", not "starting".
    if (state.hashrate_ghs > 0.0) {
        status.mining_state = "mining";
    } else if (state.pool.status == "connecting") {
        status.mining_state = "starting";
    } else {
        status.mining_state = "idle";
    }
    // Counts each chain listed, running or not. With three chains of which one has the status
    // "dead", this is 3 while the alive count below is at most 2.
    status.chain_count = static_cast<std::uint32_t>(state.chains.size());
    // A chain bring-up left off, or whose board is powered off, may still
    // list chips that answered; it is not alive.
    status.chain_alive_count = static_cast<std::uint32_t>(
        std::count_if(state.chains.begin(), state.chains.end(), [](const brovand_api::ChainState& chain) {
            return brovand_api::chain_alive(chain) && chain.status != "dead" && chain.status != "down";
        }));
    status.uptime_seconds = state.uptime_s;
    // The figure REST, cgminer and the metrics report: the live reading, or
    // before one the static model over the running chains, never 0 W for a
    // unit that draws power.
    const brovand_api::cgminer_luxos::PowerReading reading =
        brovand_api::cgminer_luxos::classify_power_source(power, state, identity.chip_family);
    // Without a wattage both fields keep their defaults, so no source is named for a figure that
    // does not exist.
    if (reading.wall_watts > 0) {
        status.wall_power_watts = reading.wall_watts;
        status.power_source = reading.modeled ? "modelled" : "measured";
    }
    // Chains that are off are included too, which keeps position i here on the same chain as
    // position i in `chain_failure`.
    for (const brovand_api::ChainState& chain : state.chains) status.chain_frequency_mhz.push_back(chain.frequency_mhz);
    // Listed only when some chain was left off, so a unit with every chain
    // running answers as before.
    const bool any_failed = std::any_of(state.chains.begin(), state.chains.end(),
                                        [](const brovand_api::ChainState& chain) { return chain.reason.has_value(); });
    if (any_failed) {
        for (const brovand_api::ChainState& chain : state.chains) {
            // A chain without a reason gets an empty string to hold its place. With the second of
            // three chains left off, the list is empty, reason, empty; skipping the blanks would
            // pin the reason on the first chain.
            status.chain_failure.push_back(chain.reason.value_or(""));
        }
    }
    snapshot.tuner_mode = identity.tuner_mode;
    if (!state.pool.url.empty()) snapshot.pools.push_back({state.pool.url, state.pool.worker, 0});
    // A fan that is driven but does not turn has failed.
    for (const auto& fan : state.fans.per_fan) {
        snapshot.fan_state.fans.push_back({fan.id, fan.rpm, fan.pwm, fan.rpm == 0 && fan.pwm > 0});
    }
    // With no per-fan entries the unit-wide figures stand in as a single fan with id 0, judged by
    // the same rule: 0 rpm at a PWM of 30 is failed, 0 rpm at a PWM of 0 is not.
    if (state.fans.per_fan.empty()) {
        const std::uint32_t pwm = state.fans.pwm_percent;
        snapshot.fan_state.fans.push_back({0, state.fans.rpm, pwm, state.fans.rpm == 0 && pwm > 0});
    }
    snapshot.fan_state.control_mode = "auto";
    snapshot.fan_state.home_cap_pwm = brovand_api::reachable_fan_max_pwm(state, identity.home_cap_pwm);
    return snapshot;
}

Task<void> overview_status_task(brovand_api_grpc::ReadSnapshotSender snapshots,
                                brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                                brovand_api_grpc::TunerMode tuner_mode, std::string platform_marker,
                                std::uint8_t fan_max_pwm, std::optional<std::string> chip_family,
                                std::optional<brovand_api::LivePowerReceiver> power) {
    // Built once and kept for the life of the task. The tuner mode in the snapshots is therefore
    // the one passed in at start-up, and a later set_tuner_mode does not alter it.
    const OverviewIdentity identity{std::move(tuner_mode), std::move(platform_marker), fan_max_pwm,
                                    chip_family.value_or(std::string())};
    // The first snapshot goes out at once; then one per change (several
    // changes between two wake-ups give one).
    for (bool first = true;; first = false) {
        // The first pass skips the wait, or a reader would see no snapshot until the state next
        // changed.
        if (!first) {
            auto changed = co_await runtime.changed();
            if (!changed) co_return;
        }
        // Declared outside the block so that the borrow of the runtime state ends before the send:
        // the snapshot owns its data, and the state is not held while readers are being notified.
        std::optional<brovand_api_grpc::GrpcReadSnapshot> snapshot;
        {
            // The runtime state moves at least once a second: the power
            // reading of that moment rides along.
            const brovand_api::LivePowerState reading = power ? *power->borrow() : brovand_api::LivePowerState{};
            // Marks this version as seen, so the next changed() waits for a newer one. A plain
            // borrow would leave it unseen and wake the loop again for the same state.
            auto current = runtime.borrow_and_update();
            snapshot = build_read_snapshot(*current, identity, reading);
        }
        if (!snapshots.send(std::move(snapshot))) co_return;  // nobody reads any more
    }
}

// ---- start-up ------------------------------------------------------------------

void start_grpc_plane(const brovand::config::BrovandConfig& config, const brovand_common::fs::Root& root,
                      GrpcPlaneInputs inputs, brovand_common::runtime::TaskScope& scope) {
    // Returning here leaves the install slots untouched: no task is spawned, and neither a write
    // delegate nor a snapshot receiver is put in place.
    if (!config.api.grpc.enabled) return;

    // An empty model string counts as not set, and the detected control board then names the
    // platform.
    std::string platform_marker = config.mining.model && !config.mining.model->empty()
                                      ? *config.mining.model
                                      : brovand::runtime::hardware_info::detect_control_board(root);
    brovand_api_grpc::TunerMode tuner_mode = autotune_mode_to_grpc(config.autotune.mode);
    auto runtime = inputs.runtime;

    // Starts out empty, so that a reader arriving before the first snapshot can tell "nothing yet"
    // from a unit that really reports zeros.
    auto [snapshot_tx, snapshot_rx] =
        brovand_common::sync::watch::channel<std::optional<brovand_api_grpc::GrpcReadSnapshot>>(std::nullopt);
    // Without slots from main no server reads them; a fresh set keeps the
    // steps the same.
    if (!inputs.slots) inputs.slots = std::make_shared<brovand_api_grpc::InstallSlots>();

    // None of these three branches returns: whatever becomes of the writes, the snapshot publisher
    // below is started.
    if (!grpc_write_control_enabled()) {
        BROVAND_INFO(TARGET,
                     "gRPC WRITE control plane stays UNIMPLEMENTED (BROVA_GRPC_WRITE_CONTROL not set — default-OFF)");
    } else if (!inputs.app_state) {
        BROVAND_WARN(TARGET, "BROVA_GRPC_WRITE_CONTROL=1 but no AppState captured — gRPC writes stay UNIMPLEMENTED");
    } else {
        auto delegate = std::make_unique<DaemonGrpcControl>(inputs.app_state, inputs.clock);
        if (inputs.slots->install_write_delegate(std::move(delegate))) {
            BROVAND_INFO(TARGET,
                         "gRPC WRITE control plane delegate installed (BROVA_GRPC_WRITE_CONTROL=1) — set_tuner_mode + "
                         "locate + set_pools + set_fan_mode + reboot bridge to the gated runtime channels / REST "
                         "helpers");
        } else {
            BROVAND_WARN(TARGET, "gRPC write delegate was already installed — keeping the existing one");
        }
    }

    (void)scope.spawn(overview_status_task(std::move(snapshot_tx), std::move(runtime), std::move(tuner_mode),
                                           std::move(platform_marker), config.thermal.fan_max_pwm,
                                           // The label the server logs at its start and answers
                                           // GetConstraints from, so that the two calls agree.
                                           brovand::main::grpc_chip_label(config, brovand::main::read_board_target(root)),
                                           std::move(inputs.power)));
    // The task may already have sent its first snapshot by now. It is not lost, as a watch channel
    // keeps the latest value, and the send has a reader because the receiver is held here until it
    // goes into the slots.
    BROVAND_INFO(TARGET, "gRPC read-RPC snapshot publisher started ([api.grpc].enabled)");
    // The reads become answerable only now, so a client that got a snapshot
    // finds the publisher's line already in the log.
    inputs.slots->install_read_snapshot(std::move(snapshot_rx));
}

}  // namespace brovand::daemon

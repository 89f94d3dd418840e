#pragma once
// The default run's share of the gRPC API: the read snapshot the read calls
// serve (and the task that keeps it current), and the write delegate that
// carries the write calls into the daemon, installed only when the operator
// opts in with BROVA_GRPC_WRITE_CONTROL.
//
// Capability checks here gate what the hardware identity allows, not who
// calls; caller authentication is the gRPC server's.

#include <brovand/config/config.hpp>
#include <brovand_api/capability.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/actions/remote.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_grpc/control.hpp>
#include <brovand_autotuner/config/autotune_mode.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

// BROVA_GRPC_WRITE_CONTROL, trimmed and lower-cased, is "1", "on", "yes" or
// "true".
[[nodiscard]] bool grpc_write_control_enabled();

// The configured autotune mode as the gRPC TunerMode message ("power_target",
// not the file's "power-target"); fields the mode does not use are 0.
[[nodiscard]] brovand_api_grpc::TunerMode autotune_mode_to_grpc(const brovand_autotuner::config::AutotuneMode& mode);

// The words set_tuner_mode accepts, trimmed and lower-cased, as the runtime
// mode; none for any other text.
[[nodiscard]] std::optional<brovand_autotuner::config::TunerMode> tuner_mode_from_grpc(
    const brovand_api_grpc::TunerMode& request);

// The services the write delegate drives besides the run's channels: the
// identity check and the pool, fan and restart operations it shares with the
// REST API. Production forwards to brovand_api::rest; tests script them.
class GrpcWriteServices {
public:
    virtual ~GrpcWriteServices() = default;
    [[nodiscard]] virtual brovand_api::HardwareIdentity resolve_hardware_identity() = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<std::expected<brovand_api::rest::SavedPools, std::string>>
    set_pools(std::vector<brovand_api_grpc::Pool> pools) = 0;
    [[nodiscard]] virtual std::expected<std::uint32_t, std::string> fan_command(std::uint32_t requested_pwm) = 0;
    [[nodiscard]] virtual std::expected<std::string, std::string> restart() = 0;
};

// The production services over the API state.
[[nodiscard]] std::shared_ptr<GrpcWriteServices> api_write_services(std::shared_ptr<brovand_api::AppState> state);

// The daemon's write delegate. Every refusal or failure is an outcome with
// `acknowledged` false and the reason in `detail`; no operation fails the
// RPC itself.
class DaemonGrpcControl final : public brovand_api_grpc::GrpcWriteDelegate {
public:
    // `clock` times the autotuner's acknowledgement; `services` defaults to
    // the production ones over `state`.
    DaemonGrpcControl(std::shared_ptr<brovand_api::AppState> state,
                      std::shared_ptr<brovand_common::clock::Clock> clock,
                      std::shared_ptr<GrpcWriteServices> services = nullptr);

    using Result = brovand_common::runtime::Task<brovand_api_grpc::GrpcWriteResult>;
    [[nodiscard]] Result set_pools(brovand_api_grpc::SetPoolsRequest request) override;
    [[nodiscard]] Result set_fan_mode(brovand_api_grpc::SetFanModeRequest request) override;
    [[nodiscard]] Result set_tuner_mode(brovand_api_grpc::TunerMode request) override;
    [[nodiscard]] Result reboot() override;
    [[nodiscard]] Result locate_device(brovand_api_grpc::LocateRequest request) override;

private:
    std::shared_ptr<brovand_api::AppState> m_state;
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
    std::shared_ptr<GrpcWriteServices> m_services;
};

// How long set_tuner_mode waits for the autotuner's acknowledgement.
inline constexpr std::chrono::seconds LIVE_TUNER_ACK_TIMEOUT{2};

// The read snapshot of one runtime state. `chip_family`, `platform_marker`,
// `tuner_mode` and `home_cap_pwm` are fixed when the publisher starts.
struct OverviewIdentity {
    brovand_api_grpc::TunerMode tuner_mode;
    std::string platform_marker;
    std::uint8_t home_cap_pwm = 0;
    std::string chip_family;
};
// `power` is the run's live wall-power reading (none published: no figure).
[[nodiscard]] brovand_api_grpc::GrpcReadSnapshot build_read_snapshot(const brovand_api::MinerState& state,
                                                                     const OverviewIdentity& identity,
                                                                     const brovand_api::LivePowerState& power = {});

// Republishes the snapshot on every change of the runtime state. Ends when
// the runtime state closes or a publication finds no reader left.
[[nodiscard]] brovand_common::runtime::Task<void> overview_status_task(
    brovand_api_grpc::ReadSnapshotSender snapshots,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, brovand_api_grpc::TunerMode tuner_mode,
    std::string platform_marker, std::uint8_t fan_max_pwm, std::optional<std::string> chip_family,
    std::optional<brovand_api::LivePowerReceiver> power = std::nullopt);

struct GrpcPlaneInputs {
    // The slots main handed down (null: a set no server reads).
    std::shared_ptr<brovand_api_grpc::InstallSlots> slots;
    // The API state kept from the API start; null when the run holds none.
    std::shared_ptr<brovand_api::AppState> app_state;
    // A receiver of the run's runtime state.
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // The run's live wall-power reading; none: GetStatus carries no figure.
    std::optional<brovand_api::LivePowerReceiver> power;
};

// With [api.grpc] enabled: installs an empty read snapshot, decides the write
// plane, starts the publisher in `scope`. Otherwise does nothing. Never fails.
void start_grpc_plane(const brovand::config::BrovandConfig& config, const brovand_common::fs::Root& root,
                      GrpcPlaneInputs inputs, brovand_common::runtime::TaskScope& scope);

}  // namespace brovand::daemon

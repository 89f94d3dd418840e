#pragma once
// The bodies of the ten brova.v1 calls. The read calls answer from a copy of
// the latest runtime snapshot (GetConstraints from the start-up's chip family
// and home-mode flag); the write calls hand their request to the installed
// write delegate and turn its outcome into the reply.

#include <brovand_api_grpc/control.hpp>
#include <brovand_api_grpc/messages.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace brovand_api_grpc::calls {

inline constexpr int UNAVAILABLE = 14;
inline constexpr int UNIMPLEMENTED = 12;
inline constexpr std::string_view SNAPSHOT_UNAVAILABLE =
    "runtime snapshot not yet installed (daemon booting or running a mode without live state)";
// Without a write delegate the unit has nothing that could carry a write
// out: the call is refused as unavailable, with the reason.
inline constexpr std::string_view NO_DELEGATE =
    "gRPC writes unavailable: no write control in this run (BROVA_GRPC_WRITE_CONTROL is off, or the mode has no "
    "live state to act on)";
// The highest manual PWM passed on while the unit runs in home mode.
inline constexpr std::uint32_t HOME_FAN_CAP = 30;

template <class T>
using Answer = std::expected<T, GrpcStatus>;

// ---- read calls ---------------------------------------------------------------

[[nodiscard]] Answer<MinerStatus> get_status(const InstallSlots& slots);
[[nodiscard]] Answer<TunerMode> get_tuner_mode(const InstallSlots& slots);
// Every password empty: the snapshot holds none.
[[nodiscard]] Answer<PoolList> get_pools(const InstallSlots& slots);
[[nodiscard]] Answer<FanState> get_fan_state(const InstallSlots& slots);
// Never fails: an unknown family gets the BM1362 fallback envelopes.
[[nodiscard]] TunerConstraints get_constraints(std::string_view chip_family, bool home_mode);

// ---- write calls --------------------------------------------------------------

// The PWM handed to the delegate: capped at HOME_FAN_CAP in home mode.
[[nodiscard]] std::uint32_t fan_pwm_for(std::uint32_t requested, bool home_mode);

[[nodiscard]] brovand_common::runtime::Task<Answer<RebootResult>> reboot(std::shared_ptr<InstallSlots> slots);
[[nodiscard]] brovand_common::runtime::Task<Answer<SetTunerModeResult>> set_tuner_mode(
    std::shared_ptr<InstallSlots> slots, SetTunerModeRequest request);
[[nodiscard]] brovand_common::runtime::Task<Answer<SetPoolsResult>> set_pools(std::shared_ptr<InstallSlots> slots,
                                                                              SetPoolsRequest request);
[[nodiscard]] brovand_common::runtime::Task<Answer<SetFanModeResult>> set_fan_mode(
    std::shared_ptr<InstallSlots> slots, SetFanModeRequest request, bool home_mode);
[[nodiscard]] brovand_common::runtime::Task<Answer<LocateResult>> locate_device(std::shared_ptr<InstallSlots> slots,
                                                                                LocateRequest request);

}  // namespace brovand_api_grpc::calls

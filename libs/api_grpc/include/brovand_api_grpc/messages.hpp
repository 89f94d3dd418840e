#pragma once
// The brova.v1 messages the daemon exchanges with the gRPC layer, as plain
// records: the write requests the layer decodes, the outcome of a write, and
// the read snapshot the read calls serve. Wire encoding is the server's.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api_grpc {

// brova.v1.Empty: the request of every call that takes no argument.
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

// brova.v1.Pool: an element of SetPoolsRequest (and of PoolList).
struct Pool {
    std::string url;
    std::string worker;
    brovand_common::SecretString password;
    // 0 primary, 1 and 2 the failovers.
    std::uint32_t priority = 0;

    friend bool operator==(const Pool&, const Pool&) = default;
};

struct SetPoolsRequest {
    std::vector<Pool> pools;

    friend bool operator==(const SetPoolsRequest&, const SetPoolsRequest&) = default;
};

struct SetFanModeRequest {
    // "auto" or "manual" as the client wrote it.
    std::string mode;
    std::uint32_t manual_pwm = 0;

    friend bool operator==(const SetFanModeRequest&, const SetFanModeRequest&) = default;
};

// brova.v1.TunerMode: the reply of GetTunerMode and the request of
// SetTunerMode. Fields that the mode does not use are 0.
struct TunerMode {
    std::string mode;
    std::uint32_t power_target_watts = 0;
    double hashrate_target_ths = 0.0;
    std::uint32_t manual_freq_mhz = 0;
    std::uint32_t manual_voltage_mv = 0;

    friend bool operator==(const TunerMode&, const TunerMode&) = default;
};

struct LocateRequest {
    std::uint32_t duration_seconds = 0;
    bool off = false;

    friend bool operator==(const LocateRequest&, const LocateRequest&) = default;
};

// What a write call reports back. A refusal is an outcome with
// `acknowledged` false and the reason in `detail`, not an RPC error.
struct GrpcWriteOutcome {
    bool acknowledged = false;
    std::string detail;
    // Only a successful set_fan_mode fills it.
    std::optional<std::uint32_t> applied_pwm;
    // Only a successful locate_device fills it: "blinking" or "off".
    std::optional<std::string> led_state;

    friend bool operator==(const GrpcWriteOutcome&, const GrpcWriteOutcome&) = default;
};

// A gRPC status (code and message) that a write operation may end with
// instead of an outcome; returned to the client unchanged.
struct GrpcStatus {
    int code = 0;
    std::string message;

    friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

// ---- read snapshot ------------------------------------------------------------

// brova.v1.MinerStatus: the GetStatus reply.
struct MinerStatus {
    std::string firmware_version;
    std::string platform_marker;
    std::string chip_family;
    double hashrate_ths = 0.0;
    std::uint32_t chain_count = 0;
    std::uint32_t chain_alive_count = 0;
    std::uint64_t uptime_seconds = 0;
    // "idle", "starting", "mining", "stopping" or "error".
    std::string mining_state;
    // The unit's one wall-power figure, and "measured" or "modelled"; 0 and
    // empty before a figure exists.
    double wall_power_watts = 0.0;
    std::string power_source;
    // Per chain, in chain order: the frequency its chips run.
    std::vector<std::uint32_t> chain_frequency_mhz;
    // Per chain, in chain order: why bring-up left it off; empty for a
    // chain that runs. Empty as a whole when no chain was left off.
    std::vector<std::string> chain_failure;

    friend bool operator==(const MinerStatus&, const MinerStatus&) = default;
};

// One pool as the read calls may show it: no password, ever.
struct GrpcPoolSummary {
    std::string url;
    std::string worker;
    std::uint32_t priority = 0;

    friend bool operator==(const GrpcPoolSummary&, const GrpcPoolSummary&) = default;
};

struct Fan {
    std::uint32_t index = 0;
    std::uint32_t rpm = 0;
    std::uint32_t pwm = 0;
    bool failed = false;

    friend bool operator==(const Fan&, const Fan&) = default;
};

// brova.v1.FanState: the GetFanState reply.
struct FanState {
    std::vector<Fan> fans;
    // "auto", "manual" or "safety".
    std::string control_mode;
    std::uint32_t home_cap_pwm = 0;

    friend bool operator==(const FanState&, const FanState&) = default;
};

// One consistent set of the values the read calls serve, built and replaced
// whole by the daemon's publisher.
struct GrpcReadSnapshot {
    MinerStatus status;
    TunerMode tuner_mode;
    std::vector<GrpcPoolSummary> pools;
    FanState fan_state;

    friend bool operator==(const GrpcReadSnapshot&, const GrpcReadSnapshot&) = default;
};

// ---- replies ------------------------------------------------------------------

// brova.v1.RebootResult; SetPoolsResult has the same shape and encoding.
struct RebootResult {
    bool acknowledged = false;
    std::string detail;

    friend bool operator==(const RebootResult&, const RebootResult&) = default;
};
using SetPoolsResult = RebootResult;

// brova.v1.SetTunerModeRequest: `mode` is absent or present.
struct SetTunerModeRequest {
    std::optional<TunerMode> mode;

    friend bool operator==(const SetTunerModeRequest&, const SetTunerModeRequest&) = default;
};

struct SetTunerModeResult {
    bool acknowledged = false;
    std::string detail;
    std::optional<TunerMode> active_mode;

    friend bool operator==(const SetTunerModeResult&, const SetTunerModeResult&) = default;
};

// brova.v1.OperatingMode.
enum class OperatingModeHint : std::int32_t {
    Unspecified = 0,
    Standard = 1,
    Home = 2,
    Performance = 3,
    Efficiency = 4,
};

struct FrequencyBand {
    std::uint32_t min_mhz = 0;
    std::uint32_t max_mhz = 0;
    std::uint32_t step_mhz = 0;

    friend bool operator==(const FrequencyBand&, const FrequencyBand&) = default;
};

struct VoltageEnvelope {
    std::uint32_t min_mv = 0;
    std::uint32_t max_mv = 0;

    friend bool operator==(const VoltageEnvelope&, const VoltageEnvelope&) = default;
};

struct FanEnvelope {
    std::uint32_t min_pwm = 0;
    std::uint32_t max_pwm = 0;

    friend bool operator==(const FanEnvelope&, const FanEnvelope&) = default;
};

struct TunerConstraints {
    std::string chip_family;
    std::optional<FrequencyBand> frequency_band;
    std::optional<VoltageEnvelope> voltage_envelope;
    std::optional<FanEnvelope> fan_envelope;
    OperatingModeHint mode = OperatingModeHint::Unspecified;
    std::string source;

    friend bool operator==(const TunerConstraints&, const TunerConstraints&) = default;
};

// brova.v1.PoolList: the GetPools reply.
struct PoolList {
    std::vector<Pool> pools;

    friend bool operator==(const PoolList&, const PoolList&) = default;
};

struct SetFanModeResult {
    bool acknowledged = false;
    std::string detail;
    std::uint32_t applied_pwm = 0;

    friend bool operator==(const SetFanModeResult&, const SetFanModeResult&) = default;
};

struct LocateResult {
    bool acknowledged = false;
    std::string detail;
    std::string led_state;

    friend bool operator==(const LocateResult&, const LocateResult&) = default;
};

}  // namespace brovand_api_grpc

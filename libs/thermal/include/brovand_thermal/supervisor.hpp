/*
 * Defines the data that passes through one supervisor tick and the class that keeps state between
 * ticks. The caller fills a SupervisorReadings, with one BoardReadings per board, and hands it to
 * evaluate, which answers with a vector of SupervisorAction values to be carried out in order.
 * Those values are plain tagged structs built by static makers, so the kind has to be read before
 * any other member. State that outlives a tick sits in the supervisor, with the per-board part
 * keyed by chain id, and snapshot gives a read-only view of it by value.
 */
#pragma once
// The fail-closed thermal supervisor policy: once per tick it turns coolant,
// board, chip and fan readings into an ordered list of actions, and keeps
// per-chain sensor health between ticks. It drives no hardware.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand_thermal/supervisor_config.hpp>

namespace brovand_thermal {

// The values run from 0 to 8 without a gap, and NO_SUPERVISOR_REASON takes the next one, 9. A
// tenth reason numbered 9 would read as no reason at all, so the sentinel has to move if the list
// grows.
enum class SupervisorReason : std::uint8_t {
    BoardHot = 0,
    BoardPanic = 1,
    ChipHot = 2,
    ChipPanic = 3,
    HydroPanic = 4,
    HydroStartupCold = 5,
    HydroFlowLoss = 6,
    FanPanic = 7,
    SensorFailure = 8,
};
// The thermal task's "no cut reason recorded".
inline constexpr std::uint8_t NO_SUPERVISOR_REASON = 9;

[[nodiscard]] std::string_view reason_label(SupervisorReason reason);

// Numbering starts at 1, so a zero byte matches no kind.
enum class SupervisorActionKind : std::uint8_t {
    Throttle = 1,
    HoldAtTarget = 2,
    BelowTarget = 3,
    StepDown = 4,
    StepUp = 5,
    CutBoard = 6,
    CutAll = 7,
    FanStopped = 8,
    SensorDropped = 9,
    ChipImbalance = 10,
    RecoveryAttempt = 11,
    RecoveryExhausted = 12,
};

// A small tagged value; the members that a kind does not use stay zero.
struct SupervisorAction {
    SupervisorActionKind kind = SupervisorActionKind::BelowTarget;
    std::uint8_t chain_id = 0;       // CutBoard, SensorDropped, ChipImbalance, Recovery*
    // The default is a real reason, value 0. An action whose kind carries no reason, such as
    // StepUp, therefore still reads BoardHot here, and only the kind tells whether the member
    // means anything.
    SupervisorReason reason = SupervisorReason::BoardHot;  // Throttle, StepDown, CutBoard, CutAll
    bool auto_recovery = false;      // CutBoard
    // One member serves two kinds, so a 2 is fan 2 under FanStopped but sensor position 2 under
    // SensorDropped. Eight bits limit either to 0 through 255.
    std::uint8_t index = 0;          // FanStopped: fan index; SensorDropped: sensor position
    float spread_c = 0.0F;           // ChipImbalance
    std::uint32_t attempt = 0;       // RecoveryAttempt

    static SupervisorAction make(SupervisorActionKind kind) {
        SupervisorAction a;
        a.kind = kind;
        return a;
    }
    static SupervisorAction throttle(SupervisorReason r) { return with_reason(SupervisorActionKind::Throttle, r); }
    static SupervisorAction hold_at_target() { return make(SupervisorActionKind::HoldAtTarget); }
    static SupervisorAction below_target() { return make(SupervisorActionKind::BelowTarget); }
    static SupervisorAction step_down(SupervisorReason r) { return with_reason(SupervisorActionKind::StepDown, r); }
    static SupervisorAction step_up() { return make(SupervisorActionKind::StepUp); }
    // For example, cut_board(2, ChipPanic, true) yields kind CutBoard, chain 2, reason ChipPanic
    // and auto_recovery true, while index, spread_c and attempt stay 0.
    static SupervisorAction cut_board(std::uint8_t chain, SupervisorReason r, bool auto_recovery) {
        SupervisorAction a = with_reason(SupervisorActionKind::CutBoard, r);
        a.chain_id = chain;
        a.auto_recovery = auto_recovery;
        return a;
    }
    static SupervisorAction cut_all(SupervisorReason r) { return with_reason(SupervisorActionKind::CutAll, r); }
    static SupervisorAction fan_stopped(std::uint8_t fan) {
        SupervisorAction a = make(SupervisorActionKind::FanStopped);
        a.index = fan;
        return a;
    }
    static SupervisorAction sensor_dropped(std::uint8_t chain, std::uint8_t pos) {
        SupervisorAction a = for_chain(SupervisorActionKind::SensorDropped, chain);
        a.index = pos;
        return a;
    }
    static SupervisorAction chip_imbalance(std::uint8_t chain, float spread) {
        SupervisorAction a = for_chain(SupervisorActionKind::ChipImbalance, chain);
        a.spread_c = spread;
        return a;
    }
    static SupervisorAction recovery_attempt(std::uint8_t chain, std::uint32_t n) {
        SupervisorAction a = for_chain(SupervisorActionKind::RecoveryAttempt, chain);
        a.attempt = n;
        return a;
    }
    static SupervisorAction recovery_exhausted(std::uint8_t chain) {
        return for_chain(SupervisorActionKind::RecoveryExhausted, chain);
    }
    // This and for_chain both start from make, so members they don't set keep their defaults.
    static SupervisorAction with_reason(SupervisorActionKind kind, SupervisorReason r) {
        SupervisorAction a = make(kind);
        a.reason = r;
        return a;
    }
    static SupervisorAction for_chain(SupervisorActionKind kind, std::uint8_t chain) {
        SupervisorAction a = make(kind);
        a.chain_id = chain;
        return a;
    }

    // Compares every member, including those the kind does not use, so a stray value in an unused
    // one makes two otherwise equal actions differ. A NaN spread_c makes an action unequal even to
    // itself.
    friend bool operator==(const SupervisorAction&, const SupervisorAction&) = default;
};

struct SensorTrack {
    std::uint32_t bad_count = 0;
    bool dropped = false;
};

struct BoardSupervisorState {
    std::vector<SensorTrack> pcb_sensors;
    std::vector<SensorTrack> chip_sensors;
    // Empty means no value, which stays distinct from a spread of 0.
    std::optional<float> chip_imbalance_c;
    bool chip_imbalance_flagged = false;
    bool tripped = false;
    std::uint32_t recovery_attempts = 0;
};

struct BoardReadings {
    std::uint8_t chain_id = 0;
    bool active = false;
    std::vector<float> pcb_temps_c;
    std::vector<float> chip_temps_c;
};

struct SupervisorReadings {
    // Optional, so an absent coolant reading cannot be confused with a real 0 degrees.
    std::optional<float> inlet_c;
    std::optional<float> outlet_c;
    std::vector<BoardReadings> boards;
    std::vector<std::uint32_t> fan_rpms;
    // The only time that evaluate is given, as it takes no clock argument.
    std::uint32_t elapsed_secs = 0;
    std::uint8_t fan_duty = 0;
};

// The tripped flag and the individual sensor tracks are not carried here; sensors appear only as
// dropped counts.
struct BoardSnapshot {
    std::uint8_t chain_id = 0;
    std::optional<float> chip_imbalance_c;
    bool chip_imbalance_flagged = false;
    std::uint32_t recovery_attempts = 0;
    std::uint8_t dropped_pcb_sensors = 0;
    std::uint8_t dropped_chip_sensors = 0;
    friend bool operator==(const BoardSnapshot&, const BoardSnapshot&) = default;
};

struct SupervisorSnapshot {
    bool enabled = false;
    bool hydro_configured = false;
    std::uint8_t fan_max_pwm = 0;
    float chip_imbalance_threshold_c = 0.0F;
    std::uint32_t uptime_secs = 0;
    std::uint32_t secs_since_last_step = 0;
    std::optional<float> worst_chip_imbalance_c;
    std::vector<BoardSnapshot> board_states;
};

class ThermalSupervisor {
public:
    explicit ThermalSupervisor(const ThermalSupervisorConfig& config);

    // Not const: each call may advance the stored state, so call it once per tick and don't
    // discard the result.
    [[nodiscard]] std::vector<SupervisorAction> evaluate(const SupervisorReadings& readings);
    [[nodiscard]] SupervisorSnapshot snapshot() const;

    [[nodiscard]] const ThermalSupervisorConfig& config() const { return m_config; }
    // Returns a pointer rather than a reference, so test it for null before use.
    [[nodiscard]] const BoardSupervisorState* board(std::uint8_t chain_id) const;

private:
    // Held by value, so later edits to the caller's config object don't reach this supervisor.
    ThermalSupervisorConfig m_config;
    // A std::map keeps its entries in place, so adding another chain does not move existing board
    // states.
    std::map<std::uint8_t, BoardSupervisorState> m_boards;
    std::uint32_t m_uptime_secs = 0;
    // Has no initializer here, unlike the uptime above, so the constructor must set it before
    // anything reads it.
    std::uint32_t m_secs_since_last_step;
};

}  // namespace brovand_thermal

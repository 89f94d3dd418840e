#pragma once
// What the fan controller's PID loop shares with the outside: gain changes
// it takes on a bounded queue at its next tick, and its last PID sample on a
// latest-value channel.

#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstddef>
#include <optional>

namespace brovand_thermal {

struct PidGains {
    float kp = 0.0F;
    float ki = 0.0F;
    float kd = 0.0F;
    friend bool operator==(const PidGains&, const PidGains&) = default;
};
inline constexpr std::size_t PID_GAIN_QUEUE_CAPACITY = 8;
using PidGainSender = brovand_common::sync::mpsc::Sender<PidGains>;
using PidGainReceiver = brovand_common::sync::mpsc::Receiver<PidGains>;

// The controller's PID after every update.
struct PidState {
    float setpoint = 0.0F;
    float integral = 0.0F;
    float prev_error = 0.0F;
    float output = 0.0F;
    float kp = 0.0F;
    float ki = 0.0F;
    float kd = 0.0F;
    friend bool operator==(const PidState&, const PidState&) = default;
};
using PidSample = PidState;
// Empty until the controller's first update.
using PidStateSender = brovand_common::sync::watch::Sender<std::optional<PidState>>;
using PidStateReceiver = brovand_common::sync::watch::Receiver<std::optional<PidState>>;

}  // namespace brovand_thermal

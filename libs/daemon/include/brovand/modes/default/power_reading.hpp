#pragma once
// The latest power reading of the run; the record lives with the API, which
// reads it too.

#include <brovand_api/live_power.hpp>

namespace brovand::daemon {

using PowerReading = brovand_api::LivePowerState;
using PowerReadingSender = brovand_api::LivePowerSender;
using PowerReadingReceiver = brovand_api::LivePowerReceiver;

}  // namespace brovand::daemon

#pragma once
// ChannelStatus lives with the channel message handling.

#include <brovand_stratum/v2/channel.hpp>

#pragma once
// Checks a parsed (and migrated) configuration for values that would be
// unsafe or meaningless at run time, and the small read-only queries that
// gate mining.
//
// The checks run in a fixed order and the first failure ends them, so the
// operator sees one line naming one fault; the order is part of the
// behaviour. Besides the configuration they read three environment switches
// and three identity files under the root (the chip-rail ceilings and the
// reset-hold ceiling); a missing or unreadable one counts as no match.

#include <brovand/board/board_identity.hpp>
#include <brovand/config/config.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::config {

// Success, or an error holding exactly one line: the failing rule's message,
// with no context line. Changes nothing in `cfg`.
[[nodiscard]] brovand_common::Status validate(const BrovandConfig& cfg, const brovand_common::fs::Root& root);

// The per-entry pool checks live beside the URL checker so that the API's
// pool save runs the same ones.
using brovand_stratum::router::protocol_is_sv1;
using brovand_stratum::router::validate_sv2_endpoint;

// The primary pool has both a URL and a worker (fail-over pools do not count).
[[nodiscard]] bool pool_configured(const BrovandConfig& cfg);
// Mining is switched on and the primary pool is configured.
[[nodiscard]] bool mining_ready(const BrovandConfig& cfg);

// The chip record of `mining.model`; none when it is unset or unknown.
[[nodiscard]] std::optional<board_identity::ModelChipInfo> configured_model(const MiningConfig& mining);

// The chain UARTs to open, never empty: `serial_devices` when it lists any,
// else `serial_device`, else the built-in "/dev/ttyS2". Entries are copied as
// written.
[[nodiscard]] std::vector<std::string> serial_device_list(const MiningConfig& mining);

}  // namespace brovand::config

#pragma once
// What the builders of the pool view share: the configuration lookup they
// each perform, wall-clock conversions and the provenance tags.

#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest::pool_view {

// The configuration file parsed as it stands, without a schema check or
// validation; none when it cannot be read or does not parse.
[[nodiscard]] std::optional<TomlValue> config_lookup(const brovand_common::fs::Root& root);

// `section`.`key` of the looked-up document, or null.
[[nodiscard]] const TomlValue* lookup(const std::optional<TomlValue>& document, std::string_view section,
                                      std::string_view key);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_ms(brovand_common::clock::SystemTime now);

// A provenance tag the pool client published; none while it still holds
// the start-up default.
[[nodiscard]] std::optional<std::string> published(const std::string& tag);

}  // namespace brovand_api::rest::pool_view

#pragma once
// [general] names the miner and its log level and carries the schema version
// the file was last written with; [logging] holds the log-masking switch.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}

namespace brovand::config {

struct GeneralConfig {
    std::string hostname = "brovaos-miner";
    // Any text; the logging set-up decides what an unknown name means.
    std::string log_level = "info";
    // Stamped by the configuration writer; carried, never compared, here.
    std::optional<std::int64_t> schema_version;

    friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct LoggingConfig {
    bool mask_logs = true;

    friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

const brovand_common::decode::RecordSpec<GeneralConfig>& decode_spec(std::type_identity<GeneralConfig>);
const brovand_common::decode::RecordSpec<LoggingConfig>& decode_spec(std::type_identity<LoggingConfig>);

// Debug forms ("GeneralConfig { hostname: \"rig\", ... }").
std::ostream& operator<<(std::ostream& os, const GeneralConfig& c);
std::ostream& operator<<(std::ostream& os, const LoggingConfig& c);

}  // namespace brovand::config

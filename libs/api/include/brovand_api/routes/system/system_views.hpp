#pragma once
// The system and dashboard views: the chip view, the flat system information
// document that other firmwares' fleet tools read, the dashboard's liveness
// probe and version self-check, and the update metadata an installer reads
// before pushing an image. All read-only: each answers 200 whatever its
// inputs, falling back to placeholders for what cannot be read.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The daemon version the dashboard routes report.
inline constexpr std::string_view DASHBOARD_DAEMON_VERSION = "0.9.0";

// What the chip view and the system information document read of the live
// state, each piece copied under its own lock and released before the next.
struct SystemSnapshot {
    MinerState miner;
    // The unresolved placeholder while no identity is resolved.
    brovand_api_types::hardware_info::HardwareInfo hardware;
    // eth0's hardware address; "00:00:00:00:00:00" when unreadable.
    std::string mac;
    cgminer_luxos::PowerReading power;
    // Tenths of a degree Celsius; 0 = no room temperature.
    std::uint32_t room_temp_tenths = 0;
    // Whether an LED engine takes commands (the identify signal works).
    bool led_control = false;
};

// Takes the snapshot; reads a sysfs file, so it belongs on the blocking pool.
[[nodiscard]] SystemSnapshot take_system_snapshot(const AppState& state);

// The wall watts of a live measured reading (PMBus or ADC); 0 for anything
// modeled or estimated, so heat figures never rest on a model.
[[nodiscard]] double measured_watts(const cgminer_luxos::PowerReading& power);

// The chip catalogue's view of a chip-type text: "Antminer", 0 MHz and 0 mV
// when the text names no catalogued family.
struct ChipFamily {
    std::optional<std::uint16_t> chip_id;
    bool catalogued = false;
    std::string model = "Antminer";
    std::uint16_t default_frequency_mhz = 0;
    std::uint16_t default_voltage_mv = 0;
};
[[nodiscard]] ChipFamily chip_family(std::string_view chip_type);

// The frequencies (MHz) a dashboard offers for the family; empty without a
// chip id.
[[nodiscard]] std::vector<std::uint16_t> frequency_options(std::optional<std::uint16_t> chip_id);

// "chain_state" when the chain reports a frequency, "unreported_active_chain"
// when it has chips but no frequency, else "unavailable".
[[nodiscard]] std::string_view frequency_source(const ChainState& chain);

// The node block shown under "brovaSwarm".
[[nodiscard]] nlohmann::json swarm_node_json(const SystemSnapshot& snapshot);

// GET /api/system/asic's body.
[[nodiscard]] nlohmann::json system_asic_json(const SystemSnapshot& snapshot);

// What the system information document reads beside the snapshot.
struct HostFacts {
    std::string hostname;
    // eth0's IPv4 address; shown as "unknown" when absent.
    std::optional<std::string> ipv4;
    std::vector<history::HistorySample> history;
    std::uint64_t now_unix_s = 0;
};

// "unknown", "am3-aml", "am3-bb", "am2-zynq" or "am1-zynq".
[[nodiscard]] std::string_view platform_key(std::string_view control_board);
// "Amlogic A113D", "Zynq XC7Z020" or "Zynq XC7Z010".
[[nodiscard]] std::string_view soc_name(std::string_view control_board);
// The mean hashrate of the samples taken within `window_s` of `now_unix_s`
// (non-finite and negative ones skipped); `current` when there are none.
[[nodiscard]] double hashrate_average(const std::vector<history::HistorySample>& samples, std::uint64_t now_unix_s,
                                      std::uint64_t window_s, double current);

// GET /api/system/info's body.
[[nodiscard]] nlohmann::json system_info_json(const SystemSnapshot& snapshot, const HostFacts& host);

// GET /api/dashboard/health's body: uptime counts from the API start
// (milliseconds since the epoch, 0 = not started) to `now_ms`.
[[nodiscard]] nlohmann::json dashboard_health_json(std::uint64_t pid, std::uint64_t api_started_ms,
                                                   std::uint64_t now_ms);

// GET /api/dashboard/version's body: the installed dashboard entry document
// ("/usr/share/brovaos-dashboard/index.html", else
// "/root/web/static/index.html") with its digest and modification time.
[[nodiscard]] nlohmann::json dashboard_version_json(const brovand_common::fs::Root& root);

// The install intent recorded by the installation tool, in the metadata's
// shape: null when "/data/brova/install_intent.json" is missing or not JSON,
// every default for a document that is not an object.
[[nodiscard]] nlohmann::ordered_json install_intent_json(const brovand_common::fs::Root& root);

// GET /api/system/update/metadata's body, keys in their fixed order.
[[nodiscard]] nlohmann::ordered_json update_metadata_json(
    std::string_view current_version, const brovand_api_types::hardware_info::HardwareInfo& hardware,
    const brovand_common::fs::Root& root);

// The handlers.
[[nodiscard]] brovand_common::runtime::Task<http::Response> system_asic(http::Request request,
                                                                       std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> system_info(http::Request request,
                                                                       std::shared_ptr<AppState> state);
[[nodiscard]] http::Response dashboard_health(http::Request request,
                                                                            std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> dashboard_version(http::Request request,
                                                                             std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> update_metadata(http::Request request,
                                                                           std::shared_ptr<AppState> state);

// The main table's route list of the five bindings above.
[[nodiscard]] http::RouteList system_view_routes();

}  // namespace brovand_api::rest

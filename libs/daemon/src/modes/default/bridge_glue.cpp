#include <brovand/modes/default/bridge_glue.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <cmath>

namespace blog = brovand_common::log;

namespace brovand::bridge_glue {

namespace {

namespace ascii_case = brovand_common::ascii_case;

constexpr const char* TARGET = "brovand::bridge_glue";

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

DaemonBridgeStatus::DaemonBridgeStatus(brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                                       brovand_common::sync::watch::Receiver<brovand::daemon::PowerReading> power)
    : m_runtime(std::move(runtime)), m_power(std::move(power)) {}

std::uint64_t DaemonBridgeStatus::uptime_s() const { return m_runtime.borrow()->uptime_s; }

std::string DaemonBridgeStatus::mode() const { return is_heating() ? "mining_heating" : "mining"; }

bool DaemonBridgeStatus::is_heating() const { return m_runtime.borrow()->mining_flag == 0; }

std::optional<float> DaemonBridgeStatus::miner_temperature_c() const {
    std::vector<std::optional<float>> temps;
    {
        auto state = m_runtime.borrow();
        temps.reserve(state->chains.size());
        for (const auto& chain : state->chains) temps.push_back(chain.temp_c);
    }
    std::optional<float> hottest;
    for (const auto& t : temps) {
        if (!t || !positive_finite(*t)) continue;
        if (!hottest || *t > *hottest) hottest = *t;
    }
    return hottest;
}

std::optional<std::uint16_t> DaemonBridgeStatus::power_w() const {
    brovand::daemon::PowerReading reading;
    {
        auto current = m_power.borrow();
        reading = *current;
    }
    if (!positive_finite(reading.watts)) return std::nullopt;
    const auto provenance = brovand_autotuner::power_budget::classify_power_source(reading.source, reading.calibrated);
    using brovand_autotuner::power_budget::PowerProvenance;
    if (provenance != PowerProvenance::PsuReported && provenance != PowerProvenance::SensorMeasured) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::min(reading.watts, 65535.0));
}

std::optional<double> DaemonBridgeStatus::hashrate_ths() const {
    const double ghs = m_runtime.borrow()->hashrate_ghs;
    if (!positive_finite(ghs)) return std::nullopt;
    return ghs / 1000.0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DaemonBridgeStatus::share_counts() const {
    auto state = m_runtime.borrow();
    return std::pair{state->accepted, state->rejected};
}

std::optional<std::uint32_t> DaemonBridgeStatus::fan_speed_rpm() const {
    const std::uint32_t rpm = m_runtime.borrow()->fans.rpm;
    if (rpm == 0) return std::nullopt;
    return rpm;
}

std::optional<float> DaemonBridgeStatus::asic_frequency_mhz() const {
    std::uint16_t mhz = 0;
    {
        auto state = m_runtime.borrow();
        for (const auto& chain : state->chains) {
            if (chain.frequency_mhz != 0) {
                mhz = chain.frequency_mhz;
                break;
            }
        }
    }
    if (mhz == 0) return std::nullopt;
    return static_cast<float>(mhz);
}

std::optional<float> DaemonBridgeStatus::asic_voltage_v() const { return std::nullopt; }

DaemonBridgeThermal::DaemonBridgeThermal(std::shared_ptr<brovand_api::AppState> state) : m_state(std::move(state)) {}

void DaemonBridgeThermal::set_room_temp_c10(std::uint32_t temp_c10) {
    if (m_state && m_state->room_temp_tenths) m_state->room_temp_tenths->store(temp_c10);
}

std::string model_slug(std::string_view model) {
    std::string slug = ascii_case::to_lower(model);
    for (char& c : slug) {
        if (c == '/' || c == ' ') c = '-';
    }
    constexpr std::string_view PREFIX = "antminer-";
    for (auto pos = slug.find(PREFIX); pos != std::string::npos; pos = slug.find(PREFIX)) {
        slug.erase(pos, PREFIX.size());
    }
    return slug;
}

std::string device_id(std::string_view model, std::string_view mac) {
    std::string hex;
    for (char c : mac) {
        if (c != ':') hex.push_back(c);
    }
    return "brovaos-" + model_slug(model) + "-" + ascii_case::to_lower(hex);
}

brovand_bridge::task::BridgeIdentity bridge_identity(const brovand::config::BrovandConfig& config,
                                                     const brovand_common::fs::Root& root) {
    brovand_bridge::task::BridgeIdentity identity;
    identity.model = config.mining.model && !config.mining.model->empty() ? *config.mining.model : "brovaos-miner";
    const auto mac = brovand_common::fs::read_to_string(root, "/sys/class/net/eth0/address");
    identity.mac = mac ? ascii_case::to_upper(brovand_common::text::trim(*mac)) : std::string("00:00:00:00:00:00");
    const auto host = brovand_common::fs::read_to_string(root, "/etc/hostname");
    const std::string_view host_text = host ? brovand_common::text::trim(*host) : std::string_view();
    identity.hostname = host_text.empty() ? std::string("brovaos") : std::string(host_text);
    identity.http_port = config.api.http_port;
    identity.device_id = device_id(identity.model, identity.mac);
    return identity;
}

brovand_bridge::task::BridgeSettings bridge_settings(const brovand::config::BridgeConfig& config) {
    brovand_bridge::task::BridgeSettings settings;
    settings.enabled = config.enabled;
    settings.gateway_override = config.gateway_override;
    settings.heartbeat_interval_s = config.heartbeat_interval_s;
    settings.telemetry_poll_heating_s = config.telemetry_poll_heating_s;
    settings.telemetry_poll_idle_s = config.telemetry_poll_idle_s;
    settings.feed_thermal = config.feed_thermal;
    return settings;
}

std::optional<brovand_bridge::crypto::UnitSecret> read_unit_secret() {
    const auto value = brovand_common::env::var("BROVA_BRIDGE_UNIT_SECRET");
    if (!value) return std::nullopt;
    const std::string_view text = brovand_common::text::trim(*value);
    if (text.empty()) return std::nullopt;
    auto secret = brovand_bridge::crypto::decode_unit_secret(text);
    if (!secret) {
        // Only the decoder's text: never the value.
        BROVAND_WARN(TARGET, "BROVA_BRIDGE_UNIT_SECRET set but not valid base32-32B; ignoring",
                     blog::text("error", secret.error().message()));
        return std::nullopt;
    }
    return std::move(*secret);
}

bool start_bridge_client(const brovand::config::BrovandConfig& config, const brovand_common::fs::Root& root,
                         BridgeStartInputs inputs, brovand_common::runtime::TaskScope& scope) {
    if (!config.bridge.enabled) return false;
    auto settings = bridge_settings(config.bridge);
    auto identity = bridge_identity(config, root);
    // The decoded key moves into the identity, which wipes it when it goes.
    identity.unit_key = read_unit_secret();
    auto status = std::make_shared<DaemonBridgeStatus>(std::move(inputs.runtime), std::move(inputs.power));
    auto sink = std::make_shared<DaemonBridgeThermal>(std::move(inputs.app_state));
    brovand_bridge::task::BridgeSeams seams{std::move(inputs.clock), std::move(inputs.runner), {}};
    BROVAND_INFO(TARGET, "BROVA Expansion Pack bridge client enabled — watching for bridge gateway");
    (void)scope.spawn(brovand_bridge::task::run(std::move(settings), std::move(status), std::move(sink),
                                                std::move(inputs.shutdown), std::move(identity), std::move(seams)));
    return true;
}

}  // namespace brovand::bridge_glue

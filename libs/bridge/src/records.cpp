#include <brovand_bridge/records.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/json_reader.hpp>

namespace brovand_bridge::records {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<PairResponse>& decode_spec(std::type_identity<PairResponse>) {
    static const auto spec = decode::record<PairResponse>(
        "PairResponse", UnknownKeys::Skip,
        {field<&PairResponse::ok>("ok"), field<&PairResponse::bridge_name>("bridge_name"),
         field<&PairResponse::proxy_url>("proxy_url"), field<&PairResponse::telemetry_url>("telemetry_url")});
    return spec;
}

const decode::RecordSpec<HeartbeatResponse>& decode_spec(std::type_identity<HeartbeatResponse>) {
    static const auto spec = decode::record<HeartbeatResponse>(
        "HeartbeatResponse", UnknownKeys::Skip,
        {field<&HeartbeatResponse::ok>("ok"), field<&HeartbeatResponse::paired>("paired")});
    return spec;
}

const decode::RecordSpec<HealthMiner>& decode_spec(std::type_identity<HealthMiner>) {
    static const auto spec =
        decode::record<HealthMiner>("HealthMiner", UnknownKeys::Skip, {field<&HealthMiner::paired>("paired")});
    return spec;
}

const decode::RecordSpec<HealthResponse>& decode_spec(std::type_identity<HealthResponse>) {
    static const auto spec = decode::record<HealthResponse>(
        "HealthResponse", UnknownKeys::Skip,
        {field<&HealthResponse::ok>("ok"), field<&HealthResponse::version>("version"),
         field<&HealthResponse::product>("product"), field<&HealthResponse::uptime_s>("uptime_s"),
         field<&HealthResponse::miner>("miner")});
    return spec;
}

const decode::RecordSpec<BridgeTemperature>& decode_spec(std::type_identity<BridgeTemperature>) {
    static const auto spec = decode::record<BridgeTemperature>(
        "BridgeTemperature", UnknownKeys::Skip,
        {field<&BridgeTemperature::sensor>("sensor"), field<&BridgeTemperature::present>("present"),
         field<&BridgeTemperature::status>("status"),
         field<&BridgeTemperature::external_temperature_c>("external_temperature_c"),
         field<&BridgeTemperature::last_sample_age_ms>("last_sample_age_ms")});
    return spec;
}

const decode::RecordSpec<TemperatureFeedback>& decode_spec(std::type_identity<TemperatureFeedback>) {
    static const auto spec = decode::record<TemperatureFeedback>("TemperatureFeedback", UnknownKeys::Skip,
                                                                 {field<&TemperatureFeedback::enabled>("enabled")});
    return spec;
}

const decode::RecordSpec<BridgeAccessories>& decode_spec(std::type_identity<BridgeAccessories>) {
    static const auto spec = decode::record<BridgeAccessories>(
        "BridgeAccessories", UnknownKeys::Skip,
        {field<&BridgeAccessories::temperature_feedback>("temperature_feedback")});
    return spec;
}

const decode::RecordSpec<TelemetryPairing>& decode_spec(std::type_identity<TelemetryPairing>) {
    static const auto spec = decode::record<TelemetryPairing>("TelemetryPairing", UnknownKeys::Skip,
                                                              {field<&TelemetryPairing::paired>("paired")});
    return spec;
}

const decode::RecordSpec<BridgeTelemetry>& decode_spec(std::type_identity<BridgeTelemetry>) {
    static const auto spec = decode::record<BridgeTelemetry>(
        "BridgeTelemetry", UnknownKeys::Skip,
        {field<&BridgeTelemetry::ok>("ok"), field<&BridgeTelemetry::bridge_name>("bridge_name"),
         field<&BridgeTelemetry::firmware_version>("firmware_version"),
         field<&BridgeTelemetry::temperature>("temperature"), field<&BridgeTelemetry::accessories>("accessories"),
         field<&BridgeTelemetry::pairing>("pairing")});
    return spec;
}

namespace {

template <class T>
std::expected<T, DecodeError> decode_body(std::string_view body) {
    auto r = brovand_common::json::from_str<T>(body);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace

std::expected<PairResponse, DecodeError> decode_pair_response(std::string_view body) {
    return decode_body<PairResponse>(body);
}
std::expected<HeartbeatResponse, DecodeError> decode_heartbeat_response(std::string_view body) {
    return decode_body<HeartbeatResponse>(body);
}
std::expected<HealthResponse, DecodeError> decode_health_response(std::string_view body) {
    return decode_body<HealthResponse>(body);
}
std::expected<BridgeTelemetry, DecodeError> decode_telemetry(std::string_view body) {
    return decode_body<BridgeTelemetry>(body);
}

}  // namespace brovand_bridge::records

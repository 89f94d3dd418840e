#include "mqtt_session.hpp"

#include <brovand_api/routes/energy/solar_providers.hpp>
#include <brovand_common/mqtt_session.hpp>

#include <fmt/format.h>

#include <chrono>

namespace brovand::solar::mqtt {

namespace common = brovand_common::mqtt;

std::expected<void, Failure> collect(const SessionParams& params, const std::function<bool(const Message&)>& on_msg) {
    using namespace std::chrono;
    const auto unix_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    common::SessionOptions options;
    options.client_id = fmt::format("brovaos-solar-{}", unix_ms < 0 ? 0 : unix_ms);
    options.host = params.host;
    options.port = params.port;
    if (!params.api_key.empty()) brovand_api::rest::set_solar_mqtt_credentials(options, params.api_key);
    options.topic_filter = params.topic_filter;
    options.window = params.window;
    options.send_disconnect = true;
    auto ran = common::collect_session(options, [&on_msg](const common::SessionMessage& m) {
        return on_msg(Message{m.topic, m.payload});
    });
    if (!ran) {
        const FailureStage stage =
            ran.error().stage == common::SessionFailureStage::Subscribe ? FailureStage::Subscribe : FailureStage::Polling;
        return std::unexpected(Failure{stage, std::move(ran.error().text)});
    }
    return {};
}

}  // namespace brovand::solar::mqtt

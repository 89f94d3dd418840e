#pragma once
// What the bridge tests share: the unit key, a virtual clock on a test
// context, and an accessory on loopback that checks the signatures.

#include <brovand_bridge/client.hpp>
#include <brovand_bridge/sim/accessory.hpp>
#include <brovand_bridge/status.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace bridge_test {

inline brovand_bridge::crypto::UnitSecret test_key() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return brovand_bridge::crypto::UnitSecret(bytes);
}

// Short limits: a stalled reply costs a fraction of a second of real time.
inline brovand_bridge::client::Timeouts short_timeouts() {
    using std::chrono::milliseconds;
    return {milliseconds(1500), milliseconds(300), milliseconds(300)};
}

struct Fixture {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_bridge::sim::BridgeAccessorySim accessory{test_key()};
    brovand_common::sim::CaptureSubscriber capture;

    [[nodiscard]] brovand_bridge::client::BridgeClient client(const std::string& gateway) const {
        return *brovand_bridge::client::BridgeClient::create(gateway, clock, short_timeouts());
    }
    [[nodiscard]] brovand_bridge::client::BridgeClient client() const { return client(accessory.gateway()); }
    [[nodiscard]] std::size_t count(std::string_view message) const { return capture.with_message(message).size(); }
};

// A miner whose numbers the test sets.
class FakeStatus final : public brovand_bridge::BridgeStatusSource {
public:
    explicit FakeStatus(const brovand_common::clock::Clock* clock = nullptr) : m_clock(clock) {}
    std::uint64_t uptime = 3600;
    std::string mode_text = "mining";
    bool heating = false;
    std::optional<float> temperature;
    std::optional<std::uint16_t> power;
    std::optional<double> hashrate;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shares;
    std::optional<std::string> best;
    std::optional<std::uint64_t> height;
    std::optional<std::uint32_t> fan;
    std::optional<float> frequency;
    std::optional<float> voltage;
    std::optional<std::uint64_t> found;

    [[nodiscard]] std::uint64_t uptime_s() const override { return uptime; }
    [[nodiscard]] std::string mode() const override { return mode_text; }
    [[nodiscard]] bool is_heating() const override {
        std::lock_guard lock(m_mutex);
        if (m_clock) m_heating_reads.push_back(m_clock->now());
        return heating;
    }
    [[nodiscard]] std::optional<float> miner_temperature_c() const override { return temperature; }
    [[nodiscard]] std::optional<std::uint16_t> power_w() const override { return power; }
    [[nodiscard]] std::optional<double> hashrate_ths() const override { return hashrate; }
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> share_counts() const override {
        return shares;
    }
    [[nodiscard]] std::optional<std::string> best_difficulty() const override { return best; }
    [[nodiscard]] std::optional<std::uint64_t> block_height() const override { return height; }
    [[nodiscard]] std::optional<std::uint32_t> fan_speed_rpm() const override { return fan; }
    [[nodiscard]] std::optional<float> asic_frequency_mhz() const override { return frequency; }
    [[nodiscard]] std::optional<float> asic_voltage_v() const override { return voltage; }
    [[nodiscard]] std::optional<std::uint64_t> block_found_height() const override { return found; }

    // When each telemetry poll asked for the mode.
    [[nodiscard]] std::vector<brovand_common::clock::Instant> heating_reads() const {
        std::lock_guard lock(m_mutex);
        return m_heating_reads;
    }

private:
    const brovand_common::clock::Clock* m_clock;
    mutable std::mutex m_mutex;
    mutable std::vector<brovand_common::clock::Instant> m_heating_reads;
};

class RecordingSink final : public brovand_bridge::BridgeThermalSink {
public:
    void set_room_temp_c10(std::uint32_t temp_c10) override {
        std::lock_guard lock(m_mutex);
        m_values.push_back(temp_c10);
    }
    [[nodiscard]] std::vector<std::uint32_t> values() const {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_values;
};

}  // namespace bridge_test

#pragma once
// Hash-chain voltage helpers shared between the mining loop and the API:
// the registry of voltages read back from each chain's voltage controller,
// the refusals of controller voltage replies that cannot be trusted, and the
// chains whose controllers get an extra heartbeat.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brovand_common::misc {

// Monotonic time, the clock the registry's ages are measured on.
using Instant = std::chrono::steady_clock::time_point;

// Highest voltage the chain's dsPIC controller can set; a decoded reply above
// it was misframed.
inline constexpr std::uint16_t DSPIC_MAX_MV = 15140;
// The controller's read-voltage command, echoed by a bare reply.
inline constexpr std::uint8_t CMD_READ_VOLTAGE = 0x3B;
// A readback older than this is stale: the API shows the commanded voltage.
inline constexpr std::chrono::seconds SETPOINT_FRESH_FOR{90};

struct ChainSetpoint {
    Instant recorded_at;
    std::uint16_t value_mv = 0;
    bool fw_8a = false;  // the controller runs firmware 0x8A

    friend bool operator==(const ChainSetpoint&, const ChainSetpoint&) = default;
};

// Last voltage read back per chain id. The mining loop writes, API tasks read
// copies; the lock is held only for the copy or the update.
class ChainSetpointRegistry {
public:
    // Stores (now, value, flag) for the chain, replacing any earlier entry.
    void record(std::uint8_t chain_id, std::uint16_t value_mv, bool fw_8a, Instant now);

    // Every entry as stored.
    [[nodiscard]] std::map<std::uint8_t, ChainSetpoint> snapshot() const;

    // The entries a status reader may show as measured: at most
    // SETPOINT_FRESH_FOR old at `now` (one stamped after `now` counts as age
    // 0) and between 1 and DSPIC_MAX_MV mV.
    [[nodiscard]] std::map<std::uint8_t, ChainSetpoint> fresh(Instant now) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint8_t, ChainSetpoint> m_entries;
};

// The process-wide registry, created empty on first use and never destroyed.
[[nodiscard]] ChainSetpointRegistry& chain_setpoint_registry();

// Records a readback in the process-wide registry, stamped with the current
// monotonic time.
void record_chain_setpoint(std::uint8_t chain_id, std::uint16_t value_mv, bool fw_8a);

// Refusal of a bare-form reply to the read-voltage command.
struct BareVoltageReplyError {
    enum class Kind : std::uint8_t { NotBareShape, AboveMax };

    Kind kind = Kind::NotBareShape;
    std::uint8_t cmd_echo = 0;  // NotBareShape
    std::uint8_t expected = CMD_READ_VOLTAGE;
    std::uint16_t decoded_mv = 0;  // AboveMax
    std::uint16_t max_mv = DSPIC_MAX_MV;

    [[nodiscard]] static BareVoltageReplyError not_bare_shape(std::uint8_t cmd_echo,
                                                             std::uint8_t expected = CMD_READ_VOLTAGE);
    [[nodiscard]] static BareVoltageReplyError above_max(std::uint16_t decoded_mv,
                                                        std::uint16_t max_mv = DSPIC_MAX_MV);

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const BareVoltageReplyError&, const BareVoltageReplyError&) = default;
};

// Refusal of a framed reply to the measure-voltage (ADC) command.
struct FramedAdcReplyError {
    enum class Tag : std::uint16_t { TooShort = 0, BelowZero = 1, DeadRail = 2, AboveMax = 3 };

    Tag tag = Tag::TooShort;
    std::size_t length = 0;  // TooShort: reply bytes received
    std::uint16_t raw = 0;  // BelowZero, DeadRail, AboveMax
    std::uint32_t decoded_mv = 0;  // AboveMax
    std::uint16_t max_mv = DSPIC_MAX_MV;  // AboveMax

    [[nodiscard]] static FramedAdcReplyError too_short(std::size_t length);
    [[nodiscard]] static FramedAdcReplyError below_zero(std::uint16_t raw);
    [[nodiscard]] static FramedAdcReplyError dead_rail(std::uint16_t raw);
    [[nodiscard]] static FramedAdcReplyError above_max(std::uint16_t raw, std::uint32_t decoded_mv,
                                                      std::uint16_t max_mv = DSPIC_MAX_MV);

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const FramedAdcReplyError&, const FramedAdcReplyError&) = default;
};

// Chain ids besides the primary whose controllers also get a heartbeat: the
// secondary's id when it is present and differs from the primary's.
[[nodiscard]] std::vector<std::uint8_t> extra_heartbeat_chain_ids(std::uint8_t primary, bool secondary_present,
                                                                  std::uint8_t secondary);

}  // namespace brovand_common::misc

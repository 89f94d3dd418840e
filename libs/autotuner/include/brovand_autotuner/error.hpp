#pragma once
// The one error type of the autotuner. Tuning operations, the profile store
// and the resume-state file return their value or a TunerError; nothing is
// thrown. Its display text is what the logs and the API show, so the texts are
// part of the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <brovand_asic/error.hpp>

namespace brovand_autotuner {

// Where a requested operating point falls outside the SKU's PVT envelope.
struct PvtEnvelopeViolation {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
    std::string sku;
    std::uint16_t min_freq_mhz = 0;
    std::uint16_t max_freq_mhz = 0;
    std::uint16_t min_voltage_mv = 0;
    std::uint16_t max_voltage_mv = 0;

    friend bool operator==(const PvtEnvelopeViolation&, const PvtEnvelopeViolation&) = default;
};

class TunerError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        Asic,
        ProfileIo,
        ProfileParse,
        StatsTimeout,
        Config,
        ChainUnavailable,
        OutsidePvtEnvelope,
    };

    // "ASIC error: <the chip layer's text>"
    [[nodiscard]] static TunerError asic(brovand_asic::AsicError error);
    // An operating-system failure on an autotuner file:
    // "profile I/O error: No such file or directory (os error 2)".
    [[nodiscard]] static TunerError profile_io(int errnum);
    // An I/O failure that carries no errno ("stream did not contain valid
    // UTF-8"), displayed the same way.
    [[nodiscard]] static TunerError profile_io_text(std::string text);
    // "profile parse error: <the JSON error's text>"
    [[nodiscard]] static TunerError profile_parse(std::string json_error);
    // "stats timeout: no chip data received in 30s"
    [[nodiscard]] static TunerError stats_timeout(std::uint64_t seconds);
    // "config error: <text>"
    [[nodiscard]] static TunerError config(std::string text);
    // "chain 7 not available for tuning"
    [[nodiscard]] static TunerError chain_unavailable(std::uint8_t chain_id);
    // "(700 MHz, 13000 mV) outside PVT envelope for SKU BHB42601 (valid:
    // 400-650 MHz @ 12000-14500 mV)"
    [[nodiscard]] static TunerError outside_pvt_envelope(PvtEnvelopeViolation violation);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    // Asic only.
    [[nodiscard]] const brovand_asic::AsicError* asic_error() const noexcept { return m_asic ? &*m_asic : nullptr; }
    // ProfileIo built from an errno.
    [[nodiscard]] std::optional<int> errnum() const noexcept { return m_errnum; }
    // ProfileIo's I/O text, ProfileParse's JSON text, Config's text.
    [[nodiscard]] const std::string& detail() const noexcept { return m_detail; }
    // StatsTimeout.
    [[nodiscard]] std::uint64_t seconds() const noexcept { return m_seconds; }
    // ChainUnavailable.
    [[nodiscard]] std::uint8_t chain_id() const noexcept { return m_chain_id; }
    // OutsidePvtEnvelope.
    [[nodiscard]] const std::optional<PvtEnvelopeViolation>& pvt() const noexcept { return m_pvt; }

    // The one-line display text.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const TunerError&, const TunerError&) = default;

private:
    explicit TunerError(Kind kind) noexcept : m_kind(kind) {}

    Kind m_kind;
    std::optional<brovand_asic::AsicError> m_asic;
    std::optional<int> m_errnum;
    std::string m_detail;
    std::uint64_t m_seconds = 0;
    std::uint8_t m_chain_id = 0;
    std::optional<PvtEnvelopeViolation> m_pvt;
};

}  // namespace brovand_autotuner

template <>
struct fmt::formatter<brovand_autotuner::TunerError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brovand_autotuner::TunerError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

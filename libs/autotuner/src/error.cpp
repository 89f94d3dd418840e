/*
 * Builds the autotuner's error values and renders them as text. Each factory sets a kind and only
 * the members that belong to it, and to_string picks the members to read by that kind. A new kind
 * therefore needs a factory and a matching case that agree on which member carries the data.
 */
#include <brovand_autotuner/error.hpp>

#include <utility>

#include <brovand_common/error.hpp>

namespace brovand_autotuner {

TunerError TunerError::asic(brovand_asic::AsicError error) {
    TunerError e(Kind::Asic);
    e.m_asic = std::move(error);
    return e;
}

// Keeps the number as well as its text. The text is looked up here, so to_string does not depend
// on the errno of a later moment.
TunerError TunerError::profile_io(int errnum) {
    TunerError e(Kind::ProfileIo);
    e.m_errnum = errnum;
    e.m_detail = brovand_common::os_error_text(errnum);
    return e;
}

// For I/O failures described by text alone; m_errnum keeps its default, and the message gets the
// same prefix as above.
TunerError TunerError::profile_io_text(std::string text) {
    TunerError e(Kind::ProfileIo);
    e.m_detail = std::move(text);
    return e;
}

TunerError TunerError::profile_parse(std::string json_error) {
    TunerError e(Kind::ProfileParse);
    e.m_detail = std::move(json_error);
    return e;
}

TunerError TunerError::stats_timeout(std::uint64_t seconds) {
    TunerError e(Kind::StatsTimeout);
    e.m_seconds = seconds;
    return e;
}

TunerError TunerError::config(std::string text) {
    TunerError e(Kind::Config);
    e.m_detail = std::move(text);
    return e;
}

TunerError TunerError::chain_unavailable(std::uint8_t chain_id) {
    TunerError e(Kind::ChainUnavailable);
    e.m_chain_id = chain_id;
    return e;
}

TunerError TunerError::outside_pvt_envelope(PvtEnvelopeViolation violation) {
    TunerError e(Kind::OutsidePvtEnvelope);
    e.m_pvt = std::move(violation);
    return e;
}

std::string TunerError::to_string() const {
    switch (m_kind) {
        case Kind::Asic:
            return "ASIC error: " + (m_asic ? m_asic->to_string() : std::string());
        case Kind::ProfileIo:
            return "profile I/O error: " + m_detail;
        case Kind::ProfileParse:
            return "profile parse error: " + m_detail;
        case Kind::StatsTimeout:
            return fmt::format("stats timeout: no chip data received in {}s", m_seconds);
        case Kind::Config:
            return "config error: " + m_detail;
        case Kind::ChainUnavailable:
            return fmt::format("chain {} not available for tuning", m_chain_id);
        case Kind::OutsidePvtEnvelope: {
            // An absent violation falls back to a default one, so rendering never reads an empty
            // optional.
            const PvtEnvelopeViolation v = m_pvt.value_or(PvtEnvelopeViolation{});
            return fmt::format("({} MHz, {} mV) outside PVT envelope for SKU {} (valid: {}-{} MHz @ {}-{} mV)",
                               v.freq_mhz, v.voltage_mv, v.sku, v.min_freq_mhz, v.max_freq_mhz, v.min_voltage_mv,
                               v.max_voltage_mv);
        }
    }
    // Reached only if m_kind matches none of the cases, since each of them returns.
    return {};
}

}  // namespace brovand_autotuner

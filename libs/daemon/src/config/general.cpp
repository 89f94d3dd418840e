#include <brovand/config/general.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <ostream>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

const d::RecordSpec<GeneralConfig>& decode_spec(std::type_identity<GeneralConfig>) {
    static const d::RecordSpec<GeneralConfig> spec = d::record<GeneralConfig>(
        "GeneralConfig", d::UnknownKeys::Refuse,
        {d::field<&GeneralConfig::hostname>("hostname"), d::field<&GeneralConfig::log_level>("log_level"),
         d::field<&GeneralConfig::schema_version>("schema_version")});
    return spec;
}

const d::RecordSpec<LoggingConfig>& decode_spec(std::type_identity<LoggingConfig>) {
    static const d::RecordSpec<LoggingConfig> spec = d::record<LoggingConfig>(
        "LoggingConfig", d::UnknownKeys::Refuse, {d::field<&LoggingConfig::mask_logs>("mask_logs")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, const GeneralConfig& c) {
    return os << text::debug_struct("GeneralConfig")
                     .field("hostname", text::debug(c.hostname))
                     .field("log_level", text::debug(c.log_level))
                     .field("schema_version", text::debug(c.schema_version))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const LoggingConfig& c) {
    return os << text::debug_struct("LoggingConfig").field("mask_logs", text::debug(c.mask_logs)).finish();
}

}  // namespace brovand::config

#include <brovand_hal/adc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/text.hpp>
#include <brovand_hal/ina226.hpp>

namespace text = brovand_common::text;
namespace fs = brovand_common::fs;

namespace brovand_hal::adc {

namespace {

// The whole of a regular file of at most SYSFS_ADC_MAX_BYTES. The path can
// come from an API request, so nothing else (a device node, a FIFO, a large
// file) is read.
HalResult<std::string> read_small_regular_file(const fs::Root& root, const std::string& path) {
    if (fs::FsHooks* hooks = root.hooks()) {
        if (auto scripted = hooks->on_read(path)) {
            if (!*scripted) return std::unexpected(HalError::device_open(path, OsError::from_errno(scripted->error())));
            if (scripted->value().size() > SYSFS_ADC_MAX_BYTES) {
                return std::unexpected(HalError::other(
                    fmt::format("sysfs ADC file {} is larger than {} bytes", path, SYSFS_ADC_MAX_BYTES)));
            }
            return std::move(**scripted);
        }
    }
    const std::string real = root.resolve(path).string();
    fs::Fd fd(fs::open_fd(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return std::unexpected(HalError::device_open(path, OsError::from_errno(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(HalError::device_open(path, OsError::from_errno(errno)));
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(HalError::other(fmt::format("sysfs ADC path {} is not a regular file", path)));
    }
    std::string content;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(HalError::device_open(path, OsError::from_errno(errno)));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > SYSFS_ADC_MAX_BYTES) {
            return std::unexpected(
                HalError::other(fmt::format("sysfs ADC file {} is larger than {} bytes", path, SYSFS_ADC_MAX_BYTES)));
        }
    }
    return content;
}

}  // namespace

SysfsAdcBackend::SysfsAdcBackend(fs::Root root, const AdcBackendConfig::Sysfs& config)
    : m_root(std::move(root)), m_path(config.voltage_path) {
    const unsigned bits = std::min<unsigned>(config.bits, 24);
    const auto full_scale = static_cast<float>(std::uint32_t{1} << bits);
    m_scale = config.vref * config.voltage_divider / full_scale;
}

HalResult<AdcReading> SysfsAdcBackend::read() {
    auto content = read_small_regular_file(m_root, m_path);
    if (!content) return std::unexpected(std::move(content.error()));
    // A count that does not parse is a sensor fault, not 0 V: the off-grid
    // controller would take that for a dead battery. The content stays out
    // of the message (the path may point anywhere).
    const auto count = text::parse_int<std::uint32_t>(text::trim(*content));
    if (!count) {
        return std::unexpected(
            HalError::other(fmt::format("sysfs ADC value in {} is not an unsigned 32-bit count", m_path)));
    }
    return AdcReading{static_cast<float>(*count) * m_scale, 0.0F, 0.0F};
}

SimulatedAdcBackend::SimulatedAdcBackend(const AdcBackendConfig::Simulated& config)
    : m_voltage_v(config.voltage_v), m_current_a(config.current_a) {}

HalResult<AdcReading> SimulatedAdcBackend::read() {
    return AdcReading{m_voltage_v, m_current_a, m_voltage_v * m_current_a};
}

HalResult<std::unique_ptr<AdcBackend>> open_adc_backend(const HwEnv& env, const AdcBackendConfig& config) {
    if (const auto* sim = std::get_if<AdcBackendConfig::Simulated>(&config.backend)) {
        return std::unique_ptr<AdcBackend>(std::make_unique<SimulatedAdcBackend>(*sim));
    }
    if (const auto* sysfs = std::get_if<AdcBackendConfig::Sysfs>(&config.backend)) {
        return std::unique_ptr<AdcBackend>(std::make_unique<SysfsAdcBackend>(env.root, *sysfs));
    }
    auto ina = ina226::Ina226Backend::open(env, std::get<AdcBackendConfig::Ina226>(config.backend));
    if (!ina) return std::unexpected(std::move(ina.error()));
    return std::unique_ptr<AdcBackend>(std::move(*ina));
}

HalResult<float> read_iio_attribute(const fs::Root& root, std::string_view name) {
    const std::string path = fmt::format("{}/{}", IIO_DEVICE_DIR, name);
    auto content = fs::read_to_string(root, path);
    if (!content) {
        const auto& chain = content.error().chain();
        const std::string& io = chain.empty() ? content.error().message() : chain.back();
        return std::unexpected(HalError::xadc(fmt::format("failed to read {}: {}", name, io)));
    }
    const std::string_view trimmed = text::trim(*content);
    const auto value = text::parse_f32(trimmed);
    if (!value) {
        return std::unexpected(
            HalError::xadc(fmt::format("failed to parse {} ('{}'): {}", name, trimmed, value.error().message())));
    }
    if (!std::isfinite(*value)) {
        return std::unexpected(
            HalError::xadc(fmt::format("{} produced non-finite value ({})", name, text::display_f32(*value))));
    }
    return *value;
}

HalResult<float> read_soc_temperature_c(const fs::Root& root) {
    const auto raw = read_iio_attribute(root, "in_temp0_raw");
    if (!raw) return raw;
    const auto offset = read_iio_attribute(root, "in_temp0_offset");
    if (!offset) return offset;
    const auto scale = read_iio_attribute(root, "in_temp0_scale");
    if (!scale) return scale;
    const float celsius = (*raw + *offset) * *scale / 1000.0F;
    if (!std::isfinite(celsius)) {
        return std::unexpected(
            HalError::xadc(fmt::format("in_temp0_celsius produced non-finite value ({})", text::display_f32(celsius))));
    }
    return celsius;
}

}  // namespace brovand_hal::adc

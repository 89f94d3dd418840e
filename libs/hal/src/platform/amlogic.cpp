/*
 * Identifies an Amlogic control board, switches its power supply and reads its temperature
 * sensors. Detection asks a marker file, then the vendor configuration, then the device tree, and
 * takes the first answer; a model it cannot place is refused, not guessed. Power-up drives a GPIO,
 * checks it by readback and then sends PMBus commands, and a failure among those commands leads to
 * a power-down. The sensor and status queries at the end treat failures as missing data, so they
 * return fewer or no values instead of an error.
 */
#include <brovand_hal/platform/amlogic.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/device.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;
namespace text = brovand_common::text;
using std::chrono::milliseconds;

namespace brovand_hal::platform::amlogic {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::amlogic";
constexpr std::array<std::string_view, 3> SERIAL_PORTS = {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS4"};
constexpr std::string_view PLATFORM_MARKER = "/etc/brovaos-platform";
constexpr std::string_view VENDOR_CONFIG = "/etc/bosminer.toml";
constexpr std::string_view DT_MODEL = "/proc/device-tree/model";
constexpr std::uint8_t PMBUS_STATUS_WORD = 0x79;

using Sleep = std::function<void(milliseconds)>;

// The lambda keeps its own copy of the clock pointer and holds no reference to env.
Sleep sleep_of(const HwEnv& env) {
    return [clock = env.clock](milliseconds d) { clock->sleep(d); };
}

using brovand_common::hex2;
using brovand_common::hex4;

// Plain range checks do not depend on the locale and accept negative char values, for which
// std::isalnum is undefined.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Profile { S19kPro, S21 };

// Both supported models share these ports and line numbers, and only the name differs.
AmlogicPlatform profile(std::string_view name) {
    AmlogicPlatform p;
    p.name = std::string(name);
    p.chains = {
        {0, "/dev/ttyS1", 115200, 439, 454, std::nullopt},
        {1, "/dev/ttyS2", 115200, 440, 455, std::nullopt},
        {2, "/dev/ttyS4", 115200, 441, 456, std::nullopt},
    };
    p.hwmon_path = "/sys/class/hwmon/hwmon0";
    p.has_pic = false;
    // A starting value: detect() replaces it with the class derived from the platform subtype.
    p.voltage_controller = subtype::VoltageControllerKind::NoPic;
    return p;
}

// A missing file and an unknown token both give nullopt, so the caller moves on to the next
// source.
std::optional<Profile> from_marker(const fs::Root& root) {
    auto content = fs::read_to_string(root, PLATFORM_MARKER);
    if (!content) return std::nullopt;
    const std::string_view token = text::trim(*content);
    BROVAND_DEBUG(TARGET, "Read /etc/brovaos-platform", blog::text("platform", token));
    // The whole trimmed token must match. The S19 XP token shares the S19k Pro profile.
    if (token == "am3-aml" || token == "am3-aml-s21") return Profile::S21;
    if (token == "am3-aml-s19k" || token == "am3-aml-s19xp") return Profile::S19kPro;
    BROVAND_DEBUG(TARGET, "/etc/brovaos-platform did not match a known token; falling back",
                  blog::text("platform", token));
    return std::nullopt;
}

std::optional<Profile> from_vendor_config(const fs::Root& root) {
    auto content = fs::read_to_string(root, VENDOR_CONFIG);
    if (!content) return std::nullopt;
    // The file is searched as lower-case text and not parsed, so the model name may stand on any
    // line as long as the word "model" occurs somewhere. S21 models are not looked for here and
    // are left to the device tree.
    const std::string lower = brovand_common::ascii_case::to_lower(*content);
    if (lower.find("model") == std::string::npos) return std::nullopt;
    if (lower.find("s19k pro") != std::string::npos) {
        BROVAND_INFO(TARGET, "Detected S19K Pro from /etc/bosminer.toml model field");
        return Profile::S19kPro;
    }
    if (lower.find("s19 xp") != std::string::npos || lower.find("s19xp") != std::string::npos) {
        BROVAND_INFO(TARGET, "Detected S19 XP from /etc/bosminer.toml model field");
        return Profile::S19kPro;
    }
    return std::nullopt;
}

HalResult<Profile> from_device_tree(const fs::Root& root) {
    // An unreadable file becomes an empty string, which is rejected below as a missing model.
    // Device tree strings end in NUL bytes, and these have to go before trimming because they
    // would shield any whitespace in front of them.
    std::string model = fs::read_to_string(root, DT_MODEL).value_or(std::string());
    while (!model.empty() && model.back() == '\0') model.pop_back();
    std::string normalized;
    for (char c : brovand_common::ascii_case::to_lower(text::trim(model))) {
        // Spaces and punctuation are dropped so that spelling variants compare equal: "Antminer
        // S19k Pro" becomes "antminers19kpro".
        if (c == '+' || is_ascii_alnum(c)) normalized.push_back(c);
    }
    BROVAND_DEBUG(TARGET, "Device tree model", blog::text("model", model), blog::text("normalized", normalized));
    const auto has = [&normalized](std::string_view s) { return normalized.find(s) != std::string::npos; };
    if (normalized.empty()) {
        return std::unexpected(
            HalError::platform("Missing Amlogic model string; refusing to guess an unsafe platform profile"));
    }
    // The order of these tests matters, since they look for substrings. "s19jpro" also contains
    // "s19j" and "s19", so longer names have to be tested before the shorter ones they include.
    if (has("s19jpro")) {
        return std::unexpected(HalError::platform(fmt::format(
            "Amlogic S19j Pro profile is not implemented yet; refusing to guess a serial platform profile for '{}'",
            model)));
    }
    if (has("s19j")) {
        return std::unexpected(HalError::platform(fmt::format(
            "Amlogic S19j profile is not implemented yet; refusing to use the S19k profile for '{}'", model)));
    }
    if (has("s19k") || has("s19xp")) return Profile::S19kPro;
    if (has("s21pro") || has("s21xp") || has("s21plus") || has("s21") || has("t21")) return Profile::S21;
    // Reached only by S19 models that no earlier test claimed; "s19pro", for example, is refused
    // here.
    if (has("s19")) {
        return std::unexpected(HalError::platform(fmt::format(
            "Unsupported/ambiguous Amlogic S19 model '{}'; refusing to guess an unsafe platform profile", model)));
    }
    return std::unexpected(HalError::platform(
        fmt::format("Unknown Amlogic model '{}'; refusing to guess an unsafe platform profile", model)));
}

HalResult<void> disable_with(const fs::Root& root, const Sleep& sleep) {
    if (auto written = gpio::write_attr(root, PSU_ENABLE_GPIO, "value", "0"); !written) {
        return std::unexpected(HalError::platform(fmt::format("PSU GPIO disable: {}", written.error().to_string())));
    }
    // The line gets 50 ms to settle before the readback, which would otherwise risk seeing the old
    // level.
    sleep(milliseconds(50));
    if (psu_gpio_reads_high(root)) {
        return std::unexpected(
            HalError::platform(fmt::format("PSU GPIO {} readback stayed HIGH after disable", PSU_ENABLE_GPIO)));
    }
    BROVAND_INFO(TARGET, "PSU GPIO {} driven LOW and read back LOW (PSU disabled)", PSU_ENABLE_GPIO);
    return {};
}

// Steps 7 and 8 of the enable: the PMBus writes that switch the supply's
// output on. The bus stays open for the status read.
HalResult<void> pmbus_enable_writes(const HwEnv& env, std::optional<i2c::I2cBus>& bus) {
    auto opened = i2c::I2cBus::open(env, PSU_I2C_BUS);
    if (!opened) return std::unexpected(opened.error());
    // The bus is handed to the caller before the first transfer, so it is already open there if a
    // later step fails, and the caller has to close it.
    bus.emplace(std::move(*opened));
    if (auto selected = bus->set_slave_address(PSU_I2C_ADDR); !selected) return std::unexpected(selected.error());
    constexpr std::array<std::uint8_t, 3> OPERATION = {0x03, 0x00, 0x00};
    constexpr std::array<std::uint8_t, 3> ON_OFF_CONFIG = {0x01, 0xFC, 0xFC};
    // The two commands go out in this order with 10 ms between them. The 200 ms after the second
    // one pass before the caller reads the status.
    if (auto w = bus->write(OPERATION); !w) return std::unexpected(w.error());
    env.clock->sleep(milliseconds(10));
    if (auto w = bus->write(ON_OFF_CONFIG); !w) return std::unexpected(w.error());
    env.clock->sleep(milliseconds(200));
    return {};
}

}  // namespace

bool psu_gpio_reads_high(const fs::Root& root) {
    auto value = gpio::read_value(root, PSU_ENABLE_GPIO);
    // A failed read gives false just as a low level does, so psu_enable also fails when the pin
    // cannot be read.
    return value && *value == "1";
}

void export_pinmux_inputs(const fs::Root& root) {
    for (const std::uint32_t line : PINMUX_INPUT_GPIOS) {
        // Lines already exported keep their direction. This lets detect() and psu_enable() both
        // call the function: the second call only handles lines that are still missing.
        if (gpio::is_exported(root, line)) continue;
        if (auto exported = gpio::export_line(root, line); !exported) {
            BROVAND_WARN(TARGET, "Pinmux: failed to export GPIO {}: {}", line, exported.error().to_string());
            // One line that cannot be exported does not stop the others, and the caller is not
            // told.
            continue;
        }
        (void)gpio::write_attr(root, line, "direction", "in");
        BROVAND_DEBUG(TARGET, "Pinmux: exported GPIO {} as input", line);
    }
}

HalResult<i2c::I2cServiceHandle> spawn_i2c_service_with_eeprom_denylist(const HwEnv& env) {
    auto handle = i2c::spawn_i2c_service(
        env, false, std::vector<std::uint8_t>(EEPROM_WRITE_DENYLIST.begin(), EEPROM_WRITE_DENYLIST.end()));
    if (!handle) return handle;
    std::vector<std::string> listed;
    // The text form of the addresses is only for the log; the service received the raw bytes
    // above.
    for (const std::uint8_t addr : EEPROM_WRITE_DENYLIST) listed.push_back(hex2(addr));
    BROVAND_INFO(TARGET, "am3-aml I2C service spawned with hashboard EEPROM write-deny (parity with am2 hybrid path)",
                 blog::display("bus", 0), blog::debug("denylist", listed));
    return handle;
}

AmlogicPlatform s19k_pro_profile() { return profile(S19K_PRO_NAME); }
AmlogicPlatform s21_profile() { return profile(S21_NAME); }

float lm75_celsius(std::uint16_t raw) {
    const auto word = static_cast<std::int16_t>(raw);
    // The reading sits in the upper nine bits, in steps of half a degree. The signed shift keeps
    // the sign: 0x1900 gives 50 and so 25.0 °C, while 0xE700 gives -50 and so -25.0 °C.
    return static_cast<float>(word >> 7) * 0.5F;
}

HalResult<AmlogicPlatform> AmlogicPlatform::detect(const HwEnv& env) {
    const fs::Root& root = env.root;
    // One existing port is enough. This is a quick test for the board family, made before any GPIO
    // is touched.
    const bool has_port = std::any_of(SERIAL_PORTS.begin(), SERIAL_PORTS.end(),
                                      [&root](std::string_view p) { return fs::exists(root, p); });
    if (!has_port) return std::unexpected(HalError::platform("Amlogic: no ttyS1/ttyS2/ttyS4 device found"));

    export_pinmux_inputs(root);

    // The more explicit sources come first. Only the device tree lookup can end detection with an
    // error, so a valid marker also helps on a board whose model string is unknown.
    std::optional<Profile> chosen = from_marker(root);
    if (!chosen) chosen = from_vendor_config(root);
    if (!chosen) {
        auto dt = from_device_tree(root);
        if (!dt) return std::unexpected(dt.error());
        chosen = *dt;
    }

    AmlogicPlatform platform = *chosen == Profile::S21 ? s21_profile() : s19k_pro_profile();
    const std::optional<std::string> sub = subtype::read_platform_subtype(env);
    // The string view refers to sub, which outlives the call. A missing subtype is passed on as
    // nullopt and does not fail detection.
    platform.voltage_controller =
        subtype::classify_subtype(env, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
    BROVAND_INFO(TARGET, "Amlogic platform initialized", blog::text("platform", platform.name),
                 blog::display("chains", platform.chains.size()), blog::field("has_pic", platform.has_pic),
                 blog::text("subtype", sub ? std::string_view(*sub) : std::string_view("<missing>")),
                 blog::display("voltage_controller", subtype::to_string(platform.voltage_controller)));
    return platform;
}

// Uses the real clock for the final wait. The other overload lets the caller supply that one wait,
// while its shorter pauses still run on env.clock.
HalResult<void> AmlogicPlatform::psu_enable(const HwEnv& env) { return psu_enable(env, sleep_of(env)); }

HalResult<void> AmlogicPlatform::psu_enable(const HwEnv& env, const Pause& settle) {
    const fs::Root& root = env.root;
    // The line is exported only if its value file is missing. The result can be ignored because
    // the direction write below fails if the export did, and the 100 ms give sysfs time to create
    // the files.
    if (!fs::exists(root, gpio::attr_path(PSU_ENABLE_GPIO, "value"))) {
        (void)gpio::export_line(root, PSU_ENABLE_GPIO);
        env.clock->sleep(milliseconds(100));
    }
    // The direction has to come first, since sysfs refuses to write a value to an input line.
    if (auto w = gpio::write_attr(root, PSU_ENABLE_GPIO, "direction", "out"); !w) {
        return std::unexpected(HalError::platform(fmt::format("PSU GPIO direction: {}", w.error().to_string())));
    }
    if (auto w = gpio::write_attr(root, PSU_ENABLE_GPIO, "value", "1"); !w) {
        return std::unexpected(HalError::platform(fmt::format("PSU GPIO enable: {}", w.error().to_string())));
    }
    env.clock->sleep(milliseconds(50));
    if (!psu_gpio_reads_high(root)) {
        return std::unexpected(
            HalError::platform(fmt::format("PSU GPIO {} readback stayed LOW after enable", PSU_ENABLE_GPIO)));
    }
    BROVAND_INFO(TARGET, "PSU GPIO {} driven HIGH and read back HIGH (PSU enabled)", PSU_ENABLE_GPIO);

    export_pinmux_inputs(root);

    // Held in an optional so that it can be closed at a chosen moment, before the power-down or
    // the long wait, and not only at the end of the scope.
    std::optional<i2c::I2cBus> bus;
    if (auto written = pmbus_enable_writes(env, bus); !written) {
        // A half-done enable must not leave the supply on.
        bus.reset();
        (void)psu_disable(env);
        // The caller gets the error that stopped the enable. The outcome of the power-down is
        // dropped so that it cannot hide the cause.
        return std::unexpected(written.error());
    }

    std::array<std::uint8_t, 2> status{};
    constexpr std::array<std::uint8_t, 1> STATUS_CMD = {PMBUS_STATUS_WORD};
    // The status is only logged. The supply was switched on by the writes before it, so a failed
    // read is a warning and the enable still succeeds.
    if (auto read = bus->write_read(STATUS_CMD, status); read) {
        // PMBus sends the low byte first: 0x40, 0x08 is 0x0840. The temperature sensors below use
        // the opposite order.
        const auto word = static_cast<std::uint16_t>(status[0] | (status[1] << 8));
        BROVAND_INFO(TARGET, "Amlogic APW PMBus enable sequence completed", blog::display("bus", PSU_I2C_BUS),
                     blog::display("addr", hex2(PSU_I2C_ADDR)),
                     blog::display("status", hex4(word)));
    } else {
        BROVAND_WARN(TARGET, "Amlogic APW PMBus enable writes completed; STATUS_WORD read unavailable",
                     blog::display("bus", PSU_I2C_BUS), blog::display("addr", hex2(PSU_I2C_ADDR)),
                     blog::display("error", read.error().to_string()));
    }
    // Closed before the wait, so the bus is not held for the two seconds the supply gets to
    // settle.
    bus.reset();
    settle(milliseconds(2000));
    return {};
}

HalResult<void> AmlogicPlatform::psu_disable(const HwEnv& env) { return disable_with(env.root, sleep_of(env)); }

HalResult<void> AmlogicPlatform::psu_disable(const fs::Root& root, const Pause& pause) {
    // Capturing pause by reference is enough, because disable_with has finished with the lambda
    // when it returns. This overload needs only a file root, not a whole HwEnv.
    return disable_with(root, [&pause](milliseconds d) { pause(d); });
}

// A sensor that fails at some step is skipped and the rest are still read. The list can therefore
// be shorter than the sensor table, and its entries must be matched by address, not by position.
std::vector<std::pair<std::uint8_t, float>> AmlogicPlatform::read_board_temps(const HwEnv& env, std::uint8_t bus) {
    std::vector<std::pair<std::uint8_t, float>> temps;
    if (!env.i2c) return temps;
    auto device = env.i2c->open(bus);
    if (!device) return temps;
    for (const std::uint8_t addr : BOARD_TEMP_SENSORS) {
        if ((*device)->select(addr, true) < 0) continue;
        // Register 0 holds the temperature on LM75-type sensors, and this one-byte write points
        // the following read at it.
        std::array<std::uint8_t, 1> pointer = {0x00};
        if ((*device)->write(pointer) != static_cast<long>(pointer.size())) continue;
        std::array<std::uint8_t, 2> raw{};
        // A partial read is dropped, as the missing byte would turn into a plausible but wrong
        // temperature.
        if ((*device)->read(raw) != static_cast<long>(raw.size())) continue;
        const float temp = lm75_celsius(static_cast<std::uint16_t>((raw[0] << 8) | raw[1]));
        // Both limits are exclusive, so readings of exactly -40 and 125 °C are dropped as well.
        if (!(temp > -40.0F && temp < 125.0F)) continue;
        BROVAND_TRACE(TARGET, "Board temp", blog::display("addr", hex2(addr)),
                      blog::text("name", addr <= 0x4A ? "inlet" : "outlet"), blog::field("temp", temp));
        temps.emplace_back(addr, temp);
    }
    return temps;
}

// Opens the bus anew on each call and does not depend on an earlier psu_enable. The failures all
// give nullopt, so the caller cannot tell an absent bus from a silent supply.
std::optional<std::uint16_t> AmlogicPlatform::psu_status_word(const HwEnv& env) {
    if (!env.i2c) return std::nullopt;
    auto device = env.i2c->open(PSU_I2C_BUS);
    if (!device) return std::nullopt;
    if ((*device)->select(PSU_I2C_ADDR, true) < 0) return std::nullopt;
    std::array<std::uint8_t, 1> command = {PMBUS_STATUS_WORD};
    if ((*device)->write(command) != static_cast<long>(command.size())) return std::nullopt;
    std::array<std::uint8_t, 2> word{};
    if ((*device)->read(word) != static_cast<long>(word.size())) return std::nullopt;
    return static_cast<std::uint16_t>(word[0] | (word[1] << 8));
}

}  // namespace brovand_hal::platform::amlogic

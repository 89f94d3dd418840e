#include <brovand_hal/platform/zynq.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

namespace brovand_hal::platform::zynq {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::zynq";
constexpr std::uint32_t GATE = PSU_OUTPUT_GATE_GPIO;
constexpr std::string_view UIO_CLASS = "/sys/class/uio";
constexpr std::string_view BOARD_TARGET_PATH = "/etc/brovaos/board_target";
constexpr std::string_view DT_MODEL_PATH = "/proc/device-tree/model";

struct UioEntry {
    std::string name;
    std::uint8_t index = 0;
};

struct BoardTargetRow {
    std::string_view target;
    ZynqVariant variant;
};

// am2-s17 is an am2 board with S19-style chain numbering.
constexpr std::array<BoardTargetRow, 15> BOARD_TARGETS = {{
    {"am1-s9", ZynqVariant::S9},
    {"am1-s17", ZynqVariant::S17},
    {"am2-t17", ZynqVariant::S17},
    {"am2-s17p", ZynqVariant::S17},
    {"am2-s17plus", ZynqVariant::S17},
    {"am2-t17plus", ZynqVariant::S17},
    {"x17-s17e-dspic-planned", ZynqVariant::S17},
    {"x17-t17e-pic16-planned", ZynqVariant::S17},
    {"am2-s17", ZynqVariant::S19},
    {"am2-s19", ZynqVariant::S19},
    {"am2-t19", ZynqVariant::S19},
    {"am2-s19j", ZynqVariant::S19},
    {"am2-s19pro", ZynqVariant::S19},
    {"am2-s19jpro", ZynqVariant::S19},
    {"am2-s19jpro-zynq", ZynqVariant::S19},
}};

// Tested in this order: "am2" before the family needles, longer needles
// before the ones they contain.
constexpr std::array<BoardTargetRow, 9> MODEL_NEEDLES = {{
    {"am2", ZynqVariant::S19},
    {"am1s17", ZynqVariant::S17},
    {"am1s9", ZynqVariant::S9},
    {"s19", ZynqVariant::S19},
    {"t19", ZynqVariant::S19},
    {"s17", ZynqVariant::S17},
    {"t17", ZynqVariant::S17},
    {"s9", ZynqVariant::S9},
    {"t9", ZynqVariant::S9},
}};

struct ChainRow {
    std::uint8_t chain_id;
    std::uint8_t base;
};
constexpr std::array<ChainRow, 3> X9_CHAINS = {{{6, 0}, {7, 4}, {8, 8}}};
constexpr std::array<ChainRow, 4> S19_CHAINS = {{{1, 0}, {2, 4}, {3, 8}, {4, 12}}};

std::span<const ChainRow> chains_of(ZynqVariant variant) {
    if (variant == ZynqVariant::S19) return S19_CHAINS;
    return X9_CHAINS;
}

// Minimum device count minus one for the positional fallback.
std::size_t positional_threshold(ZynqVariant variant) { return variant == ZynqVariant::S19 ? 15 : 11; }

std::optional<std::uint8_t> uio_index(std::string_view file_name) {
    if (!file_name.starts_with("uio")) return std::nullopt;
    auto n = brovand_common::text::parse_int<std::uint8_t>(file_name.substr(3));
    if (!n) return std::nullopt;
    return *n;
}

HalResult<std::vector<UioEntry>> discover(const fs::Root& root) {
    const std::filesystem::path dir = root.resolve(UIO_CLASS);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(HalError::device_open(std::string(UIO_CLASS), OsError::from_errno(ec.value())));
    std::vector<UioEntry> entries;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const std::string file_name = it->path().filename().string();
        if (auto index = uio_index(file_name)) {
            const std::string name_path = fmt::format("{}/{}/name", UIO_CLASS, file_name);
            auto name = fs::read_to_string(root, name_path);
            std::string shown = name ? std::string(brovand_common::text::trim(*name)) : fmt::format("uio{}", *index);
            entries.push_back(UioEntry{std::move(shown), *index});
        }
        it.increment(ec);
        if (ec) return std::unexpected(HalError::io(OsError::from_errno(ec.value())));
    }
    std::ranges::stable_sort(entries, {}, &UioEntry::index);
    return entries;
}

std::optional<std::string> read_optional(const fs::Root& root, std::string_view path) {
    auto text = fs::read_to_string(root, path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool any_name_contains(const std::vector<UioEntry>& entries, std::string_view needle) {
    return std::ranges::any_of(entries, [&](const UioEntry& e) { return e.name.find(needle) != std::string::npos; });
}

std::optional<std::uint8_t> first_containing(const std::vector<UioEntry>& entries, std::string_view needle) {
    for (const auto& e : entries) {
        if (e.name.find(needle) != std::string::npos) return e.index;
    }
    return std::nullopt;
}

std::optional<ZynqVariant> variant_from_model(std::string_view model, std::string& shown) {
    std::string_view trimmed = brovand_common::text::trim(model);
    while (!trimmed.empty() && trimmed.back() == '\0') trimmed.remove_suffix(1);
    shown = std::string(trimmed);
    std::string normalised;
    for (char c : trimmed) {
        c = brovand_common::ascii_case::lower(c);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') normalised.push_back(c);
    }
    for (const auto& row : MODEL_NEEDLES) {
        if (normalised.find(row.target) != std::string::npos) return row.variant;
    }
    return std::nullopt;
}

HalResult<ZynqVariant> decide_variant(const std::vector<UioEntry>& entries, const std::optional<std::string>& target,
                                      const std::optional<std::string>& model) {
    if (target) {
        if (auto v = variant_for_board_target(brovand_common::text::trim(*target))) {
            BROVAND_INFO(TARGET, "Zynq variant detected", blog::display("variant", to_string(*v)),
                         blog::text("source", "board_target"));
            return *v;
        }
    }
    const bool has_chain1 = any_name_contains(entries, "chain1");
    const bool has_chain6 = any_name_contains(entries, "chain6");
    if (has_chain1) {
        if (has_chain6) {
            BROVAND_WARN(TARGET, "Zynq variant detected as S19 from am2 chain UIO names despite mixed chain evidence",
                         blog::text("source", "uio_chain1_conflict"));
        } else {
            BROVAND_INFO(TARGET, "Zynq variant detected: S19", blog::text("source", "uio_chain1"));
        }
        return ZynqVariant::S19;
    }
    if (entries.size() >= 19) {
        BROVAND_INFO(TARGET, "Zynq variant detected: S19", blog::text("source", "uio_count"),
                     blog::field("count", entries.size()));
        return ZynqVariant::S19;
    }
    if (model) {
        std::string shown;
        if (auto v = variant_from_model(*model, shown)) {
            BROVAND_INFO(TARGET, "Zynq variant detected", blog::display("variant", to_string(*v)),
                         blog::text("source", "device_tree"), blog::text("model", shown));
            return *v;
        }
    }
    if (has_chain6) {
        BROVAND_INFO(TARGET, "Zynq variant detected: S9", blog::text("source", "uio_chain6"));
        return ZynqVariant::S9;
    }
    BROVAND_WARN(TARGET, "Zynq variant detection inconclusive; refusing default route");
    return std::unexpected(HalError::platform("Zynq variant detection inconclusive; refusing to default to S9"));
}

// Adapts a Pause to the clock interface for the gate's one settle wait.
class PauseClock final : public HwClock {
public:
    explicit PauseClock(const Pause& pause) : m_pause(pause) {}
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep(Duration duration) override {
        m_pause(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }

private:
    const Pause& m_pause;
};

}  // namespace

std::string_view to_string(ZynqVariant variant) {
    switch (variant) {
        case ZynqVariant::S9: return "S9";
        case ZynqVariant::S17: return "S17";
        case ZynqVariant::S19: return "S19";
    }
    return "S9";
}

std::optional<ZynqVariant> variant_for_board_target(std::string_view board_target) {
    for (const auto& row : BOARD_TARGETS) {
        if (row.target == board_target) return row.variant;
    }
    return std::nullopt;
}

HalResult<ZynqPlatform> ZynqPlatform::detect(const fs::Root& root) {
    auto discovered = discover(root);
    if (!discovered) return std::unexpected(std::move(discovered.error()));
    const std::vector<UioEntry>& entries = *discovered;
    BROVAND_INFO(TARGET, "Discovered UIO devices", blog::field("count", entries.size()));
    for (const auto& e : entries) {
        BROVAND_DEBUG(TARGET, "UIO device", blog::field("uio", e.index), blog::text("name", e.name));
    }

    const auto target = read_optional(root, BOARD_TARGET_PATH);
    const auto model = read_optional(root, DT_MODEL_PATH);
    auto variant = decide_variant(entries, target, model);
    if (!variant) return std::unexpected(std::move(variant.error()));
    BROVAND_INFO(TARGET, "Detected Zynq sub-platform", blog::display("variant", to_string(*variant)));

    ZynqPlatform out;
    out.variant = *variant;
    const auto fan = first_containing(entries, "fan");
    if (!fan) return std::unexpected(HalError::platform("fan controller UIO not found"));
    out.fan_uio = *fan;
    out.board_control_uio = first_containing(entries, "board-control");
    out.glitch_monitor_uio = first_containing(entries, "glitch-monitor");
    if (!out.glitch_monitor_uio) out.glitch_monitor_uio = first_containing(entries, "glitch");
    if (out.variant == ZynqVariant::S19) {
        if (!out.board_control_uio) {
            BROVAND_WARN(TARGET,
                         "am2 variant detected but no 'board-control' UIO device found — reset pulses and PSU "
                         "hardware-enable will be unavailable");
        }
        if (!out.glitch_monitor_uio) {
            BROVAND_WARN(TARGET,
                         "am2 variant detected but no 'miner-glitch-monitor' UIO device found — UART/I2C glitch "
                         "telemetry will be unavailable");
        }
    }

    for (const auto& row : chains_of(out.variant)) {
        const std::string needle = fmt::format("chain{}", row.chain_id);
        std::size_t found = 0;
        std::uint8_t base = 0xFF;
        for (const auto& e : entries) {
            if (e.name.find(needle) == std::string::npos) continue;
            ++found;
            base = std::min(base, e.index);
        }
        if (found < 4) {
            BROVAND_WARN(TARGET, "Incomplete chain UIO devices", blog::field("chain_id", row.chain_id),
                         blog::field("found", found));
            continue;
        }
        out.chain_uio_bases[row.chain_id] = base;
        BROVAND_INFO(TARGET, "Mapped chain to UIO devices", blog::field("chain_id", row.chain_id),
                     blog::field("uio_base", base));
    }

    if (out.chain_uio_bases.empty() && entries.size() > positional_threshold(out.variant)) {
        switch (out.variant) {
            case ZynqVariant::S9:
                BROVAND_WARN(TARGET, "Name-based UIO discovery failed, using S9 positional fallback");
                break;
            case ZynqVariant::S17:
                BROVAND_WARN(TARGET, "Name-based UIO discovery failed, using S17 positional fallback");
                break;
            case ZynqVariant::S19:
                BROVAND_WARN(TARGET, "Name-based UIO discovery failed, using S19 positional fallback");
                break;
        }
        for (const auto& row : chains_of(out.variant)) out.chain_uio_bases[row.chain_id] = row.base;
    }
    if (out.chain_uio_bases.empty()) return std::unexpected(HalError::platform("no hash chain UIO devices found"));
    return out;
}

HalResult<void> ZynqPlatform::write_psu_output_gate(const fs::Root& root, bool enable, HwClock& clock) {
    if (!gpio::is_exported(root, GATE)) {
        if (auto exported = gpio::export_line(root, GATE); !exported) {
            return std::unexpected(
                HalError::platform(fmt::format("failed to export GPIO {}: {}", GATE, exported.error().to_string())));
        }
        // The kernel creates the line's attribute files shortly after export.
        clock.sleep(std::chrono::milliseconds(50));
    }
    if (auto dir = gpio::write_attr(root, GATE, "direction", "out"); !dir) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} direction: {}", GATE, dir.error().to_string())));
    }
    if (auto value = gpio::write_attr(root, GATE, "value", enable ? "1" : "0"); !value) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} value: {}", GATE, value.error().to_string())));
    }
    return {};
}

HalResult<void> ZynqPlatform::enable_psu_output_gate(const fs::Root& root, HwClock& clock) {
    if (auto written = write_psu_output_gate(root, true, clock); !written) return written;
    BROVAND_INFO(TARGET, "am2-s17 PSU output gate enabled", blog::field("gpio", GATE));
    return {};
}

HalResult<void> ZynqPlatform::disable_psu_output_gate(const fs::Root& root, HwClock& clock) {
    if (auto written = write_psu_output_gate(root, false, clock); !written) return written;
    BROVAND_INFO(TARGET, "am2-s17 PSU output gate disabled", blog::field("gpio", GATE));
    return {};
}

bool ZynqPlatform::psu_output_gate_enabled(const fs::Root& root) {
    auto value = gpio::read_value(root, GATE);
    return value && *value == "1";
}

HalResult<void> ZynqPlatform::write_psu_output_gate(const fs::Root& root, bool enable, const Pause& pause) {
    PauseClock clock(pause);
    return write_psu_output_gate(root, enable, clock);
}

HalResult<void> ZynqPlatform::enable_psu_output_gate(const fs::Root& root, const Pause& pause) {
    PauseClock clock(pause);
    return enable_psu_output_gate(root, clock);
}

HalResult<void> ZynqPlatform::disable_psu_output_gate(const fs::Root& root, const Pause& pause) {
    PauseClock clock(pause);
    return disable_psu_output_gate(root, clock);
}

}  // namespace brovand_hal::platform::zynq

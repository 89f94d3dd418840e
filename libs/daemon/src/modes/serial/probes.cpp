#include <brovand/modes/serial/probes.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/serial.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_hal::i2c::I2cStep;

bool is_valid_fw(std::uint8_t b) { return b == 0x82 || b == 0x86 || b == 0x89 || b == 0x8A || b == 0xB9 || b == 0xFE; }

bool all_equal(std::span<const std::uint8_t> bytes, std::uint8_t v) {
    return std::all_of(bytes.begin(), bytes.end(), [v](std::uint8_t b) { return b == v; });
}

// Each byte after the first is the one before with its top bit dropped and
// shifted left: a bus that only echoes a walking bit.
bool shift_left_noise(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return false;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>((bytes[i - 1] & 0x7F) << 1)) return false;
    }
    return true;
}

using brovand_common::hex2;

struct ProbeVariant {
    std::string_view name;
    std::vector<std::uint8_t> frame;
    std::uint32_t reply_len;
};

constexpr std::array<std::uint32_t, 3> LIVENESS_BAUDS = {3'000'000, 1'000'000, 115'200};

}  // namespace

VersionReply classify_version_reply(std::span<const std::uint8_t> reply, std::size_t limit) {
    const std::span<const std::uint8_t> b = reply.first(std::min(reply.size(), limit));
    if (b.empty() || all_equal(b, 0x00) || all_equal(b, 0xFF)) return {};
    if (b.size() == 1) return {is_valid_fw(b[0]), b[0]};
    if (shift_left_noise(b)) return {};
    if (b.size() == 2) return {is_valid_fw(b[0]), b[0]};
    std::uint8_t version = b[0];
    if (b[0] == 0x17) {
        version = b[2];
    } else if (b[0] == 0x05) {
        if (b[1] != 0x17) return {};
        version = b[2];
    }
    return {is_valid_fw(version), version};
}

std::string_view version_reply_class(std::span<const std::uint8_t> reply) {
    if (reply.empty()) return "empty";
    if (all_equal(reply, 0x00)) return "all-zero";
    if (all_equal(reply, 0xFF)) return "all-ff";
    if (shift_left_noise(reply)) return "shift-left-bus-noise";
    if (classify_version_reply(reply, reply.size()).valid) return "valid-fw";
    return "unknown";
}

std::string format_recent_samples(std::span<const std::string> samples) {
    const std::size_t first = samples.size() > 6 ? samples.size() - 6 : 0;
    std::string out;
    for (std::size_t i = first; i < samples.size(); ++i) {
        if (i > first) out += " | ";
        out += samples[i];
    }
    return out;
}

brovand_common::Result<std::uint8_t> probe_pic_version(const brovand_hal::HwEnv& env,
                                                       const std::optional<brovand_hal::i2c::I2cServiceHandle>& service,
                                                       std::uint8_t pic_addr) {
    const std::array<ProbeVariant, 2> variants = {
        ProbeVariant{"framed-55aa0417001b", {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}, 5},
        ProbeVariant{"short-55aa17", {0x55, 0xAA, 0x17}, 1},
    };
    std::vector<std::string> samples;
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        for (const ProbeVariant& v : variants) {
            brovand_hal::HalResult<std::vector<brovand_hal::i2c::Bytes>> reads =
                std::unexpected(brovand_hal::HalError::other("I2C service unavailable"));
            if (service) {
                std::vector<I2cStep> steps;
                steps.emplace_back(I2cStep::SetTimeout{10});
                steps.emplace_back(I2cStep::WriteByteByByte{brovand_hal::i2c::Bytes(16, 0x00)});
                steps.emplace_back(I2cStep::DelayMs{10});
                steps.emplace_back(I2cStep::Write{v.frame});
                steps.emplace_back(I2cStep::DelayMs{100});
                steps.emplace_back(I2cStep::Read{v.reply_len});
                reads = service->transaction(pic_addr, std::move(steps));
            }
            if (!reads) {
                const std::string error = reads.error().to_string();
                samples.push_back(fmt::format("{}#{}:transaction-error:{}", v.name, attempt, error));
                BROVAND_WARN(TARGET, "BM1362 direct PIC GET_VERSION transaction failed",
                             blog::display("addr", hex2(pic_addr)), blog::field("attempt", attempt),
                             blog::text("variant", v.name), blog::display("error", error));
                env.clock->sleep(50ms);
                continue;
            }
            if (reads->empty()) {
                BROVAND_WARN(TARGET, "BM1362 direct PIC GET_VERSION transaction returned no read",
                             blog::display("addr", hex2(pic_addr)), blog::field("attempt", attempt),
                             blog::text("variant", v.name));
                env.clock->sleep(50ms);
                continue;
            }
            const brovand_hal::i2c::Bytes& reply = reads->back();
            const std::string_view klass = version_reply_class(reply);
            const std::string raw = brovand_common::text::debug_hex_bytes(reply);
            samples.push_back(fmt::format("{}#{}:{}:{}", v.name, attempt, klass, raw));
            BROVAND_INFO(TARGET, "BM1362 direct PIC GET_VERSION service reply", blog::display("addr", hex2(pic_addr)),
                         blog::field("attempt", attempt), blog::text("variant", v.name), blog::text("class", klass),
                         blog::field("read_len", reply.size()), blog::display("raw", raw));
            const VersionReply parsed = classify_version_reply(reply, reply.size());
            if (parsed.valid) return parsed.version;
            BROVAND_WARN(TARGET, "BM1362 direct PIC service GET_VERSION did not return a valid firmware reply",
                         blog::display("addr", hex2(pic_addr)), blog::field("attempt", attempt),
                         blog::text("variant", v.name), blog::text("class", klass), blog::display("raw", raw));
            env.clock->sleep(50ms);
        }
    }
    return brovand_common::fail(fmt::format(
        "BM1362 direct PIC service GET_VERSION failed at 0x{:02X}: no valid framed/short 0x17 response after 3 "
        "attempts; recent samples: {}",
        pic_addr, format_recent_samples(samples)));
}

void probe_chain_uart_after_enable(const brovand_hal::HwEnv& env, std::string_view device, std::uint8_t pic_addr) {
    env.clock->sleep(200ms);
    auto uart = brovand_hal::serial::DevmemUart::open_no_unbind(env, device, 115200);
    if (!uart) {
        BROVAND_WARN(TARGET,
                     "Post-ENABLE chain UART probe: DevmemUart::open failed — skipping rail-engagement diagnostic "
                     "(Phase 2 init will retry)",
                     blog::display("error", uart.error().to_string()), blog::text("serial_device", device));
        return;
    }
    constexpr std::uint32_t RBR = 0x00;
    constexpr std::uint32_t LSR = 0x14;
    std::vector<std::uint8_t> rx;
    const auto start = env.clock->now();
    while (rx.size() < 256 && env.clock->now() - start < 500ms) {
        if ((uart->read_reg(LSR) & 0x01) != 0) {
            rx.push_back(static_cast<std::uint8_t>(uart->read_reg(RBR) & 0xFF));
        } else {
            // A short sleep instead of a bare yield: the poll gives the core
            // away and the window's clock moves on also in virtual time.
            env.clock->sleep(100us);
        }
    }
    const std::span<const std::uint8_t> preview(rx.data(), std::min<std::size_t>(rx.size(), 16));
    BROVAND_INFO(TARGET, "Post-ENABLE chain UART rail-engagement probe (rx_bytes>0 implies rail is electrically alive)",
                 blog::text("serial_device", device), blog::display("pic_addr", hex2(pic_addr)),
                 blog::field("rx_bytes_pre_init", rx.size()), blog::display("rx_preview", brovand_common::text::debug_hex_bytes(preview)));
    if (!rx.empty()) {
        BROVAND_INFO(TARGET,
                     "Post-ENABLE chain UART probe: chain is electrically alive — BM1362 init may still need "
                     "adjustment but the rail is up.",
                     blog::text("serial_device", device), blog::field("rx_bytes_pre_init", rx.size()));
    } else {
        BROVAND_WARN(TARGET,
                     "Post-ENABLE chain UART probe: 0 bytes in 500 ms — chain rail is likely 0 V (dsPIC ENABLE didn't "
                     "actually engage DC-DC). Hardware multimeter on the chain rail is the next step.",
                     blog::text("serial_device", device));
    }
}

brovand_hal::HalResult<std::size_t> get_address_probe(const brovand_hal::HwEnv& env,
                                                      brovand_hal::serial_chain::SerialChainBackend& link) {
    constexpr std::array<std::uint8_t, 4> GET_ADDRESS = {0x52, 0x05, 0x00, 0x00};
    link.set_response_len(9);
    // A stop the link carries ends the probe: no answer window is waited out.
    if (auto sent = link.send_command(GET_ADDRESS); !sent && link.stop_requested()) {
        return std::unexpected(std::move(sent.error()));
    }
    if (!pause_unless_stopped(*env.clock, link, 200ms)) {
        return std::unexpected(brovand_hal::HalError::other("stop requested: GetAddress probe abandoned"));
    }
    auto bodies = link.read_all_responses(500);
    if (!bodies) return std::unexpected(std::move(bodies.error()));
    return bodies->size();
}

brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>> nopic_liveness_probe(
    SerialRunState& state) {
    const brovand_hal::StopCheck stop = [token = state.token] { return token.is_cancelled(); };
    for (const std::uint32_t baud : LIVENESS_BAUDS) {
        // A stop: no live handle, and the bring-up ends on its own check.
        if (stop()) return std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>{};
        BROVAND_INFO(TARGET, "Phase 1c: Probing chips at {} baud...", baud);
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(state.env, 0, state.device, baud);
        if (!opened) continue;
        std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link = std::move(*opened);
        auto answered = [&] {
            const brovand_hal::serial_chain::StopCheckScope gate(*link, stop);
            return get_address_probe(state.env, *link);
        }();
        if (stop()) return std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>{};
        if (!answered) {
            BROVAND_WARN(TARGET, "Probe error at {} baud: {}", baud, answered.error().to_string());
            continue;
        }
        if (*answered == 0) {
            BROVAND_INFO(TARGET, "No responses at {} baud", baud);
            continue;
        }
        events::chips_alive(baud, *answered);
        if (baud >= 1'000'000) {
            events::using_live_chain_state(baud);
            link->set_response_len(state.selection.response_len);
            return link;
        }
        return std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>{};
    }
    if (state.board_temps == 0) {
        return brovand_common::fail(
            "NoPic PSU enable produced no board-temperature or ASIC-response proof — refusing to continue blind");
    }
    events::nopic_cold_init_on_temps_only();
    return std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>{};
}

}  // namespace brovand::serial_mining

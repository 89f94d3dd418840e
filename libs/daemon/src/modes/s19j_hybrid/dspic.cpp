#include <brovand/modes/s19j_hybrid/dspic.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;

namespace brovand::s19j_hybrid_mining {

// ---- GET_VERSION probe -----------------------------------------------------------

namespace {

constexpr std::uint8_t KNOWN_FW[] = {0x82, 0x86, 0x89, 0x8A, 0xB9, 0xFE};
constexpr int VERSION_ATTEMPTS = 15;
constexpr std::size_t VERSION_SAMPLES = 6;

bool known_fw(std::uint8_t b) { return std::find(std::begin(KNOWN_FW), std::end(KNOWN_FW), b) != std::end(KNOWN_FW); }

bool all_equal(std::span<const std::uint8_t> r, std::uint8_t b) {
    return std::all_of(r.begin(), r.end(), [b](std::uint8_t x) { return x == b; });
}

bool shift_left_noise(std::span<const std::uint8_t> r) {
    if (r.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        if (r[i + 1] != static_cast<std::uint8_t>((r[i] & 0x7F) * 2)) return false;
    }
    return true;
}

bool repeated_fw_noise(std::span<const std::uint8_t> r) {
    return r.size() >= 2 && known_fw(r[0]) && all_equal(r, r[0]);
}

std::optional<std::uint8_t> if_known(std::uint8_t b) { return known_fw(b) ? std::optional(b) : std::nullopt; }

struct VersionVariant {
    std::string_view name;
    std::vector<std::uint8_t> request;
    std::uint32_t reads = 1;
};

}  // namespace

std::optional<std::uint8_t> extract_dspic_fw_byte(std::span<const std::uint8_t> r) {
    if (r.empty() || all_equal(r, 0x00) || all_equal(r, 0xFF)) return std::nullopt;
    if (r.size() == 1) return if_known(r[0]);
    if (shift_left_noise(r) || repeated_fw_noise(r)) return std::nullopt;
    if (r.size() == 2) return if_known(r[0]);
    if (r[0] == 0x05 && r[1] == 0x17 && known_fw(r[2])) return r[2];
    if (r[0] != 0x17) return if_known(r[0]);
    // An echo of the command first.
    if (r.size() > 3 && known_fw(r[1]) && r[2] == 0x00) return r[1];
    return if_known(r[2]);
}

std::string_view classify_dspic_version_reply(std::span<const std::uint8_t> r) {
    if (all_equal(r, 0x00)) return "all-zero";
    if (all_equal(r, 0xFF)) return "all-ff";
    if (shift_left_noise(r)) return "shift-left-bus-noise";
    if (repeated_fw_noise(r)) return "repeated-fw-byte-bus-noise";
    if (extract_dspic_fw_byte(r)) return "valid-fw";
    return "unknown";
}

brovand_common::Result<std::uint8_t> pic_get_version(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                                     brovand_hal::HwClock& clock, std::uint8_t addr,
                                                     const brovand_hal::StopCheck& stop) {
    std::vector<VersionVariant> variants;
    if (env_flag("BROVA_AM2_GET_VERSION_FRAMED_4B")) {
        variants.push_back({"framed-55aa0417001b-read5-strace", {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}, 5});
    }
    variants.push_back({"framed-55aa0417001b-bytewise", {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}, 1});
    variants.push_back({"short-55aa17-bytewise", {0x55, 0xAA, 0x17}, 1});
    const auto back_off = [&clock, &stop] {
        (void)brovand_hal::sleep_unless_stopped(clock, std::chrono::milliseconds(100), stop);
    };
    std::vector<std::string> samples;
    for (const VersionVariant& v : variants) {
        for (int attempt = 1; attempt <= VERSION_ATTEMPTS; ++attempt) {
            if (brovand_hal::stop_requested(stop)) {
                return brovand_common::fail(
                    fmt::format("PIC service GET_VERSION at 0x{:02X} abandoned: a stop was requested", addr));
            }
            std::vector<brovand_hal::i2c::I2cStep> steps;
            steps.emplace_back(brovand_hal::i2c::I2cStepSetTimeout{10});
            steps.emplace_back(brovand_hal::i2c::I2cStepWriteByteByByte{v.request});
            steps.emplace_back(brovand_hal::i2c::I2cStepDelayMs{100});
            for (std::uint32_t i = 0; i < v.reads; ++i) steps.emplace_back(brovand_hal::i2c::I2cStepRead{1});
            auto got = i2c_service.transaction(addr, std::move(steps));
            if (!got) {
                const std::string error = got.error().to_string();
                samples.push_back(fmt::format("{}#{}:transaction-error:{}", v.name, attempt, error));
                BROVAND_WARN(TARGET, "PIC service GET_VERSION transaction failed (hard EIO); clean whole-frame retry",
                             blog::field("attempt", attempt), blog::text("variant", v.name),
                             blog::text("error", error));
                back_off();
                continue;
            }
            const std::vector<std::uint8_t> reply = dspic::collect_read_bytes(*got);
            if (reply.empty()) {
                BROVAND_WARN(TARGET, "PIC service GET_VERSION transaction returned no read",
                             blog::field("attempt", attempt), blog::text("variant", v.name));
                back_off();
                continue;
            }
            const std::string_view cls = classify_dspic_version_reply(reply);
            const std::string raw = brovand_common::text::debug_hex_bytes(reply);
            samples.push_back(fmt::format("{}#{}:{}:{}", v.name, attempt, cls, raw));
            if (const auto fw = extract_dspic_fw_byte(reply)) {
                BROVAND_INFO(TARGET, "PIC service GET_VERSION OK", blog::field("attempt", attempt),
                             blog::text("variant", v.name), blog::text("class", cls),
                             blog::display("fw", fmt::format("0x{:02X}", *fw)), blog::display("raw", raw));
                return *fw;
            }
            BROVAND_WARN(TARGET,
                         "PIC service GET_VERSION did not return a valid firmware reply; clean whole-frame retry",
                         blog::field("attempt", attempt), blog::text("variant", v.name), blog::text("class", cls),
                         blog::display("raw", raw));
            back_off();
        }
    }
    std::vector<std::string> newest;
    for (auto it = samples.rbegin(); it != samples.rend() && newest.size() < VERSION_SAMPLES; ++it) newest.push_back(*it);
    return std::unexpected(brovand_common::Error(fmt::format(
        "PIC service GET_VERSION failed at 0x{:02X}: no valid framed/short 0x17 response after {} clean whole-frame "
        "retries per variant (no speculative zero-flush; bosminer-faithful); recent samples: {}",
        addr, VERSION_ATTEMPTS, fmt::join(newest, " | "))));
}

void disable_pic_voltage_best_effort(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                     std::shared_ptr<brovand_hal::HwClock> clock,
                                     std::span<const std::uint8_t> addrs, std::uint8_t target_addr, bool fw_known,
                                     std::uint8_t fw, std::string_view reason) {
    for (const std::uint8_t addr : addrs) {
        const bool fw_applies = fw_known && addr == target_addr;
        const std::string fw_hint = fw_applies ? fmt::format("0x{:02X}", fw) : std::string("auto");
        const std::string addr_text = fmt::format("0x{:02X}", addr);
        dspic::DspicHandle handle = dspic::DspicHandle::create(
            i2c_service, clock, addr, fw_applies ? std::optional<std::uint8_t>(fw) : std::nullopt);
        if (auto beat = dspic::send_heartbeat(handle); !beat) {
            BROVAND_WARN(TARGET, "PIC heartbeat before best-effort disable failed (continuing)",
                         blog::text("error", beat.error().to_string()), blog::text("addr", addr_text),
                         blog::text("reason", reason));
        }
        if (auto off = dspic::disable_voltage(handle); !off) {
            BROVAND_WARN(TARGET, "PIC voltage disable failed during best-effort teardown",
                         blog::text("error", off.error().to_string()), blog::text("addr", addr_text),
                         blog::text("fw_hint", fw_hint), blog::text("reason", reason));
        } else {
            BROVAND_INFO(TARGET, "PIC voltage disabled during best-effort teardown", blog::text("addr", addr_text),
                         blog::text("fw_hint", fw_hint), blog::text("reason", reason));
        }
    }
}

brovand_asic::dspic::bosminer_warmup::AsicResult<void> run_dspic_warmup(
    const brovand_common::fs::Root& root, const brovand_hal::i2c::I2cServiceHandle& i2c_service, std::uint8_t addr) {
    // The recipe is only consulted when the switch asks for it.
    if (env_flag("BROVA_AM2_DSPIC_COLD_WARMUP_EXCLUSIVE") && zynq_bm1362_class_recipe_enabled(root)) {
        return brovand_asic::dspic::bosminer_warmup::run_exclusive_warmup(i2c_service, addr);
    }
    return brovand_asic::dspic::bosminer_warmup::run_strace_derived_warmup(i2c_service, addr);
}

namespace {

constexpr std::uint8_t FRAMED_HEARTBEAT[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
constexpr std::uint8_t BARE_HEARTBEAT[] = {0x55, 0xAA, 0x16};
constexpr auto PIC_HEARTBEAT_PERIOD = std::chrono::seconds(1);
constexpr std::uint64_t PIC_DEATH_TICKS = 20;

// Logged at 1, 2, 3 and every tenth failure.
bool throttled_report(std::uint64_t fails) { return fails < 4 || fails % 10 == 0; }

}  // namespace

void service_heartbeat_thread(brovand_hal::i2c::I2cServiceHandle i2c_service,
                              std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
                              std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
                              brovand_common::sync::CancellationToken stop, brovand_common::sync::CancellationToken run,
                              const std::function<void(std::string)>& record_error) {
    const dspic::DspicHandle target = dspic::DspicHandle::create(i2c_service, clock, addr, fw);
    BROVAND_INFO(TARGET, "PIC heartbeat running through AM2 I2C service (0x{:02X})", addr);
    for (const std::uint8_t extra : extra_addrs) {
        BROVAND_INFO(TARGET, "PIC heartbeat also keepaliving active dsPIC 0x{:02X} (BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS)",
                     extra);
    }
    std::uint64_t fails = 0;
    std::vector<std::uint64_t> extra_fails(extra_addrs.size(), 0);
    while (!stop.is_cancelled()) {
        const std::span<const std::uint8_t> frame =
            target.bare ? std::span<const std::uint8_t>(BARE_HEARTBEAT) : std::span<const std::uint8_t>(FRAMED_HEARTBEAT);
        if (auto beat = dspic::write_frame_guarded(target, frame); beat) {
            if (fails > 0) BROVAND_INFO(TARGET, "PIC heartbeat OK after {} fails", fails);
            fails = 0;
        } else {
            ++fails;
            const std::string error = beat.error().to_string();
            if (throttled_report(fails)) {
                BROVAND_WARN(TARGET, "PIC heartbeat fail ({}x)", fails, blog::field("fails", fails),
                             blog::text("error", error));
            }
            if (fails >= PIC_DEATH_TICKS) {
                const std::string text = fmt::format(
                    "PIC heartbeat dead for {} consecutive ticks — cancelling run to cut chain voltage (load-bearing "
                    "safety rule)",
                    fails);
                BROVAND_ERROR(TARGET,
                              "PIC heartbeat dead for {} consecutive ticks — cancelling run to cut chain voltage "
                              "(load-bearing safety rule)",
                              fails, blog::field("fails", fails), blog::text("error", error));
                record_error(text);
                run.cancel();
                return;
            }
        }
        for (std::size_t i = 0; i < extra_addrs.size(); ++i) {
            const std::uint8_t extra = extra_addrs[i];
            if (auto sent = i2c_service.write(extra, FRAMED_HEARTBEAT); sent) {
                if (extra_fails[i] > 0) {
                    BROVAND_INFO(TARGET, "PIC heartbeat OK for 0x{:02X} after {} fails", extra, extra_fails[i]);
                }
                extra_fails[i] = 0;
            } else {
                const std::uint64_t n = ++extra_fails[i];
                if (throttled_report(n)) {
                    BROVAND_WARN(TARGET, "PIC heartbeat fail for 0x{:02X} ({}x)", extra, n, blog::field("fails", n),
                                 blog::text("addr", fmt::format("0x{:02X}", extra)),
                                 blog::text("error", "svc write: " + sent.error().to_string()));
                }
            }
        }
        clock->sleep(PIC_HEARTBEAT_PERIOD);
    }
}

brovand_common::Result<HeartbeatThread> spawn_pic_heartbeat_thread(
    brovand_hal::i2c::I2cServiceHandle i2c_service, std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
    std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
    const brovand_common::sync::CancellationToken& run) {
    auto body = [service = std::move(i2c_service), clock = std::move(clock), addr, fw,
                 extras = std::move(extra_addrs), run](brovand_common::sync::CancellationToken stop,
                                                      std::function<void(std::string)> record) mutable {
        service_heartbeat_thread(std::move(service), std::move(clock), addr, fw, std::move(extras), std::move(stop),
                                 run, record);
    };
    return HeartbeatThread::spawn("s19j-pic-hb", run, std::move(body), "Failed to spawn PIC heartbeat thread");
}

}  // namespace brovand::s19j_hybrid_mining

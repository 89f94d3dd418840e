#include <brovand_hal/i2c/service.hpp>

#include <pthread.h>

#include <array>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/i2c/bus.hpp>

namespace brovand_hal::i2c {

namespace blog = brovand_common::log;
namespace mpsc = brovand_common::sync::mpsc;

namespace detail {

// Owned by the handles. Its release closes the queue (the service drains it
// and ends) and joins the thread.
struct I2cServiceShared {
    std::optional<mpsc::Sender<I2cRequest>> sender;
    std::thread thread;

    I2cServiceShared() = default;
    I2cServiceShared(const I2cServiceShared&) = delete;
    I2cServiceShared& operator=(const I2cServiceShared&) = delete;
    ~I2cServiceShared() {
        sender.reset();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace detail

namespace {

constexpr std::string_view TARGET = "brovand_hal::i2c";
constexpr std::uint32_t DEFAULT_TICKS = 10;

using brovand_common::hex2;

class I2cService {
public:
    I2cService(HwEnv env, bool use_devmem, std::vector<std::uint8_t> denylist, std::shared_ptr<AxiIicDevmem> axi,
               mpsc::Receiver<I2cRequest> queue)
        : m_env(std::move(env)),
          m_use_devmem(use_devmem),
          m_denylist(std::move(denylist)),
          m_axi(std::move(axi)),
          m_queue(std::move(queue)) {}

    void run() {
        m_slot = open_bus();
        BROVAND_INFO(TARGET, "I2C service using kernel fd only; AXI IIC register restore disabled by policy",
                     blog::display("bus", m_bus_number));
        m_last_reopen = m_env.clock->now();
        m_resets = 0;
        BROVAND_INFO(TARGET,
                     "I2C service thread started — all PIC I/O serialized through this thread (timeout=100ms)",
                     blog::display("bus", m_bus_number), blog::display("use_devmem", m_use_devmem));
        while (auto request = m_queue.blocking_recv()) {
            if (!m_slot) {
                m_slot = open_bus();
                if (!m_slot) {
                    refuse(std::move(*request));
                    continue;
                }
                BROVAND_DEBUG(TARGET, "I2C fd reopened; AXI IIC register restore skipped by policy",
                              blog::display("bus", m_bus_number));
            }
            std::visit([this](auto& r) { serve(r); }, static_cast<I2cRequest::variant&>(*request));
        }
        BROVAND_INFO(TARGET, "I2C service thread exiting — channel closed");
        m_slot.reset();
    }

private:
    std::optional<I2cBus> open_bus() {
        std::optional<I2cBus> bus;
        if (m_use_devmem) {
            if (!m_axi) return std::nullopt;
            bus.emplace(I2cBus::devmem(m_env, m_axi));
        } else {
            auto opened = I2cBus::open(m_env, m_bus_number);
            if (!opened) return std::nullopt;
            bus.emplace(std::move(*opened));
        }
        if (!m_denylist.empty()) bus->set_write_denylist(m_denylist);
        (void)bus->set_timeout(DEFAULT_TICKS);
        return bus;
    }

    [[nodiscard]] HalError reopen_failed(std::uint8_t addr) const {
        return HalError::i2c(m_bus_number, addr, "bus reopen failed");
    }

    void refuse(I2cRequest request) {
        std::visit(
            [this](auto& r) {
                using R = std::decay_t<decltype(r)>;
                std::uint8_t addr = 0;
                if constexpr (!std::is_same_v<R, I2cReqSetTimeout>) addr = r.addr;
                r.reply.send(std::unexpected(reopen_failed(addr)));
            },
            static_cast<I2cRequest::variant&>(request));
    }

    void recover() {
        I2cBus::recover(m_env, m_bus_number, m_use_devmem, m_restore_registers, m_slot, m_last_reopen, m_resets,
                        m_denylist, m_axi);
    }

    // After a failed PIC frame: clock the controller's frame parser back to
    // idle with zero bytes, then let it settle.
    void resync(std::uint8_t addr, int ms) {
        I2cBus& bus = *m_slot;
        (void)bus.set_slave_address(addr);
        static constexpr std::array<std::uint8_t, 16> zeros{};
        (void)bus.write_byte_by_byte(zeros);
        m_env.clock->sleep(std::chrono::milliseconds(ms));
    }

    void sleep_ms(std::uint64_t ms) {
        const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
        m_env.clock->sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap))));
    }

    // Runs `op` (a frame write) after selecting `addr`. A failed selection
    // recovers; a failed frame resynchronises for `resync_ms`, then recovers.
    template <class Op>
    HalResult<void> pic_frame(std::uint8_t addr, int resync_ms, bool recover_on_failure, Op op) {
        if (auto sel = m_slot->set_slave_address(addr); !sel) {
            if (recover_on_failure) recover();
            return sel;
        }
        if (auto w = op(*m_slot); !w) {
            resync(addr, resync_ms);
            if (recover_on_failure) recover();
            return w;
        }
        return {};
    }

    void serve(I2cReqPicHeartbeat& r) {
        static constexpr std::uint8_t frame[] = {0x55, 0xAA, 0x16};
        auto result = pic_frame(r.addr, 5, true, [](I2cBus& bus) { return bus.write_byte_by_byte(frame); });
        if (result) m_resets = 0;
        r.reply.send(std::move(result));
    }

    void serve(I2cReqPicSetDac& r) {
        std::uint8_t dac = r.dac;
        if (dac < PIC_DAC_MIN) {
            BROVAND_WARN(TARGET, "PIC voltage DAC value {} clamped to {} at i2c layer (9.40V safety cap)", dac,
                         PIC_DAC_MIN, blog::display("addr", hex2(r.addr)), blog::display("requested", dac),
                         blog::display("clamped", PIC_DAC_MIN));
            dac = PIC_DAC_MIN;
        }
        const std::uint8_t dac_frame[] = {0x55, 0xAA, 0x10, dac};
        auto result = pic_frame(r.addr, 10, true, [&](I2cBus& bus) { return bus.write_byte_by_byte(dac_frame); });
        if (result) {
            m_env.clock->sleep(std::chrono::milliseconds(5));
            static constexpr std::uint8_t enable[] = {0x55, 0xAA, 0x15, 0x01};
            result = pic_frame(r.addr, 10, true, [](I2cBus& bus) { return bus.write_byte_by_byte(enable); });
        }
        if (result) m_resets = 0;
        r.reply.send(std::move(result));
    }

    void serve(I2cReqPicVoltageOff& r) {
        static constexpr std::uint8_t frame[] = {0x55, 0xAA, 0x15, 0x00};
        auto result = pic_frame(r.addr, 10, false, [](I2cBus& bus) { return bus.write_byte_by_byte(frame); });
        r.reply.send(std::move(result));
    }

    void serve(I2cReqDspicSetVoltage& r) {
        std::uint16_t mv = r.millivolts;
        if (mv > DSPIC_MAX_MV) {
            BROVAND_WARN(TARGET, "dsPIC chain-rail voltage {} mV clamped to {} mV at i2c layer (<=14500 mV hard cap)",
                         mv, DSPIC_MAX_MV, blog::display("addr", hex2(r.addr)),
                         blog::display("requested_mv", mv), blog::display("capped_mv", DSPIC_MAX_MV));
            mv = DSPIC_MAX_MV;
        }
        const std::uint8_t frame[] = {0x55, 0xAA, 0x10, static_cast<std::uint8_t>(mv >> 8),
                                      static_cast<std::uint8_t>(mv & 0xFF)};
        auto result = pic_frame(r.addr, 10, true, [&](I2cBus& bus) { return bus.write_byte_by_byte(frame); });
        if (result) m_resets = 0;
        r.reply.send(std::move(result));
    }

    // Selects, runs `op`, recovers on either failure. A failed selection is
    // not ignored: the bytes would otherwise reach the previous target.
    template <class T, class Op>
    HalResult<T> plain(std::uint8_t addr, Op op) {
        if (auto sel = m_slot->set_slave_address(addr); !sel) {
            recover();
            return std::unexpected(std::move(sel.error()));
        }
        HalResult<T> result = op(*m_slot);
        if (!result) {
            recover();
        } else {
            m_resets = 0;
        }
        return result;
    }

    void serve(I2cReqWrite& r) {
        auto result = plain<void>(r.addr, [&](I2cBus& bus) -> HalResult<void> {
            auto w = bus.write(r.data);
            if (!w) return std::unexpected(std::move(w.error()));
            return {};
        });
        r.data = {};
        r.reply.send(std::move(result));
    }

    void serve(I2cReqWriteByteByByte& r) {
        auto result = plain<void>(r.addr, [&](I2cBus& bus) { return bus.write_byte_by_byte(r.data); });
        r.data = {};
        r.reply.send(std::move(result));
    }

    void serve(I2cReqRead& r) {
        auto result = plain<Bytes>(r.addr, [&](I2cBus& bus) -> HalResult<Bytes> {
            Bytes buf(r.len, 0);
            auto n = bus.read(buf);
            if (!n) return std::unexpected(std::move(n.error()));
            return buf;
        });
        r.reply.send(std::move(result));
    }

    void serve(I2cReqWriteRead& r) {
        auto result = plain<Bytes>(r.addr, [&](I2cBus& bus) -> HalResult<Bytes> {
            Bytes buf(r.read_len, 0);
            if (auto ok = bus.write_read(r.data, buf); !ok) return std::unexpected(std::move(ok.error()));
            return buf;
        });
        r.data = {};
        r.reply.send(std::move(result));
    }

    void serve(I2cReqSetTimeout& r) { r.reply.send(m_slot->set_timeout(r.ticks)); }

    void serve(I2cReqTransaction& r) {
        auto result = plain<std::vector<Bytes>>(r.addr, [&](I2cBus& bus) -> HalResult<std::vector<Bytes>> {
            std::vector<Bytes> frames;
            for (I2cStep& step : r.steps) {
                auto ok = std::visit([&](auto& s) { return run_step(bus, r.addr, s, frames); },
                                     static_cast<I2cStep::variant&>(step));
                if (!ok) return std::unexpected(std::move(ok.error()));
            }
            return frames;
        });
        r.steps = {};
        r.reply.send(std::move(result));
    }

    HalResult<void> run_step(I2cBus& bus, std::uint8_t, I2cStepWrite& s, std::vector<Bytes>&) {
        auto w = bus.write(s.data);
        if (!w) return std::unexpected(std::move(w.error()));
        return {};
    }
    HalResult<void> run_step(I2cBus& bus, std::uint8_t, I2cStepWriteByteByByte& s, std::vector<Bytes>&) {
        return bus.write_byte_by_byte(s.data);
    }
    HalResult<void> run_step(I2cBus& bus, std::uint8_t, I2cStepRead& s, std::vector<Bytes>& frames) {
        Bytes buf(s.len, 0);
        auto n = bus.read(buf);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < buf.size()) buf.resize(*n);
        frames.push_back(std::move(buf));
        return {};
    }
    HalResult<void> run_step(I2cBus& bus, std::uint8_t addr, I2cStepReadFrame& s, std::vector<Bytes>& frames) {
        if (s.header_len <= s.len_index) {
            return std::unexpected(HalError::i2c(m_bus_number, addr, "transaction ReadFrame invalid header/len index"));
        }
        Bytes buf(s.header_len, 0);
        auto n = bus.read(buf);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < s.header_len) {
            buf.resize(*n);
            frames.push_back(std::move(buf));
            return {};
        }
        // Signed 16-bit addition with saturation.
        const int sum = static_cast<int>(buf[s.len_index]) + static_cast<int>(s.len_adjust);
        const int remaining = std::min(sum, static_cast<int>(std::numeric_limits<std::int16_t>::max()));
        if (remaining < 0) {
            return std::unexpected(
                HalError::i2c(m_bus_number, addr, "transaction ReadFrame negative remaining length"));
        }
        const std::uint64_t total = static_cast<std::uint64_t>(s.header_len) + static_cast<std::uint64_t>(remaining);
        if (total > s.max_len) {
            return std::unexpected(HalError::i2c(
                m_bus_number, addr, fmt::format("transaction ReadFrame length {} exceeds max {}", total, s.max_len)));
        }
        if (remaining > 0) {
            buf.resize(static_cast<std::size_t>(total), 0);
            auto m = bus.read(std::span(buf).subspan(s.header_len));
            if (!m) return std::unexpected(std::move(m.error()));
            if (*m < static_cast<std::size_t>(remaining)) buf.resize(s.header_len + *m);
        }
        frames.push_back(std::move(buf));
        return {};
    }
    HalResult<void> run_step(I2cBus& bus, std::uint8_t, I2cStepWriteRead& s, std::vector<Bytes>& frames) {
        Bytes buf(s.read_len, 0);
        if (auto ok = bus.write_read(s.data, buf); !ok) return ok;
        frames.push_back(std::move(buf));
        return {};
    }
    HalResult<void> run_step(I2cBus&, std::uint8_t, I2cStepDelayMs& s, std::vector<Bytes>&) {
        sleep_ms(s.ms);
        return {};
    }
    HalResult<void> run_step(I2cBus& bus, std::uint8_t, I2cStepSetTimeout& s, std::vector<Bytes>&) {
        return bus.set_timeout(s.ticks);
    }

    HwEnv m_env;
    std::uint8_t m_bus_number = I2C_SERVICE_BUS;
    bool m_use_devmem;
    bool m_restore_registers = false;
    std::vector<std::uint8_t> m_denylist;
    std::shared_ptr<AxiIicDevmem> m_axi;
    mpsc::Receiver<I2cRequest> m_queue;
    std::optional<I2cBus> m_slot;
    HwClock::Instant m_last_reopen{};
    std::uint32_t m_resets = 0;
};

}  // namespace

template <class T>
HalResult<T> I2cServiceHandle::call(std::uint8_t addr, I2cRequest request, ReplyReceiver<HalResult<T>> reply) const {
    if (!m_shared || !m_shared->sender) {
        return std::unexpected(HalError::i2c(I2C_SERVICE_BUS, addr, "I2C service channel closed"));
    }
    if (auto sent = m_shared->sender->blocking_send(std::move(request)); !sent) {
        return std::unexpected(HalError::i2c(I2C_SERVICE_BUS, addr, "I2C service channel closed"));
    }
    std::optional<HalResult<T>> answer = reply.recv();
    if (!answer) return std::unexpected(HalError::i2c(I2C_SERVICE_BUS, addr, "I2C service reply dropped"));
    return std::move(*answer);
}

HalResult<void> I2cServiceHandle::request(std::uint8_t addr, I2cRequest req, ReplyReceiver<StatusReply> reply) const {
    return call<void>(addr, std::move(req), std::move(reply));
}

HalResult<Bytes> I2cServiceHandle::request_read(std::uint8_t addr, I2cRequest req,
                                                ReplyReceiver<BytesReply> reply) const {
    return call<Bytes>(addr, std::move(req), std::move(reply));
}

HalResult<void> I2cServiceHandle::pic_heartbeat(std::uint8_t addr) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqPicHeartbeat{addr, std::move(tx)}, std::move(rx));
}

HalResult<void> I2cServiceHandle::pic_set_dac(std::uint8_t addr, std::uint8_t dac) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqPicSetDac{addr, dac, std::move(tx)}, std::move(rx));
}

HalResult<void> I2cServiceHandle::pic_voltage_off(std::uint8_t addr) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqPicVoltageOff{addr, std::move(tx)}, std::move(rx));
}

HalResult<void> I2cServiceHandle::dspic_set_voltage(std::uint8_t addr, std::uint16_t millivolts) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqDspicSetVoltage{addr, millivolts, std::move(tx)}, std::move(rx));
}

HalResult<void> I2cServiceHandle::write(std::uint8_t addr, std::span<const std::uint8_t> bytes) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqWrite{addr, Bytes(bytes.begin(), bytes.end()), std::move(tx)}, std::move(rx));
}

HalResult<void> I2cServiceHandle::write_byte_by_byte(std::uint8_t addr, std::span<const std::uint8_t> bytes) const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(addr, I2cReqWriteByteByByte{addr, Bytes(bytes.begin(), bytes.end()), std::move(tx)},
                      std::move(rx));
}

HalResult<Bytes> I2cServiceHandle::read(std::uint8_t addr, std::uint32_t len) const {
    auto [tx, rx] = new_reply_channel<BytesReply>();
    return call<Bytes>(addr, I2cReqRead{addr, len, std::move(tx)}, std::move(rx));
}

HalResult<Bytes> I2cServiceHandle::write_read(std::uint8_t addr, std::span<const std::uint8_t> bytes,
                                              std::uint32_t read_len) const {
    auto [tx, rx] = new_reply_channel<BytesReply>();
    return call<Bytes>(addr, I2cReqWriteRead{addr, Bytes(bytes.begin(), bytes.end()), read_len, std::move(tx)},
                       std::move(rx));
}

HalResult<void> I2cServiceHandle::set_default_timeout() const {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    return call<void>(0, I2cReqSetTimeout{DEFAULT_TICKS, std::move(tx)}, std::move(rx));
}

HalResult<std::vector<Bytes>> I2cServiceHandle::transaction(std::uint8_t addr, std::vector<I2cStep> steps) const {
    auto [tx, rx] = new_reply_channel<FramesReply>();
    return call<std::vector<Bytes>>(addr, I2cReqTransaction{addr, std::move(steps), std::move(tx)}, std::move(rx));
}

HalResult<I2cServiceHandle> spawn_i2c_service(const HwEnv& env, bool use_devmem,
                                              std::vector<std::uint8_t> write_denylist,
                                              std::shared_ptr<AxiIicDevmem> axi) {
    auto [sender, receiver] = mpsc::channel<I2cRequest>(I2C_SERVICE_QUEUE);
    auto service = std::make_unique<I2cService>(env, use_devmem, std::move(write_denylist), std::move(axi),
                                                std::move(receiver));
    auto shared = std::make_shared<detail::I2cServiceShared>();
    shared->sender.emplace(std::move(sender));
    try {
        shared->thread = std::thread([svc = std::move(service)] {
            pthread_setname_np(pthread_self(), "i2c-service");
            svc->run();
        });
    } catch (const std::system_error& e) {
        shared->sender.reset();
        return std::unexpected(HalError::io(OsError::from_errno(e.code().value())));
    }
    return I2cServiceHandle(std::move(shared));
}

}  // namespace brovand_hal::i2c

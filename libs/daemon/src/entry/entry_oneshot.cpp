// Dispatch of the one-shot commands that async main runs in place of the
// daemon. Each ends with its own exit status.
#include <brovand/entry/entry.hpp>
#include <brovand/oneshots/fan_hold.hpp>
#include <brovand/oneshots/fan_oneshots.hpp>
#include <brovand/entry/main.hpp>
#include <brovand/oneshots/safe_off.hpp>

#include <cstring>
#include <ostream>
#include <streambuf>
#include <utility>

namespace brovand::main {

namespace {

// Hands whole lines to a text sink as they are written, so a long-running
// one-shot (a sweep, the fan custodian) shows each line when it happens.
class SinkBuffer final : public std::streambuf {
public:
    explicit SinkBuffer(TextSink sink) : m_sink(std::move(sink)) {}
    SinkBuffer(const SinkBuffer&) = delete;
    SinkBuffer& operator=(const SinkBuffer&) = delete;
    ~SinkBuffer() override { drain(); }

    void drain() {
        if (m_pending.empty()) return;
        if (m_sink) m_sink(m_pending);
        m_pending.clear();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        m_pending.push_back(traits_type::to_char_type(c));
        if (m_pending.back() == '\n') drain();
        return c;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        m_pending.append(s, static_cast<std::size_t>(n));
        if (std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr) drain();
        return n;
    }

    int sync() override {
        drain();
        return 0;
    }

private:
    TextSink m_sink;
    std::string m_pending;
};

int status_of_job(const brovand_common::runtime::JoinResult<int>& ended) {
    // A panicked job has been reported by the hook already.
    return ended ? *ended : exit_status::PANIC;
}

}  // namespace

boost::asio::awaitable<int, brovand_common::runtime::Executor> run_one_shot(OneShot command, MainSeams seams) {
    SinkBuffer out_buffer(seams.out);
    SinkBuffer err_buffer(seams.err);
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    OneShotIo io{.root = seams.root, .out = &out, .err = &err, .pause = brovand_hal::real_pause};

    int status = exit_status::FAILURE;
    switch (command.kind) {
        case OneShotKind::HoldFan:
            status = co_await cmd_hold_fan(io, command.value, command.allow_loud, seams.clock.get(),
                                           seams.signals.get());
            break;
        case OneShotKind::VerifyBundle: {
            std::string out_text;
            std::string err_text;
            status = cmd_verify_bundle(seams.root, command.value, out_text, err_text);
            out << out_text;
            err << err_text;
            break;
        }
        case OneShotKind::SetFan:
        case OneShotKind::GetFan:
        case OneShotKind::FanSweep:
        case OneShotKind::SafeOff: {
            // These read and write device files and the sweep dwells by
            // sleeping: keep them off the reactor.
            const OneShotIo* io_ptr = &io;
            auto job = [io_ptr, command] {
                const std::optional<std::string_view> value =
                    command.value ? std::optional<std::string_view>(*command.value) : std::nullopt;
                switch (command.kind) {
                    case OneShotKind::SetFan: return cmd_set_fan(*io_ptr, value, command.allow_loud);
                    case OneShotKind::GetFan: return cmd_get_fan(*io_ptr);
                    case OneShotKind::FanSweep:
                        return cmd_fan_sweep(*io_ptr, value, command.dwell_ms, command.allow_loud);
                    default: return cmd_safe_off(*io_ptr);
                }
            };
            const brovand_common::runtime::JoinResult<int> ended =
                co_await brovand_common::runtime::run_blocking(std::move(job));
            status = status_of_job(ended);
            break;
        }
    }
    out.flush();
    err.flush();
    co_return status;
}

}  // namespace brovand::main

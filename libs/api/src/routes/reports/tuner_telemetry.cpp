// The characterization telemetry as JSON and CSV. A record at its bound (3
// runs of 10,000 samples of up to 126 chips) is hundreds of megabytes as a
// JSON tree, so both answers are written straight from the shared runs, one
// sample at a time, and handed to the server in pieces.

#include <brovand_api/routes/reports/tuner_reports.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/state.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace brovand_api::rest {

namespace telemetry = brovand_autotuner::telemetry;
using brovand_common::runtime::Task;

http::RouteList telemetry_routes();

namespace {

// Keeps what the generator wrote past the last piece; a piece is cut from
// the front. `fill` appends one more unit (head, sample, tail) to
// `pending()` and returns false once nothing is left.
class PieceBuffer : public http::BodySource {
public:
    bool next(std::string& out) final {
        while (m_pending.size() - m_start < http::BODY_PIECE_MAX && !m_done) {
            if (m_start > 0 && m_start >= m_pending.size() / 2) {
                m_pending.erase(0, m_start);
                m_start = 0;
            }
            m_done = !fill();
        }
        const std::size_t n = std::min(http::BODY_PIECE_MAX, m_pending.size() - m_start);
        out.assign(m_pending, m_start, n);
        m_start += n;
        if (m_start == m_pending.size()) {
            m_pending.clear();
            m_start = 0;
        }
        return n > 0;
    }

    // The whole body in one buffer, for callers that want it at once.
    std::string take_all() {
        while (!m_done) m_done = !fill();
        std::string out = m_pending.substr(m_start);
        m_pending.clear();
        m_start = 0;
        return out;
    }

protected:
    virtual bool fill() = 0;
    // One buffer for the whole body: a writer keeps pointing at it.
    [[nodiscard]] std::string& pending() { return m_pending; }

private:
    std::string m_pending;
    std::size_t m_start = 0;
    bool m_done = false;
};

class TelemetryJson final : public PieceBuffer {
public:
    TelemetryJson(telemetry::CharacterizationTelemetry t, std::uint64_t now) : m_t(std::move(t)), m_w(pending()) {
        const std::uint64_t last = m_t.last_update_s;
        m_age = last != 0 && now >= last ? now - last : 0;
        m_stale = m_t.live_runtime && last != 0 && m_age > 15;
    }

private:
    enum class Stage { Head, RunHead, Samples, Tail, Done };

    bool fill() override {
        switch (m_stage) {
            case Stage::Head:
                m_w.begin_object()
                    .member("age_s", m_age)
                    .member("last_update_s", m_t.last_update_s)
                    .member("live_runtime", m_t.live_runtime && !m_stale)
                    .member("message", m_t.message)
                    .member("recording", m_t.recording);
                m_w.key("runs").begin_array();
                m_stage = m_t.runs.empty() ? Stage::Tail : Stage::RunHead;
                return true;
            case Stage::RunHead: {
                const telemetry::CharacterizationRun& run = m_t.runs[m_run];
                m_w.begin_object().member("completed", run.completed).member("duration_s", run.duration_s);
                m_w.key("samples").begin_array();
                m_sample = 0;
                m_stage = Stage::Samples;
                return true;
            }
            case Stage::Samples: {
                const telemetry::CharacterizationRun& run = m_t.runs[m_run];
                if (m_sample < run.samples.size()) {
                    write_sample(run.samples[m_sample]);
                    ++m_sample;
                    return true;
                }
                m_w.end_array().member("started_at", run.started_at).end_object();
                ++m_run;
                m_stage = m_run < m_t.runs.size() ? Stage::RunHead : Stage::Tail;
                return true;
            }
            case Stage::Tail:
                m_w.end_array()
                    .member("source", m_t.live_runtime ? "runtime" : "runtime_unavailable")
                    .member("stale", m_stale)
                    .end_object();
                m_stage = Stage::Done;
                return true;
            case Stage::Done:
                return false;
        }
        return false;
    }

    void write_sample(const telemetry::TelemetrySample& s) {
        m_w.begin_object();
        m_w.key("board_temp_c");
        if (s.board_temp_c) {
            m_w.value(static_cast<double>(*s.board_temp_c));
        } else {
            m_w.null();
        }
        m_w.member("chain_id", s.chain_id);
        m_w.key("chips").begin_array();
        for (std::size_t j = 0; j < s.chip_count(); ++j) {
            const telemetry::ChipTelemetry c = s.chip(j);
            m_w.begin_object().member("chip_index", c.chip_index);
            if (c.decision) m_w.member("decision", *c.decision);
            m_w.member("errors", c.errors).member("freq_mhz", c.freq_mhz).member("nonces", c.nonces).end_object();
        }
        m_w.end_array();
        m_w.member("difficulty", s.difficulty)
            .member("elapsed_s", s.elapsed_s)
            .member("tuner_state", brovand_autotuner::tuner::phase_text(s.tuner_state))
            .end_object();
    }

    telemetry::CharacterizationTelemetry m_t;
    brovand_common::json::Writer m_w;
    std::uint64_t m_age = 0;
    bool m_stale = false;
    Stage m_stage = Stage::Head;
    std::size_t m_run = 0;
    std::size_t m_sample = 0;
};

class TelemetryCsv final : public PieceBuffer {
public:
    explicit TelemetryCsv(telemetry::CharacterizationTelemetry t) : m_t(std::move(t)) {}

private:
    bool fill() override {
        std::string& out = pending();
        if (!m_header) {
            out += TELEMETRY_CSV_HEADER;
            m_header = true;
            return true;
        }
        const telemetry::CharacterizationRun& run = m_t.runs[m_t.runs.size() - 1];
        if (m_sample >= run.samples.size()) return false;
        const telemetry::TelemetrySample& s = run.samples[m_sample++];
        // The fields every chip row of the sample shares, formatted once.
        const std::string elapsed = fmt::format("{:.3f},{},", s.elapsed_s, s.chain_id);
        std::string tail = s.board_temp_c ? fmt::format("{:.1f}", *s.board_temp_c) : std::string();
        tail += ',';
        tail += brovand_autotuner::tuner::phase_text(s.tuner_state);
        fmt::format_to(std::back_inserter(tail), ",{}\n", s.difficulty);
        for (std::size_t j = 0; j < s.chip_count(); ++j) {
            const telemetry::ChipTelemetry c = s.chip(j);
            out += elapsed;
            fmt::format_to(std::back_inserter(out), "{},{},{},{},", c.chip_index, c.nonces, c.errors, c.freq_mhz);
            out += tail;
        }
        return true;
    }

    telemetry::CharacterizationTelemetry m_t;
    bool m_header = false;
    std::size_t m_sample = 0;
};

std::uint64_t now_unix_s(const AppState& state) {
    const auto now = brovand_common::clock::wall_now_or_system(state.clock);
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::shared_ptr<http::BodySource> telemetry_json_source(telemetry::CharacterizationTelemetry t,
                                                        std::uint64_t now_unix_s) {
    return std::make_shared<TelemetryJson>(std::move(t), now_unix_s);
}

std::shared_ptr<http::BodySource> telemetry_csv_source(telemetry::CharacterizationTelemetry t) {
    return std::make_shared<TelemetryCsv>(std::move(t));
}

std::string telemetry_json_text(telemetry::CharacterizationTelemetry t, std::uint64_t now_unix_s) {
    return TelemetryJson(std::move(t), now_unix_s).take_all();
}

std::string telemetry_csv_text(telemetry::CharacterizationTelemetry t) { return TelemetryCsv(std::move(t)).take_all(); }

telemetry::CharacterizationTelemetry published_telemetry(const AppState& state) {
    // The copy shares the immutable runs; no sample is copied.
    if (state.autotuner_telemetry_rx) return *state.autotuner_telemetry_rx->borrow();
    return state.autotuner_telemetry;
}

namespace {

http::Response get_autotuner_telemetry(http::Request, std::shared_ptr<AppState> state) {
    return http::Response::streamed(200, "application/json",
                                       telemetry_json_source(published_telemetry(*state), now_unix_s(*state)));
}

http::Response get_autotuner_telemetry_csv(http::Request, std::shared_ptr<AppState> state) {
    telemetry::CharacterizationTelemetry t = published_telemetry(*state);
    if (t.runs.empty()) return answers::json(404, {{"error", "no_runs"}, {"message", t.message}});
    return http::Response::streamed(200, "text/csv; charset=utf-8", telemetry_csv_source(std::move(t)));
}

}  // namespace

http::RouteList telemetry_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/autotuner/telemetry", .handler = http::at_once(get_autotuner_telemetry)},
        {.method = Method::Get, .path = "/api/autotuner/telemetry/csv",
         .handler = http::at_once(get_autotuner_telemetry_csv)},
    };
}

}  // namespace brovand_api::rest

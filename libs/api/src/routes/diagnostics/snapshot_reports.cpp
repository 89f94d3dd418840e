// Board-health and chip-health snapshots: taken from the runtime state inside
// the request, stored as a report (JSON and HTML), and read back by id.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/autotuner/silicon_report_route.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_diagnostics/builders.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_diagnostics/report.hpp>

#include "ascii_case.hpp"
#include "off_reactor.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace diag {

// The type_identity argument carries no data; it only selects this overload by type. The spec is
// built once, on the first call, and the language makes that initialisation thread-safe, so
// handing out a reference is fine for the life of the program. Unknown members in the body are
// skipped and not refused.
const brovand_common::decode::RecordSpec<DiagStartRequest>& decode_spec(std::type_identity<DiagStartRequest>) {
    namespace decode = brovand_common::decode;
    static const decode::RecordSpec<DiagStartRequest> spec = decode::record<DiagStartRequest>(
        "DiagStartRequest", decode::UnknownKeys::Skip,
        {decode::field<&DiagStartRequest::chain>("chain"),
         decode::field<&DiagStartRequest::duration_minutes>("duration_minutes")});
    return spec;
}

// The error side is already a finished response, so start_with can send it on unchanged.
std::expected<DiagStartRequest, http::Response> read_start_request(const http::Request& request) {
    return http::read_json<DiagStartRequest>(request);
}

}  // namespace diag

namespace {

using nullable_json::optional_or_null;

using brovand_diagnostics::chip_health::BoardHealthRow;
using brovand_diagnostics::chip_health::ChipHealthReport;
using json = nlohmann::json;
namespace report = brovand_diagnostics::report;
namespace builders = brovand_diagnostics::builders;
using diag::error_answer;
using diag::json_answer;
using brovand_api::nullable_json::finite_or_null;

using diag::f32_number;
using diag::text_list;

// Classes 0 to 3 have names of their own; 4 and above fall to Gray, so a new class shows up as
// Gray until it is added here.
std::string_view colour_name(std::uint8_t colour_class) {
    switch (colour_class) {
        case 0: return "Green";
        case 1: return "Yellow";
        case 2: return "Orange";
        case 3: return "Red";
        default: return "Gray";
    }
}

std::chrono::system_clock::time_point wall_now(const AppState& state) {
    return brovand_common::clock::wall_now_or_system(state.clock);
}

// `kind` is the path segment from the route list, with a hyphen: "board-health", not the
// "board_health" used for test_type. The hyphenated id needs no escaping in a query string.
std::string report_url(std::string_view kind, const brovand_common::Uuid& id) {
    return fmt::format("/api/diagnostics/{}/report?test_id={}", kind, id.hyphenated());
}

bool page_exists(const AppState& state, const brovand_common::Uuid& id) { return diag::report_page_exists(state, id); }

// The answer's copy must serialise: text read from hardware that is not
// UTF-8 cannot become JSON that reads back.
std::optional<http::Response> unserialisable(const json& value) {
    // Serialises the value once just to inspect its bytes. An empty optional means it can be
    // stored; otherwise the caller sends the returned 500, and does so before anything is written.
    const std::string text = brovand_common::json::to_string(value);
    if (brovand_common::text::is_valid_utf8(text)) return std::nullopt;
    return error_answer(500, "failed to serialize diagnostic artifact: report text is not valid UTF-8");
}

// What one start request works from. `id` names the stored files and is returned as test_id, while
// `now` is handed to the row builders, so both must belong to the same capture as `snap`.
struct Snapshot {
    TimedReportSnapshot snap;
    brovand_common::Uuid id;
    std::chrono::system_clock::time_point now;
};

// The clock is read once, so the generated_at text and the time given to the builders agree. The
// id in the report context and the one kept beside it both come from board.report_id, which ties
// the context to the test_id the client receives.
Snapshot take_snapshot(const AppState& state) {
    const auto now = wall_now(state);
    ChipBoardSnapshot board = build_chip_board_report(state, DEFAULT_TUNING_PROFILE_DIR);
    Snapshot s{timed_report_snapshot(board, now), board.report_id, now};
    return s;
}

// Chip rows are built first because the chain summary takes them as input. Page and JSON then come
// from the same sorted rows, so the two stored forms agree. The success answer follows the write,
// so a test_id is only handed out once its report has been stored. An empty `chain` means the
// request named none and is passed to both builders as it is.
http::Response board_start(const AppState& state, std::optional<std::uint8_t> chain) {
    const Snapshot s = take_snapshot(state);
    const auto& ctx = s.snap.chips;
    const ChipHealthReport chips = builders::chip_health_rows(ctx, chain, s.now);
    std::vector<BoardHealthRow> rows = builders::runtime_chain_summary(ctx.chains, chain, chips, ctx);
    // Orders the rows by chain, so 8, 6, 7 becomes 6, 7, 8. Being stable, it leaves rows with the
    // same chain id in the order the builder gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const BoardHealthRow& a, const BoardHealthRow& b) { return a.chain_id < b.chain_id; });
    const std::string page = report::render_board_health_html(rows);
    const json document = board_health_rows_json(rows);
    // Must stay ahead of write_report: a refused document then leaves no files behind.
    if (auto refused = unserialisable(document)) return std::move(*refused);
    if (auto stored = report::write_report(state.root, report::default_report_dir(), s.id, page, document); !stored) {
        return diagnostics_error_response(stored.error());
    }
    json body = json::object();
    // The work is done within the request, so the start answer already says complete and carries
    // the report; a client need not poll the status route.
    body["status"] = "complete";
    body["measurement_type"] = "snapshot";
    body["test_type"] = "board_health";
    body["test_id"] = s.id.hyphenated();
    body["message"] = "Board-health snapshot generated from current runtime data.";
    body["report"] = board_health_rows_json(rows);
    body["report_available"] = true;
    body["report_url"] = report_url("board-health", s.id);
    return json_answer(200, body);
}

// Follows the same path as board_start, except that the answer is assembled before the report is
// written. If the write fails that body is dropped and the storage error goes out in its place.
http::Response chip_start(const AppState& state, std::optional<std::uint8_t> chain) {
    const Snapshot s = take_snapshot(state);
    const ChipHealthReport chips = builders::chip_health_rows(s.snap.chips, chain, s.now);
    const std::string page = report::render_chip_health_html(chips);
    const json document = chip_health_report_json(chips);
    if (auto refused = unserialisable(document)) return std::move(*refused);
    json body = json::object();
    body["status"] = "complete";
    body["measurement_type"] = "snapshot";
    body["test_type"] = "chip_health";
    body["test_id"] = s.id.hyphenated();
    body["message"] = "Chip-health snapshot generated from current runtime data.";
    body["report"] = chip_health_report_json(chips);
    body["report_available"] = true;
    body["report_url"] = report_url("chip-health", s.id);
    if (auto stored = report::write_report(state.root, report::default_report_dir(), s.id, page, document); !stored) {
        return diagnostics_error_response(stored.error());
    }
    return json_answer(200, body);
}

// Selects the wording, the URL segment and the document shape to expect. A board document is an
// array of rows; a chip document is an object whose "boards" member holds the rows.
enum class Kind : std::uint8_t { Board, Chip };

// No progress is tracked for snapshots: a stored document that can be read is what makes the
// status complete at 100, and a failed read returns its own response. The client's spelling in
// `given` is echoed, while `id` is used for the lookup and the link.
http::Response stored_status(const AppState& state, Kind kind, const brovand_common::Uuid& id,
                             const std::string& given) {
    auto document = read_stored_report_json(state.root, id);
    if (!document) return std::move(document.error());
    json body = json::object();
    body["test_id"] = given;
    body["status"] = "complete";
    body["progress_pct"] = 100;
    body["phase"] = "snapshot_ready";
    body["measurement_type"] = "snapshot";
    // The page is checked apart from the JSON that was just read, so a status can be complete and
    // still say that no HTML page is available.
    body["report_available"] = page_exists(state, id);
    if (kind == Kind::Board) {
        // Counts the rows of the array, so three stored chains give 3. A document of another shape
        // counts as 0 and is not an error.
        body["boards"] = document->is_array() ? document->size() : 0;
        body["report_url"] = report_url("board-health", id);
        body["message"] = "Stored board-health snapshot is available for this completed test_id.";
    } else {
        const bool object = document->is_object();
        // Yields a pointer into `document`, valid only while that is left unmodified, or null when
        // the document is no object, the member is missing or it is not a string.
        const auto member_text = [&](const char* key) -> const json* {
            if (!object) return nullptr;
            auto it = document->find(key);
            return it != document->end() && it->is_string() ? &*it : nullptr;
        };
        const json* source = member_text("source");
        const json* generated = member_text("generated_at");
        // Both members are present as text whatever the stored document holds; a missing or
        // wrongly typed one is replaced by the fallback.
        body["source"] = source != nullptr ? *source : json("stored_snapshot");
        body["generated_at"] = generated != nullptr ? *generated : json("");
        // The chains of a chip-health document are its boards.
        std::size_t chains = 0;
        // Anything but an object with a "boards" array leaves the count at 0.
        if (object) {
            auto it = document->find("boards");
            if (it != document->end() && it->is_array()) chains = it->size();
        }
        body["chains"] = chains;
        body["report_url"] = report_url("chip-health", id);
        body["message"] = "Stored chip-health snapshot is available for this completed test_id.";
    }
    return json_answer(200, body);
}

// The two kinds are answered differently because of their shape. An array cannot carry extra
// members, so a board document is wrapped and placed under "boards"; a chip document is an object
// and is extended in place, without the wrapper's status and message.
http::Response stored_result(const AppState& state, Kind kind, const brovand_common::Uuid& id,
                             const std::string& given) {
    auto document = read_stored_report_json(state.root, id);
    if (!document) return std::move(document.error());
    if (kind == Kind::Board) {
        json body = json::object();
        body["test_id"] = given;
        body["status"] = "complete";
        body["message"] = "Stored board-health snapshot loaded.";
        body["report_available"] = page_exists(state, id);
        body["report_url"] = report_url("board-health", id);
        body["boards"] = std::move(*document);
        return json_answer(200, body);
    }
    // A stored chip document that is no object goes out as it was read, without the three added
    // members.
    if (document->is_object()) {
        (*document)["test_id"] = given;
        (*document)["report_available"] = page_exists(state, id);
        (*document)["report_url"] = report_url("chip-health", id);
    }
    return json_answer(200, *document);
}

// The query's test id, then `step` on the blocking pool.
template <class Step>
brovand_common::runtime::Task<http::Response> by_test_id(const http::Request& request, std::shared_ptr<AppState> state,
                                                         Step step) {
    // This is a plain function, not a coroutine, so the query is parsed before it returns and
    // `request` may be a reference. A bad id is answered at once without using the blocking pool.
    const http::Query query = http::Query::parse(request.query);
    std::string given;
    auto id = diag::query_test_id(query, given);
    if (auto* refusal = std::get_if<http::Response>(&id)) return diag::ready(std::move(*refusal));
    // The refusal check above must come first, since std::get throws if the variant holds a
    // Response. The job owns its state pointer, id and text because it can run after this frame is
    // gone.
    return diag::off_reactor([state = std::move(state), id = std::get<brovand_common::Uuid>(id),
                              given = std::move(given), step]() { return step(*state, id, given); });
}

// Board and chip starts differ only in the function passed here. The body is read before the job
// is made, so a malformed one never reaches the blocking pool, and the job copies just the chain
// out of it and keeps no reference to the request.
brovand_common::runtime::Task<http::Response> start_with(const http::Request& request, std::shared_ptr<AppState> state,
                                                         http::Response (*start)(const AppState&,
                                                                                 std::optional<std::uint8_t>)) {
    auto body = diag::read_start_request(request);
    if (!body) return diag::ready(std::move(body.error()));
    return diag::off_reactor([state = std::move(state), chain = body->chain, start]() { return start(*state, chain); });
}

}  // namespace

namespace diag {

// There are two layers to test: the outer one fails if the parameter cannot be read, the inner one
// is empty if it was not given. Only "json", in upper or lower case, selects the JSON document; no
// format at all, or another value such as "pdf", gets the HTML page.
http::Response stored_report_answer(const AppState& state, const brovand_common::Uuid& id, const http::Query& query) {
    auto format = query.text("format");
    if (!format) return std::move(format.error());
    if (*format && ascii_case::equals_ignoring_case(**format, "json")) {
        auto document = read_stored_report_json(state.root, id);
        if (!document) return std::move(document.error());
        // The document is parsed and written out again, so the answer need not match the stored
        // file byte for byte.
        return http::Response::json(200, brovand_common::json::to_string(*document));
    }
    auto page = read_stored_report_text(state.root, id);
    if (!page) return std::move(page.error());
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "text/html; charset=utf-8");
    r.body = std::move(*page);
    return r;
}

// The id alone selects the report, so the same code serves more than one kind. The query is copied
// into the job because `format` is read there, after this function has returned; a bad format is
// therefore refused from the blocking pool, but a bad id is refused here.
brovand_common::runtime::Task<http::Response> report_route(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    std::string given;
    auto id = diag::query_test_id(query, given);
    if (auto* refusal = std::get_if<http::Response>(&id)) return diag::ready(std::move(*refusal));
    return diag::off_reactor([state = std::move(state), id = std::get<brovand_common::Uuid>(id), query]() {
        return stored_report_answer(*state, id, query);
    });
}

}  // namespace diag

// Fractions of a second are dropped: 1700000000.9 seconds gives "1700000000s_since_epoch". A clock
// set before 1970 is held at 0 so that the text never carries a minus sign.
std::string generated_at_text(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return fmt::format("{}s_since_epoch", secs > 0 ? secs : 0);
}

// Translates the API's snapshot into the types the report builders take. It reads nothing but its
// arguments, so the same snapshot and time give the same result. The source is const and its
// strings are copied, which lets take_snapshot still use `board` afterwards.
TimedReportSnapshot timed_report_snapshot(const ChipBoardSnapshot& s, std::chrono::system_clock::time_point now) {
    namespace ch = brovand_diagnostics::chip_health;
    TimedReportSnapshot out;
    ch::ChipHealthContext& ctx = out.chips;
    ctx.report_id = s.report_id;
    ctx.generated_at = generated_at_text(now);
    ctx.chip_type = s.chip_type;
    // For a chip type without a known profile family_chips keeps its default, and the rest of the
    // context is filled as usual.
    if (const brovand_asic::drivers::ChipSpec* profile = cgminer_luxos::chip_profile_for(s.chip_type)) {
        ctx.family_chips = profile->chips_per_chain;
    }
    for (const ChainSummary& c : s.chains) {
        ch::ChainSnapshot chain;
        chain.hashrate_ghs = c.hashrate_ghs;
        chain.status = c.status;
        chain.temperature_c = c.temp_c;
        chain.errors = c.errors;
        chain.frequency_mhz = c.frequency_mhz;
        chain.voltage_mv = c.voltage_mv;
        chain.chain_id = c.id;
        chain.responding_chips = c.chips;
        ctx.chains.push_back(std::move(chain));
    }
    for (const auto& row : s.chip_health) {
        const auto& r = row.record;
        // Filled by position, with the floating-point values ahead of the ids; the order has to
        // follow the struct's declaration.
        ctx.chip_records.push_back(ch::RuntimeChipRecord{r.health_score, r.error_rate_pct, r.freq_mhz, r.chain_id,
                                                         r.chip_index});
    }
    for (const ProfileBaseline& p : s.profile_baselines) {
        ch::ProfileChainRecord chain;
        chain.chain_id = p.chain_id;
        chain.expected_chip_count = p.chip_count;
        for (const ProfileChipBaseline& c : p.chips) {
            // The grade shrinks from text to one character: "B" gives 'B', and empty text gives
            // '?'. The empty check is needed because front() on an empty string is undefined.
            chain.chips.push_back(ch::ProfileChipRecord{c.error_rate, c.nonces_counted,
                                                        c.grade.empty() ? '?' : c.grade.front(), c.operating_mhz,
                                                        c.chip_index});
        }
        ctx.profile_chains.push_back(std::move(chain));
    }
    out.firmware_version = s.version;
    out.serial = s.serial;
    out.mac = s.mac_address;
    out.model = s.model;
    out.chip_id = s.chip_id;
    out.control_board = s.control_board;
    // Keeps only the time, the share counters and the temperature of each sample.
    for (const auto& h : s.history) {
        out.history.push_back(HashReportHistoryPoint{h.timestamp, h.accepted, h.rejected, h.temp_c});
    }
    out.accepted = s.accepted;
    out.rejected = s.rejected;
    out.fan_rpm = s.fan_rpm;
    out.fan_pwm = s.fan_pwm_percent;
    return out;
}

// This one layout is written to disk, returned by board_start and later served under "boards" by
// stored_result, so renaming a member changes all three, while reports already stored keep the old
// name. With no rows the result is [], which stored_status counts as 0.
nlohmann::json board_health_rows_json(std::span<const BoardHealthRow> rows) {
    json out = json::array();
    for (const BoardHealthRow& r : rows) {
        json row = json::object();
        row["chain_id"] = r.chain_id;
        row["data_source"] = r.data_source;
        row["measurement_type"] = r.measurement_type;
        row["status"] = r.status;
        row["estimated_hashrate_ghs"] = finite_or_null(r.estimated_hashrate_ghs);
        row["notes"] = text_list(r.notes);
        row["chips_expected"] = r.chips_expected;
        row["chips_responding"] = r.chips_responding;
        json dead = json::array();
        // An unknown list and a known but empty one both come out as [].
        if (r.dead_chip_addresses) {
            for (const std::uint8_t a : *r.dead_chip_addresses) dead.push_back(a);
        }
        row["dead_chip_addresses"] = std::move(dead);
        // The float readings go through f32_number to keep their short decimal form; an absent or
        // non-finite reading becomes null, and the separate ok flags are written regardless.
        row["voltage_setpoint_v"] = f32_number(r.voltage_setpoint_v);
        row["voltage_readback_v"] = f32_number(r.voltage_readback_v);
        row["voltage_deviation_pct"] = f32_number(r.voltage_deviation_pct);
        row["voltage_ok"] = r.voltage_ok;
        row["crc_commands_sent"] = r.crc_commands_sent;
        row["crc_errors_received"] = r.crc_errors_received;
        row["crc_error_rate_pct"] = f32_number(r.crc_error_rate_pct);
        row["crc_ok"] = r.crc_ok;
        row["temperature_c"] = f32_number(r.temperature_c);
        row["temperature_ok"] = r.temperature_ok;
        row["eeprom_present"] = r.eeprom_present;
        row["eeprom_valid"] = r.eeprom_valid;
        row["eeprom_model"] = optional_or_null(r.eeprom_model);
        row["eeprom_serial"] = optional_or_null(r.eeprom_serial);
        // A bare char would be stored as a number, 'A' as 65, so it is made a one-letter string
        // first. The cell grades below need the same.
        row["grade"] = std::string(1, r.grade);
        row["grade_explanation"] = r.grade_explanation;
        out.push_back(std::move(row));
    }
    return out;
}

// stored_status looks up "source", "generated_at" and "boards" by these names in the stored copy,
// so a rename here must be matched there. The report's notes are published as "warnings".
nlohmann::json chip_health_report_json(const ChipHealthReport& r) {
    json out = json::object();
    out["report_id"] = r.report_id.hyphenated();
    out["generated_at"] = r.generated_at;
    out["report_type"] = "chip_health_snapshot";
    out["source"] = r.data_source;
    out["total_boards"] = r.board_count;
    out["total_chips"] = r.total_chips;
    out["warnings"] = text_list(r.notes);
    out["recommendations"] = text_list(r.recommendations);
    json boards = json::array();
    for (const brovand_diagnostics::chip_health::ChipHealthRow& b : r.rows) {
        json board = json::object();
        board["chain_id"] = b.chain_id;
        board["source"] = b.source;
        board["chip_count"] = b.chip_count;
        board["responding_chips"] = b.responding_chips;
        board["board_temp_c"] = f32_number(b.board_temp_c);
        board["board_hashrate_ghs"] = finite_or_null(b.board_hashrate_ghs);
        board["board_health_score"] = finite_or_null(b.board_health_score);
        board["frequency_mhz"] = b.frequency_mhz;
        board["voltage_mv"] = b.voltage_mv;
        board["errors"] = b.errors;
        board["status"] = b.status;
        // The cells stay a flat list with the column and row counts beside them; whoever draws the
        // map does the layout.
        json map = json::object();
        map["chain_id"] = b.grid.chain_id;
        map["chip_count"] = b.grid.chip_count;
        map["columns"] = b.grid.columns;
        map["rows"] = b.grid.rows;
        json cells = json::array();
        for (const auto& c : b.grid.cells) {
            json cell = json::object();
            cell["index"] = c.index;
            cell["address"] = c.address;
            cell["health_score"] = f32_number(c.health_score);
            cell["grade"] = std::string(1, c.grade);
            cell["color"] = colour_name(c.colour_class);
            cell["frequency_mhz"] = c.frequency_mhz;
            cell["nonce_count"] = c.nonce_count;
            cell["crc_errors"] = c.crc_errors;
            // These three members are left out when there is no value, unlike health_score, which
            // is always present and may be null. A die_temp_c of null therefore means a non-finite
            // reading, and a missing one means no reading.
            if (c.expected_nonce_rate_hz) cell["expected_nonce_rate_hz"] = f32_number(*c.expected_nonce_rate_hz);
            if (c.health_ts) cell["health_ts"] = *c.health_ts;
            if (c.die_temp_c) cell["die_temp_c"] = f32_number(*c.die_temp_c);
            cells.push_back(std::move(cell));
        }
        map["cells"] = std::move(cells);
        board["chipmap"] = std::move(map);
        boards.push_back(std::move(board));
    }
    out["boards"] = std::move(boards);
    return out;
}

// The request is a by-value parameter that ends with this call, which works because start_with
// takes what it needs from it before returning the Task.
brovand_common::runtime::Task<http::Response> board_health_start(http::Request request,
                                                                 std::shared_ptr<AppState> state) {
    return start_with(request, std::move(state), board_start);
}

brovand_common::runtime::Task<http::Response> chip_health_start(http::Request request,
                                                                std::shared_ptr<AppState> state) {
    return start_with(request, std::move(state), chip_start);
}

// The lambda captures nothing; the state, id and text reach it as arguments from the job that
// by_test_id builds, which keeps them alive while it runs.
brovand_common::runtime::Task<http::Response> board_health_status(http::Request request,
                                                                  std::shared_ptr<AppState> state) {
    return by_test_id(request, std::move(state), [](const AppState& s, const brovand_common::Uuid& id,
                                                    const std::string& given) {
        return stored_status(s, Kind::Board, id, given);
    });
}

brovand_common::runtime::Task<http::Response> chip_health_status(http::Request request,
                                                                 std::shared_ptr<AppState> state) {
    return by_test_id(request, std::move(state), [](const AppState& s, const brovand_common::Uuid& id,
                                                    const std::string& given) {
        return stored_status(s, Kind::Chip, id, given);
    });
}

// Serves the stored rows again and measures nothing anew, so the answer shows the board as it was
// when the start request ran.
brovand_common::runtime::Task<http::Response> board_health_result(http::Request request,
                                                                  std::shared_ptr<AppState> state) {
    return by_test_id(request, std::move(state), [](const AppState& s, const brovand_common::Uuid& id,
                                                    const std::string& given) {
        return stored_result(s, Kind::Board, id, given);
    });
}

brovand_common::runtime::Task<http::Response> chip_health_result(http::Request request,
                                                                 std::shared_ptr<AppState> state) {
    return by_test_id(request, std::move(state), [](const AppState& s, const brovand_common::Uuid& id,
                                                    const std::string& given) {
        return stored_result(s, Kind::Chip, id, given);
    });
}

// Hands over to the shared report route without naming a kind. The path is not compared with the
// stored document, so this URL and the chip-health one give the same answer for the same id.
brovand_common::runtime::Task<http::Response> board_health_report(http::Request request,
                                                                  std::shared_ptr<AppState> state) {
    return diag::report_route(std::move(request), std::move(state));
}

brovand_common::runtime::Task<http::Response> chip_health_report(http::Request request,
                                                                 std::shared_ptr<AppState> state) {
    return diag::report_route(std::move(request), std::move(state));
}

}  // namespace brovand_api::rest

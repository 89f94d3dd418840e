// The three report pages. Text values are escaped where they are placed;
// numbers are written with fixed decimals so columns line up.

#include <brovand_diagnostics/report.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/text.hpp>

namespace brovand_diagnostics::report {

namespace {

using brovand_common::text::fixed_f32;
using brovand_common::text::fixed_f64;
using chip_health::BoardHealthRow;
using chip_health::ChipHealthReport;
using chip_health::ChipHealthRow;

// A board temperature with its unit, or "unknown" when it was not read.
std::string celsius(const std::optional<float>& t) { return t ? fixed_f32(*t, 1) + " C" : std::string("unknown"); }

// Shared by the chip health and board health pages. The grid has no column count here because it
// differs by board; chip_map sets it inline.
constexpr std::string_view SNAPSHOT_STYLE =
    "body{font-family:Arial,sans-serif;margin:24px;background:#0b1020;color:#e5e7eb}h1,h2,h3,h4{margin:0 0 12px}"
    ".card{background:#111827;border:1px solid #1f2937;border-radius:12px;padding:16px;margin:16px 0}"
    "table{width:100%;border-collapse:collapse}"
    "th,td{padding:8px;border-bottom:1px solid #1f2937;text-align:left;vertical-align:top}"
    ".chip-grid{display:grid;gap:4px;margin-top:12px}"
    ".chip-cell{min-height:22px;border-radius:4px;display:flex;align-items:center;justify-content:center;"
    "font-size:10px;font-weight:bold;color:#fff}.chip-cell span{mix-blend-mode:screen}ul{margin:8px 0 0 20px}"
    "p{margin:0 0 12px}";

// Title and style go in unescaped, so callers must pass fixed text or values from a fixed table.
// The title is used for both the browser tab and the heading. The body is left open for the caller
// to fill.
std::string page_head(std::string_view title, std::string_view style) {
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
    out += title;
    out += "</title><style>";
    out += style;
    out += "</style></head><body><h1>";
    out += title;
    out += "</h1>";
    return out;
}

// Closes what page_head opened, so each renderer appends it last.
constexpr std::string_view PAGE_TAIL = "</body></html>";

// Converts GH/s to TH/s, so 13500 becomes 13.50. The unit is left to the caller.
std::string ths(double ghs) { return fixed_f64(ghs / 1000.0, 2); }

// The colour comes from a fixed table and needs no escaping; the grade text itself does.
std::string coloured_grade(std::string_view grade) {
    return fmt::format("<strong style=\"color:{}\">{}</strong>", grade_colour(grade), html_escape(grade));
}

using brovand_common::hex2;

// The separator goes before each value but the first, so none trails at the end. An empty vector
// gives an empty string, and what form returns is placed as it is, without escaping.
template <class T, class F>
std::string joined(const std::vector<T>& values, F&& form) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        out += form(values[i]);
    }
    return out;
}

// "[61.5, 70.0]": each value in its shortest single-precision form.
std::string debug_list(const std::vector<float>& values) {
    // An empty vector still prints its brackets, so a missing set of readings shows as [] rather
    // than a gap in the line.
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        out += brovand_common::text::debug_f32(values[i]);
    }
    out += "]";
    return out;
}

// Appends one coloured cell per chip to the caller's page. Cells go out in the order given and the
// browser wraps them after the set number of columns, so the order of grid.cells decides where
// each chip appears.
void chip_map(std::string& out, const ChipHealthRow& row) {
    // A column count of 0 is written as 1, because repeat(0, ...) is not valid CSS and the browser
    // would drop the whole rule.
    fmt::format_to(std::back_inserter(out),
                   "<div class=\"chip-grid\" style=\"grid-template-columns:repeat({},minmax(22px,1fr))\">",
                   row.grid.columns == 0 ? 1U : static_cast<unsigned>(row.grid.columns));
    for (const auto& cell : row.grid.cells) {
        // The grade is a single character and ends up inside the quoted title attribute, where a
        // bare quote would end the attribute early.
        const std::string grade = html_escape(std::string(1, cell.grade));
        // Arguments fill the placeholders by position, so both must change together. The index is
        // passed twice, once for the tooltip and once for the visible label.
        fmt::format_to(std::back_inserter(out),
                       "<div class=\"chip-cell\" style=\"background:{}\" title=\"Chip {} | Addr {} | Grade {} | "
                       "Score {} | {} MHz | {} nonces | {} CRC\"><span>{}</span></div>",
                       chip_colour(cell.colour_class), cell.index, hex2(cell.address), grade,
                       fixed_f32(cell.health_score, 2), cell.frequency_mhz, cell.nonce_count, cell.crc_errors, cell.index);
    }
    out += "</div>";
}

}  // namespace

// Builds the page in memory from the view alone: summary, system, warnings, recommendations, then
// one card per board. Text fields pass through html_escape as they are placed, while numbers and
// fixed strings go in directly.
std::string render_hashreport_html(const HashReportView& v) {
    // This page has its own style because the badge background depends on the unit grade. The text
    // stops right after "background:" so the colour can be appended next.
    std::string style =
        "body{font-family:Arial,sans-serif;margin:24px;background:#0b1020;color:#e5e7eb}h1,h2,h3{margin:0 0 12px}"
        ".card{background:#111827;border:1px solid #1f2937;border-radius:12px;padding:16px;margin:16px 0}"
        "table{width:100%;border-collapse:collapse}th,td{padding:8px;border-bottom:1px solid #1f2937;text-align:left}"
        ".badge{display:inline-block;padding:6px 10px;border-radius:999px;background:";
    // Grade B, for example, completes the rule as background:#65a30d. The grade itself does not
    // enter the style sheet, just the colour chosen for it.
    style += grade_colour(v.unit_grade);
    style += ";color:#fff;font-weight:bold}ul{margin:8px 0 0 20px}";

    std::string out = page_head("Zelvane HashReport Snapshot", style);
    // The comma fold appends the arguments from left to right, so a call reads in page order. Each
    // argument must already be text, which is why numbers go through to_string or a fixed-decimal
    // helper first.
    auto put = [&out](auto&&... args) { (out.append(args), ...); };
    put("<p>This report is a <strong>", html_escape(v.mode),
        "</strong> built from current miner runtime data. It is not a timed diagnostic drive.</p>");

    put("<section class=\"card\"><h2>Summary</h2><p><span class=\"badge\">Unit Grade ", html_escape(v.unit_grade),
        "</span></p><p>", html_escape(v.unit_grade_explanation), "</p><p>Generated: ", html_escape(v.generated_at),
        " | Firmware: ", html_escape(v.firmware_version), " | Source: ", html_escape(v.source),
        " | Duration represented: ", std::to_string(v.duration_seconds), " s</p></section>");

    // The two lists hold formatted numbers and brackets, so they are placed without escaping,
    // unlike the text fields around them.
    put("<section class=\"card\"><h2>System</h2><p>Serial: ", html_escape(v.serial), " | MAC: ", html_escape(v.mac),
        " | Model: ", html_escape(v.model), " | Control board: ", html_escape(v.control_board),
        " | Chip type: ", html_escape(v.chip_type), " (", html_escape(v.chip_id), ")", " | Boards: ",
        std::to_string(v.board_count), " | Total chips: ", std::to_string(v.total_chips), "</p><p>Fan PWM: ",
        std::to_string(v.fan_pwm), " | Fan RPM: ", std::to_string(v.fan_rpm), " | Temps: ",
        debug_list(v.temperatures_c), " | Voltages: ", debug_list(v.voltages_v), "</p></section>");

    // render_list has already escaped each item; escaping its result would show the list tags as
    // text.
    put("<section class=\"card\"><h2>Warnings</h2>", render_list(v.warnings), "</section>");
    put("<section class=\"card\"><h2>Recommendations</h2>", render_list(v.recommendations), "</section>");

    for (const auto& b : v.boards) {
        // The rate is held in single precision, so it is divided and formatted as a float here
        // instead of going through ths(). 13500 GH/s again prints as 13.50.
        put("<section class=\"card\"><h3>Chain ", std::to_string(b.chain_id), "</h3><p>Grade ",
            coloured_grade(b.grade), " | ", std::to_string(b.chips_responding), "/", std::to_string(b.chips_expected),
            " chips responding | ", fixed_f32(b.hashrate_ghs / 1000.0F, 2), " TH/s | ", celsius(b.temp_c),
            " | ", fixed_f32(b.voltage_v, 2), " V | CRC ", std::to_string(b.crc_errors), "</p>");
        out += "<table><thead><tr><th>Chip</th><th>Addr</th><th>Score</th><th>MHz</th><th>Grade</th></tr></thead>"
               "<tbody>";
        // Limits the rows per board so that the page stays bounded. Chips past the limit are left
        // out of the table, while the line above it still gives the full responding count. A board
        // without chips gets a table with just its header.
        const std::size_t shown = std::min(b.chips.size(), MAX_HTML_CHIP_ROWS);
        for (std::size_t i = 0; i < shown; ++i) {
            const HashReportChipView& c = b.chips[i];
            put("<tr><td>", std::to_string(c.index), "</td><td>", hex2(c.address), "</td><td>",
                fixed_f32(c.health_score, 2), "</td><td>", std::to_string(c.frequency_mhz), "</td><td>",
                html_escape(c.grade), "</td></tr>");
        }
        out += "</tbody></table></section>";
    }
    out += PAGE_TAIL;
    return out;
}

// Goes over the rows twice, first for a summary table of all boards and then for one card with a
// chip map per board. Both passes use the order of report.rows, so table and cards line up.
std::string render_chip_health_html(const ChipHealthReport& report) {
    std::string out = page_head("Zelvane Chip Health Snapshot", SNAPSHOT_STYLE);
    auto put = [&out](auto&&... args) { (out.append(args), ...); };
    put("<p>This report is a <strong>persisted snapshot</strong> generated from the miner's current runtime state. "
        "No timed chip-health drive was launched.</p>");
    // The notes of the report are what appears under Warnings. Here both lists share the summary
    // card, while the hashreport page gives each its own.
    put("<section class=\"card\"><h2>Summary</h2><p>Generated: ", html_escape(report.generated_at),
        " | Source: ", html_escape(report.data_source), " | Boards: ", std::to_string(report.board_count),
        " | Chips: ", std::to_string(report.total_chips), "</p><h3>Warnings</h3>", render_list(report.notes),
        "<h3>Recommendations</h3>", render_list(report.recommendations), "</section>");

    out += "<section class=\"card\"><h2>Board Summary</h2><table><thead><tr><th>Chain</th><th>Source</th>"
           "<th>Responding</th><th>Score</th><th>Hashrate</th><th>Temp</th><th>Voltage</th><th>Status</th></tr>"
           "</thead><tbody>";
    for (const auto& row : report.rows) {
        // The cells must follow the order of the eight headings above. Voltage is printed in
        // millivolts as held, while the hashrate is converted to TH/s.
        put("<tr><td>Chain ", std::to_string(row.chain_id), "</td><td>", html_escape(row.source), "</td><td>",
            std::to_string(row.responding_chips), "/", std::to_string(row.chip_count), "</td><td>",
            fixed_f64(row.board_health_score, 2), "</td><td>", ths(row.board_hashrate_ghs), " TH/s</td><td>",
            celsius(row.board_temp_c), "</td><td>", std::to_string(row.voltage_mv), " mV</td><td>",
            html_escape(row.status), "</td></tr>");
    }
    out += "</tbody></table></section>";

    for (const auto& row : report.rows) {
        put("<section class=\"card\"><h3>Chain ", std::to_string(row.chain_id), "</h3><p>Source: ",
            html_escape(row.source), " | Score: <strong>", fixed_f64(row.board_health_score, 2),
            "</strong> | Responding chips: ", std::to_string(row.responding_chips), "/", std::to_string(row.chip_count),
            " | Hashrate: ", ths(row.board_hashrate_ghs), " TH/s | Temp: ", celsius(row.board_temp_c),
            " | Voltage: ", std::to_string(row.voltage_mv), " mV | Status: ", html_escape(row.status), "</p>");
        // Goes between the text line and the closing tag, so the map sits inside this board's
        // card.
        chip_map(out, row);
        out += "</section>";
    }
    out += PAGE_TAIL;
    return out;
}

// An empty span is accepted and gives a summary table without rows and no cards.
std::string render_board_health_html(std::span<const BoardHealthRow> rows) {
    std::string out = page_head("Zelvane Board Health Snapshot", SNAPSHOT_STYLE);
    auto put = [&out](auto&&... args) { (out.append(args), ...); };
    // Turns a check result into one of two fixed words, which need no escaping.
    const auto verdict = [](bool ok) { return std::string(ok ? "OK" : "CHECK"); };
    put("<p>This report is a <strong>persisted snapshot</strong> derived from current miner runtime values. "
        "No dedicated board stress sequence was launched.</p>");

    out += "<section class=\"card\"><h2>Board Summary</h2><table><thead><tr><th>Chain</th><th>Grade</th>"
           "<th>Source</th><th>Responding</th><th>Voltage</th><th>Temp</th><th>Status</th></tr></thead><tbody>";
    for (const auto& row : rows) {
        // The grade is one character, while coloured_grade takes a string view, so a one-character
        // string is made to back that view for the call.
        const std::string grade(1, row.grade);
        put("<tr><td>Chain ", std::to_string(row.chain_id), "</td><td>", coloured_grade(grade), "</td><td>",
            html_escape(row.data_source), "</td><td>", std::to_string(row.chips_responding), "/",
            std::to_string(row.chips_expected), "</td><td>", fixed_f32(row.voltage_readback_v, 2), " V</td><td>",
            celsius(row.temperature_c), "</td><td>", html_escape(row.status), "</td></tr>");
    }
    out += "</tbody></table></section>";

    for (const auto& row : rows) {
        const std::string grade(1, row.grade);
        // Stays in place both when the address list is absent and when it is empty, so the page
        // does not tell these two cases apart.
        std::string dead = "None";
        if (row.dead_chip_addresses && !row.dead_chip_addresses->empty()) {
            // Addresses are written in hex, the same form the chip tables use, so they can be
            // matched by eye.
            dead = joined(*row.dead_chip_addresses, [](std::uint8_t a) { return hex2(a); });
        }
        // A snapshot never measures the rail: its cell says the value is the
        // commanded setpoint.
        std::string voltage;
        // Both branches build markup from fixed text and formatted numbers, which is why the cell
        // below takes the result without escaping; html_escape would break the &middot; entities.
        if (row.measurement_type == "live_snapshot") {
            voltage = fixed_f32(row.voltage_setpoint_v, 2) +
                      " V commanded setpoint &middot; rail NOT measured in snapshot mode &middot; " +
                      (row.voltage_ok ? "configured (non-zero)" : "NOT configured (0 V)");
        } else {
            // The deviation and the verdict are taken from the row, not worked out here. A 13.8 V
            // setpoint with 13.7 V read back, 0.72 percent and a passed check prints as "13.80 V
            // setpoint, 13.70 V readback, 0.72% deviation, OK".
            voltage = fixed_f32(row.voltage_setpoint_v, 2) + " V setpoint, " + fixed_f32(row.voltage_readback_v, 2) +
                      " V readback, " + fixed_f32(row.voltage_deviation_pct, 2) + "% deviation, " +
                      verdict(row.voltage_ok);
        }
        // Opens the card and writes its headline. The section stays open until the end of the next
        // call, so the two belong together.
        put("<section class=\"card\"><h3>Chain ", std::to_string(row.chain_id), "</h3><p>Grade ",
            coloured_grade(grade), " | ", html_escape(row.grade_explanation), " | Source: ",
            html_escape(row.data_source), " | Measurement: ", html_escape(row.measurement_type), " | Status: ",
            html_escape(row.status), " | Estimated hashrate: ", ths(row.estimated_hashrate_ghs), " TH/s</p>");
        // One heading and one value per table row, then the notes, and at the end the section is
        // closed. A missing EEPROM model or serial is replaced by "unknown" before escaping, so
        // the row keeps its shape when the EEPROM gave no data.
        put("<table><tbody><tr><th>Chip Enumeration</th><td>", std::to_string(row.chips_responding), "/",
            std::to_string(row.chips_expected), " responding</td></tr><tr><th>Dead Chip Addresses</th><td>", dead,
            "</td></tr><tr><th>Voltage</th><td>", voltage, "</td></tr><tr><th>CRC</th><td>",
            std::to_string(row.crc_commands_sent), " commands, ", std::to_string(row.crc_errors_received),
            " errors, ", fixed_f32(row.crc_error_rate_pct, 2), "% rate, ", verdict(row.crc_ok),
            "</td></tr><tr><th>Temperature</th><td>", celsius(row.temperature_c), ", ",
            verdict(row.temperature_ok), "</td></tr><tr><th>EEPROM</th><td>present=",
            row.eeprom_present ? "true" : "false", " valid=", row.eeprom_valid ? "true" : "false",
            " model=", html_escape(row.eeprom_model.value_or("unknown")), " serial=",
            html_escape(row.eeprom_serial.value_or("unknown")), "</td></tr></tbody></table><h4>Notes</h4>",
            render_list(row.notes), "</section>");
    }
    out += PAGE_TAIL;
    return out;
}

}  // namespace brovand_diagnostics::report

#pragma once
// Reads an in-memory TOML document the way the configuration root does, for
// the tests of the section readers: one section under its root key, or a
// test record holding whole sections under their root keys. A failure comes
// back with its key path and the report the operator sees.

#include <brovand_common/decode.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand::config::test_support {

// ---- one section under its root key ----------------------------------------

struct SectionFailure {
    std::string message;
    std::string path;  // keys joined by ".", starting at the section's key
    std::string report;
};

// Reads the root key `key` of a TOML document as T, the way the root reader
// hands a section to its reader.
template <class T>
std::expected<T, SectionFailure> read_section(std::string_view doc, std::string_view key) {
    namespace decode = brovand_common::decode;
    auto root = brovand_common::toml::parse(doc);
    if (!root) return std::unexpected(SectionFailure{root.error().message, "", root.error().report()});
    for (const auto& e : root->entries) {
        if (e.key != key) continue;
        auto r = decode::read<T>(decode::Context{}, e.value);
        if (r) return *r;
        decode::ReadError& err = r.error();
        err.path.insert(err.path.begin(), std::string(key));
        std::string path;
        for (const auto& p : err.path) path += (path.empty() ? "" : ".") + p;
        return std::unexpected(SectionFailure{
            err.message, path, brovand_common::toml::format_report(err.message, err.span, err.path, doc)});
    }
    return std::unexpected(SectionFailure{"no section", std::string(key), ""});
}

template <class T>
T read_ok(std::string_view doc, std::string_view key) {
    auto r = read_section<T>(doc, key);
    EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error().report + r.error().message);
    return r ? *r : T{};
}

// Each of `docs` reads its section `key` as `expected`.
template <class T>
void expect_each_reads_as(std::initializer_list<const char*> docs, std::string_view key, const T& expected) {
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(read_ok<T>(doc, key), expected);
    }
}

// "path: message" of the failure, or "<read>" when the read succeeded.
template <class T>
std::string first_error(std::string_view doc, std::string_view key) {
    auto r = read_section<T>(doc, key);
    if (r) return "<read>";
    return r.error().path + ": " + r.error().message;
}

// A faulty document and the first error of its section: "path: message".
struct SectionError {
    const char* doc;
    std::string expected;
};

// Each document's section `key` fails with its expected first error.
template <class T>
void expect_first_errors(std::span<const SectionError> cases, std::string_view key) {
    for (const SectionError& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(first_error<T>(c.doc, key), c.expected);
    }
}

// ---- a test record of whole sections ---------------------------------------

struct Fault {
    std::string message;
    std::string path;     // keys joined by "."
    std::string spanned;  // source text under the span
    std::string report;   // the operator's report
};

// Reads the whole document as Doc, a record whose fields are sections under
// their root keys, so errors carry the full key path.
template <class Doc>
std::expected<Doc, Fault> read_doc(std::string_view text) {
    namespace decode = brovand_common::decode;
    auto root = brovand_common::toml::parse(text);
    if (!root) return std::unexpected(Fault{root.error().message, "", "", root.error().report()});
    auto doc = decode::read<Doc>(decode::Context{}, *root);
    if (doc) return *doc;
    const decode::ReadError& e = doc.error();
    Fault f{e.message, "", "", brovand_common::toml::format_report(e.message, e.span, e.path, text)};
    for (const auto& k : e.path) f.path += (f.path.empty() ? "" : ".") + k;
    if (e.span) f.spanned = std::string(text.substr(e.span->start, e.span->end - e.span->start));
    return std::unexpected(std::move(f));
}

template <class Doc>
Doc read_doc_ok(std::string_view text) {
    auto d = read_doc<Doc>(text);
    EXPECT_TRUE(d.has_value()) << text << "\n" << (d ? "" : d.error().report);
    return d ? *d : Doc{};
}

// What an unknown field under [mining] is told to be instead: the section's
// fields in their declared order.
inline constexpr const char* MINING_NAMES =
    "one of `enabled`, `frequency_mhz`, `voltage_mv`, `suggest_difficulty`, `passthrough`, `version_rolling`, "
    "`version_rolling_mask`, `degraded_hashrate_alert_floor_ghs`, `degraded_hashrate_alert_pct`, "
    "`pipeline_snapshot`, `recovery_ladder`, `serial_device`, `serial_devices`, `serial_chip_count`, "
    "`min_chip_fraction`, `enforce_mixed_chip_id_refusal_on_xil25`, `serial_chip_type`, `fpga_chain_base`, "
    "`fpga_chain_id`, `model`, `skip_fifo_reset`, `skip_board_temp`, `am2_first_work_timeline`, "
    "`am2_force_braiins_glitch_mirror_write`, `am2_force_uart_relay_init`, `am2_reset_hold_ms`, "
    "`am2_post_enable_settle_ms`, `am2_pll_ramp`, `am2_no_nonce_timeout_s`, `am2_post_eeprom_dspic_grace_ms`, "
    "`am2_dspic_warmup_before_get_version`, `am2_fan_gate_before_pic`, `stale_age_divisor`";

struct ErrorCase {
    const char* toml;
    const char* message;
    const char* path;
    const char* spanned;
};

template <class Doc>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto d = read_doc<Doc>(c.toml);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().message, c.message);
        EXPECT_EQ(d.error().path, c.path);
        EXPECT_EQ(d.error().spanned, c.spanned);
    }
}

}  // namespace brovand::config::test_support

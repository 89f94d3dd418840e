/*
 * Judges a stock image's digest against a signed JSON manifest and checks the finding made from
 * the verdict. fixture() builds a document and signed_inputs() signs its exact bytes with a test
 * key; lookup_stock_manifest then gives a verdict, which manifest_finding turns into an id, a
 * severity and a text. The first test walks through the verdicts of a good document, the second
 * through documents that cannot be used, and the last through the document built into the daemon.
 */
#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/sim/ota_bundle.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;
using brovand_common::sim::TestSigningKey;

// All are 64 characters, the length of a SHA-256 in hex. D1 belongs to the one row marked
// revertable, D11 to two rows, D13 to a live-test row and D12 to the entry without a model.
const std::string D1(64, '1');
const std::string D11(64, 'b');
const std::string D12(64, 'c');
const std::string D13(64, 'd');

// Fifteen rows in the shipped document's shape with test digests: rows 11
// and 13 share one, placeholders keep "UNKNOWN".
std::string fixture(int schema = 1) {
    // ordered_json keeps the fields in the order they are written here; the plain json type would
    // sort them by key.
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    // The last argument is a JSON value because the field holds either a boolean or the text
    // "live-test-required".
    auto row = [&](std::string model, std::string sig, std::string digest, nlohmann::ordered_json revertable) {
        images.push_back({{"model", model}, {"platform_signature", sig}, {"chip_family", "BM1387"},
                          {"stock_version", "v-" + model}, {"url", nullptr}, {"local_path", nullptr},
                          {"sha256", digest}, {"size_bytes", 1}, {"brovaos_revertable", revertable},
                          {"revert_notes", "notes of " + model}, {"added_by_wave", 10}});
    };
    row("S9", "zynq-am1-bm1387", D1, true);
    row("S9 signed", "zynq-am1-bm1387", std::string(64, '2'), false);
    row("S17", "zynq-am2-bm1397", "UNKNOWN", false);
    // Seven filler rows, 4 to 10: with three before and five after them the document has 15, and
    // "S19k Pro" lands in row 11.
    for (int i = 4; i <= 10; ++i) row("row" + std::to_string(i), "zynq-am2-bm1398", std::string(64, 'a') + "", false);
    row("S19k Pro", "amlogic-a113d-bm1366", D11, false);
    row("S19j Pro (BB)", "am335x-bb-bm1362", "UNKNOWN", "live-test-required");
    row("S19k Pro (W12 fleet)", "amlogic-a113d-bm1366", D11, "live-test-required");
    row("S21 (W12 fleet)", "amlogic-a113d-bm1368", D13, "live-test-required");
    images.push_back({{"sha256", D12}});  // no model, no platform
    nlohmann::ordered_json doc = {{"schema_version", schema}, {"generated", "2026-05-05"}, {"wave", 12},
                                  {"notes", nlohmann::ordered_json::array()}, {"stock_images", images}};
    // dump() ends its lines with LF, so each LF is widened to CR LF below. This has to happen
    // before signing, as the signature covers the bytes as they stand.
    std::string text = doc.dump(2) + "\n";
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

rts::ManifestInputs signed_inputs(const TestSigningKey& key, std::string bytes) {
    rts::ManifestInputs in;
    // Sign first, move second: after the move on the next line the parameter no longer holds the
    // document.
    in.signature = key.sign(bytes);
    in.bytes = std::move(bytes);
    in.public_key_hex = brovand_common::sim::hex_of(key.public_key());
    return in;
}

TEST(RestoreManifest, VerdictsOfASignedDocument) {
    const TestSigningKey key;
    const rts::ManifestInputs in = signed_inputs(key, fixture());
    struct Case {
        const char* name;
        std::string digest;
        // nullopt means that no platform was detected; the lookup then cannot report a mismatch
        // and goes by the digest alone.
        std::optional<std::string> platform;
        const char* id;
    };
    // The ids part four outcomes: 016 is a revertable match, 017 a row for another platform, 018 a
    // row not marked revertable, 019 no row at all. The text "live-test-required" in D13's row
    // counts as not revertable, since only a true value gives 016.
    const std::vector<Case> cases = {
        {"match, blanks and upper case", "  " + std::string(64, '1') + " ", "zynq-am1-bm1387", "BROVA-2026-016"},
        {"match without a platform", D1, std::nullopt, "BROVA-2026-016"},
        {"listed for another platform", D1, "amlogic-a113d-bm1368", "BROVA-2026-017"},
        {"shared digest: the earlier row", D11, "amlogic-a113d-bm1366", "BROVA-2026-018"},
        {"live test required is not revertable", D13, "amlogic-a113d-bm1368", "BROVA-2026-018"},
        {"placeholder never matches", "UNKNOWN", "zynq-am2-bm1397", "BROVA-2026-019"},
        {"not listed", std::string(64, 'f'), std::nullopt, "BROVA-2026-019"},
        {"no platform in the entry never is the wrong model", D12, "zynq-am1-bm1387", "BROVA-2026-018"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rts::ManifestVerdict v = rts::lookup_stock_manifest(in, c.digest, c.platform);
        EXPECT_EQ(rts::manifest_finding(v, c.platform).id, c.id);
    }
    // Rows 11 and 13 both end in 018, so the id cannot tell which one was taken. The model name
    // can: it must be that of row 11, the first in document order.
    const auto shared = rts::lookup_stock_manifest(in, D11, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<rts::ManifestNotRevertable>(shared));
    EXPECT_EQ(std::get<rts::ManifestNotRevertable>(shared).entry.model, "S19k Pro");

    // A mismatch cannot be overridden, and its text names the platform the row is for, not the one
    // the board reported.
    const rts::IocFinding wrong = rts::manifest_finding(rts::lookup_stock_manifest(in, D1, "amlogic-a113d-bm1368"),
                                                        "amlogic-a113d-bm1368");
    EXPECT_EQ(wrong.severity, rts::IocSeverity::Critical);
    EXPECT_TRUE(wrong.no_override);
    EXPECT_NE(wrong.remediation.find("(platform_signature=zynq-am1-bm1387)"), std::string::npos);
    // D12's entry holds nothing but a digest, so the title and the reason must fall back to
    // "unknown-model" and "(no notes)".
    const rts::IocFinding unnamed = rts::manifest_finding(rts::lookup_stock_manifest(in, D12, std::nullopt), std::nullopt);
    EXPECT_EQ(unnamed.title, "Stock image for unknown-model is NOT marked brovaos_revertable");
    EXPECT_NE(unnamed.remediation.find("Reason: (no notes) Set acknowledge_high_findings"), std::string::npos);
    const rts::IocFinding missing =
        rts::manifest_finding(rts::lookup_stock_manifest(in, std::string(64, 'e'), std::nullopt), std::nullopt);
    EXPECT_NE(missing.remediation.find("(detected platform: unknown)"), std::string::npos);
}

TEST(RestoreManifest, AnUnusableDocumentIsUnavailable) {
    const TestSigningKey key;
    struct Case {
        const char* name;
        rts::ManifestInputs in;
        // Only the start is compared, because some messages go on with text from the JSON parser
        // or the signature check.
        const char* error_start;
    };
    rts::ManifestInputs tampered = signed_inputs(key, fixture());
    // Index 10 is the "m" of "schema_version", after the brace, CR LF, two blanks and a quote. The
    // key becomes "scheXa_version", yet the expected error is about the signature and not a
    // missing schema, so the signature is checked before anything is parsed.
    tampered.bytes[10] = 'X';
    rts::ManifestInputs bad_key = signed_inputs(key, fixture());
    // Three hex digits do not make whole bytes, so the key fails to decode before any signature is
    // compared.
    bad_key.public_key_hex = "abc";
    const std::vector<Case> cases = {
        {"tampered", tampered, "baked manifest signature verification failed: Manifest signature verification failed: "},
        {"odd key", bad_key, "baked manifest signature verification failed: hex input has odd length"},
        {"schema 2", signed_inputs(key, fixture(2)),
         "<baked manifest>: unsupported schema_version 2 (daemon supports 1)"},
        {"not json", signed_inputs(key, "{\"a\":"), "parse <baked manifest>: "},
        {"no images", signed_inputs(key, R"({"schema_version":1})"),
         "<baked manifest>: missing or non-array `stock_images`"},
        {"no schema", signed_inputs(key, R"({"stock_images":[]})"),
         "<baked manifest>: missing top-level `schema_version` (daemon supports 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // D1 is a match in the intact fixture, so an Unavailable verdict can only come from the
        // document or its key.
        const rts::ManifestVerdict v = rts::lookup_stock_manifest(c.in, D1, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<rts::ManifestUnavailable>(v));
        EXPECT_TRUE(std::get<rts::ManifestUnavailable>(v).error.starts_with(c.error_start))
            << std::get<rts::ManifestUnavailable>(v).error;
        // The cause shows in the text alone: the id and the severity are the same for each case.
        const rts::IocFinding f = rts::manifest_finding(v, std::nullopt);
        EXPECT_EQ(f.id, "BROVA-2026-020");
        EXPECT_EQ(f.severity, rts::IocSeverity::High);
    }
}

// The shipped document is CR LF text with placeholders only and no
// signature yet: every lookup is Unavailable until release signing.
TEST(RestoreManifest, BuiltInDocumentIsUnsignedPlaceholders) {
    const rts::ManifestInputs in = rts::built_in_manifest();
    EXPECT_TRUE(in.signature.empty());
    EXPECT_NE(in.bytes.find("\r\n"), std::string::npos);
    EXPECT_TRUE(in.bytes.ends_with("}\r\n"));
    // With exceptions switched off a parse error gives a discarded value, which the is_object()
    // check then refuses.
    const nlohmann::json doc = nlohmann::json::parse(in.bytes, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["stock_images"].size(), 15u);
    // An empty signature is reported as invalid, with other words than the tampered case above,
    // where a well-formed signature does not fit the bytes.
    const rts::IocFinding f = rts::manifest_finding(rts::lookup_stock_manifest(in, D1, std::nullopt), std::nullopt);
    EXPECT_EQ(f.id, "BROVA-2026-020");
    EXPECT_TRUE(f.remediation.starts_with(
        "Manifest lookup failed (baked manifest signature verification failed: Invalid manifest signature: "));
}

}  // namespace

/*
 * Checks a two-step chain of trust in which a root key signs a statement about an intermediate
 * key, and the intermediate key signs the manifest that carries the certificate. The fixture turns
 * a CertSpec into such a manifest, reads the certificate back with read_intermediate_cert and
 * hands it to verify_intermediate_cert with an explicit time and revocation list. The
 * malformed-certificate test stops after reading, while the last test goes through
 * verify_two_level_chain, which gets its clock and root directory from a context. Many refusals
 * are compared by their text, so a change of wording in the library breaks these tests.
 */
#include <brovand_api/ota_signature.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brovand_api::ota_signature {
namespace {

using brovand_common::sim::TestSigningKey;

// The bounds and the serial are raw JSON text pasted into the manifest unquoted, so a string
// serial carries its own quotes. An unset serial leaves the member out altogether. Unless
// signature_hex is set, the bounds must also parse with std::stoll.
struct CertSpec {
    std::string root_hex{};
    std::string intermediate_hex{};
    std::string not_before = "1000";
    std::string not_after = "2000";
    std::optional<std::string> serial = "\"int-7\"";
    // Signs the statement of these values unless set.
    std::optional<std::string> signature_hex{};
};

// The manifest's certificate member, signed by `root` over the statement of
// the decoded values.
std::string cert_json(const TestSigningKey& root, const CertSpec& spec) {
    std::string sig = spec.signature_hex.value_or("");
    if (!spec.signature_hex) {
        IntermediateCert c;
        // value() throws on bad hex, so a spec with undecodable keys must bring its own
        // signature_hex to skip this branch.
        c.root_key = decode_hex(spec.root_hex).value();
        c.intermediate_key = decode_hex(spec.intermediate_hex).value();
        c.not_before = std::stoll(spec.not_before);
        c.not_after = std::stoll(spec.not_after);
        if (spec.serial && *spec.serial != "null") {
            // Cuts the outer quotes, then the blanks at both ends: "\"   \"" becomes empty and
            // leaves c.serial unset, as the reader is expected to do. JSON escapes are not
            // decoded, so a serial that contains them needs a signature made by the caller.
            std::string s = spec.serial->substr(1, spec.serial->size() - 2);
            while (!s.empty() && s.back() == ' ') s.pop_back();
            while (!s.empty() && s.front() == ' ') s.erase(0, 1);
            if (!s.empty()) c.serial = s;
        }
        sig = brovand_common::sim::hex_of(root.sign(canonical_cert_statement(c)));
    }
    // The result is a bare member without the braces of an outer object, ready to be joined to
    // others by commas. Doubled braces are fmt's escape for one literal brace; the object opened
    // here is closed after the signature.
    std::string out = fmt::format(R"("ota_intermediate_cert":{{"root_key_hex":"{}","intermediate_key_hex":"{}","not_before":{},"not_after":{})",
                                  spec.root_hex, spec.intermediate_hex, spec.not_before, spec.not_after);
    if (spec.serial) out += fmt::format(R"(,"serial":{})", *spec.serial);
    out += fmt::format(R"(,"root_signature_hex":"{}"}})", sig);
    return out;
}

class OtaTwoLevel : public ::testing::Test {
protected:
    TestSigningKey root_key;
    TestSigningKey intermediate;
    // Must stay below the two keys: members are initialised in declaration order, and this one
    // reads both public keys.
    CertSpec spec{brovand_common::sim::hex_of(root_key.public_key()), brovand_common::sim::hex_of(intermediate.public_key())};

    // A manifest carrying the certificate and signed by the intermediate.
    std::pair<std::string, std::string> manifest(const CertSpec& s, std::string_view more = {}) {
        // The certificate is signed with root_key whatever root the spec declares, and `more` adds
        // further members next to it. The intermediate then signs the finished text, so its
        // signature also covers the certificate and any revocation list.
        std::string extra = cert_json(root_key, s);
        if (!more.empty()) extra += fmt::format(",{}", more);
        std::string m = brovand_common::sim::manifest_json("k", "r", "1.0.0", extra);
        return {m, intermediate.sign(m)};
    }
    std::expected<void, std::string> verify(const CertSpec& s, std::int64_t now, std::string_view more = {},
                                            const std::vector<std::string>& file = {}) {
        // Runs the whole path of build, read and verify. A reading error comes back through the
        // same result as a verification error, so callers tell them apart by the text.
        auto [m, sig] = manifest(s, more);
        auto cert = read_intermediate_cert(m);
        if (!cert) return std::unexpected(cert.error());
        EXPECT_TRUE(cert->has_value());
        return verify_intermediate_cert(root_key.public_key(), m, sig, **cert, now, file);
    }
};

TEST_F(OtaTwoLevel, TheWindowIsInclusiveAtBothEdges) {
    EXPECT_TRUE(verify(spec, 1000));
    EXPECT_TRUE(verify(spec, 2000));
    EXPECT_EQ(verify(spec, 999).error(), "OTA two-level cert: intermediate is not yet valid (now 999 < not_before 1000)");
    EXPECT_EQ(verify(spec, 2001).error(), "OTA two-level cert: intermediate has expired (now 2001 > not_after 2000)");
    CertSpec point = spec;
    // With equal bounds the window is one second long: 1500 passes and 1501 is already too late.
    point.not_before = point.not_after = "1500";
    EXPECT_TRUE(verify(point, 1500));
    EXPECT_FALSE(verify(point, 1501));
    CertSpec negative = spec;
    // Bounds are signed numbers, so a window from -5 to 2000 contains time 0.
    negative.not_before = "-5";
    EXPECT_TRUE(verify(negative, 0));
}

TEST_F(OtaTwoLevel, ChecksComeInOrderWithTheirTexts) {
    const TestSigningKey other;
    CertSpec wrong_root = spec;
    // Only the declared key changes. manifest() still signs with root_key, which is also the
    // trusted key passed below, so the refusal rests on comparing the declared key with the
    // trusted one.
    wrong_root.root_hex = brovand_common::sim::hex_of(other.public_key());
    // Signed by the wrong root itself: every signature valid, still refused.
    auto [m, sig] = manifest(wrong_root);
    auto cert = read_intermediate_cert(m);
    ASSERT_TRUE(cert && *cert);
    EXPECT_EQ(verify_intermediate_cert(root_key.public_key(), m, sig, **cert, 1500, {}).error(),
              "OTA two-level cert: declared root key does not match the trusted/pinned release root key — rejecting chain");

    CertSpec forged = spec;
    // A real signature of the right length, but by another key over another message, so it gets
    // past the length check and fails in the Ed25519 verification itself.
    forged.signature_hex = brovand_common::sim::hex_of(other.sign("x"));
    auto r = verify(forged, 1500);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(
        "OTA two-level cert: root signature over the intermediate cert is invalid: Ed25519 verification failed: "))
        << r.error();

    // A bad root signature is reported before the window.
    EXPECT_TRUE(verify(forged, 5).error().starts_with("OTA two-level cert: root signature"));

    auto [m2, sig2] = manifest(spec);
    auto cert2 = read_intermediate_cert(m2);
    ASSERT_TRUE(cert2 && *cert2);
    // The extra blank alters the signed bytes, while the certificate was already read from the
    // unchanged text. Root key, root signature and window therefore still hold, and the payload
    // signature is what fails.
    auto payload = verify_intermediate_cert(root_key.public_key(), m2 + " ", sig2, **cert2, 1500, {});
    ASSERT_FALSE(payload);
    EXPECT_TRUE(payload.error().starts_with(
        "OTA two-level cert: payload signature does not verify under the intermediate key: Ed25519 verification failed: "));
}

TEST_F(OtaTwoLevel, RevocationByKeyOrSerialFromManifestOrFile) {
    const std::string key_upper = [&] {
        std::string s = brovand_common::sim::hex_of(intermediate.public_key());
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    const std::string revoked = "OTA two-level cert: intermediate key (serial=Some(\"int-7\")) is REVOKED — rejecting chain";
    EXPECT_EQ(verify(spec, 1500, fmt::format(R"("ota_revoked_intermediates":["{}"])", key_upper)).error(), revoked);
    // Entries match regardless of case and of surrounding blanks: " INT-7 " revokes the serial
    // int-7.
    EXPECT_EQ(verify(spec, 1500, R"("ota_revoked_intermediates":[" INT-7 "])").error(), revoked);
    // A null list counts as no list and is not an error.
    EXPECT_TRUE(verify(spec, 1500, R"("ota_revoked_intermediates":null)"));
    // The first line is a comment and the second is empty, so the key is what revokes here,
    // despite its indent, trailing blanks and CR LF ending. The next check keeps only the comment,
    // and nothing is revoked.
    EXPECT_EQ(verify(spec, 1500, {}, parse_revocation_entries("# int-7\n\n  " + key_upper + "  \r\n")).error(), revoked);
    EXPECT_TRUE(verify(spec, 1500, {}, parse_revocation_entries("# int-7\n")));

    CertSpec blank = spec;
    // A serial of blanks is treated as absent, which the None in the message shows, yet the
    // certificate can still be revoked by its key.
    blank.serial = "\"   \"";
    EXPECT_EQ(verify(blank, 1500, {}, {brovand_common::sim::hex_of(intermediate.public_key())}).error(),
              "OTA two-level cert: intermediate key (serial=None) is REVOKED — rejecting chain");
    CertSpec none = spec;
    none.serial.reset();
    EXPECT_TRUE(verify(none, 1500));
    CertSpec quoted = spec;
    // The raw string holds JSON escapes that decode to a"b\c. cert_json would sign the escaped
    // form, so the statement is signed here from the decoded serial. The expected message then
    // shows the serial escaped once more.
    quoted.serial = R"("a\"b\\c")";
    IntermediateCert decoded;
    decoded.root_key = root_key.public_key();
    decoded.intermediate_key = intermediate.public_key();
    decoded.not_before = 1000;
    decoded.not_after = 2000;
    decoded.serial = "a\"b\\c";
    quoted.signature_hex = brovand_common::sim::hex_of(root_key.sign(canonical_cert_statement(decoded)));
    EXPECT_EQ(verify(quoted, 1500, R"("ota_revoked_intermediates":["a\"b\\c"])").error(),
              "OTA two-level cert: intermediate key (serial=Some(\"a\\\"b\\\\c\")) is REVOKED — rejecting chain");
}

TEST_F(OtaTwoLevel, StatementUsesLowercaseKeysAndTheTrimmedSerial) {
    IntermediateCert c;
    c.root_key = std::string(32, '\xAB');
    c.intermediate_key = std::string(32, '\x01');
    c.not_before = -3;
    c.not_after = 40;
    std::string ab, one;
    for (int i = 0; i < 32; ++i) {
        ab += "ab";
        one += "01";
    }
    // Pins the statement byte for byte, because the root signature covers exactly these bytes. An
    // absent serial still yields its line, with nothing after the equals sign.
    EXPECT_EQ(canonical_cert_statement(c), "schema=1\ntype=ota-intermediate-cert\nroot=" + ab + "\nintermediate=" + one +
                                               "\nnot_before=-3\nnot_after=40\nserial=\n");
    c.serial = "Int-7";
    // The serial keeps its case in the statement, although revocation compares it without regard
    // to case.
    EXPECT_TRUE(canonical_cert_statement(c).ends_with("\nserial=Int-7\n"));
    // Upper-case hex in the manifest still verifies: the statement is built
    // from the decoded bytes.
    CertSpec upper = spec;
    for (char& ch : upper.root_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify(upper, 1500));
}

TEST(OtaCertReader, MalformedCertificatesAreRefusedWithTheirTexts) {
    const std::string k64(64, 'a');
    const std::string s128(128, 'b');
    auto cert = [&](std::string body) { return "{\"ota_intermediate_cert\":{" + body + "}}"; };
    // Fills a complete certificate around three variable parts. The lower bound goes in unquoted,
    // so it may be any JSON text, and the upper bound is fixed at 10. The filler signature
    // verifies nothing, which is enough because the reader checks only form.
    auto full = [&](std::string root, std::string nb, std::string sig) {
        return cert(fmt::format(R"("root_key_hex":"{}","intermediate_key_hex":"{}","not_before":{},"not_after":10,"root_signature_hex":"{}")",
                                root, k64, nb, sig));
    };
    struct Case {
        std::string manifest;
        std::string prefix;
    };
    // Dropping two hex digits removes one byte, so 62 digits give 31 bytes and 126 give 63.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold, and 11 lies above the
    // fixed upper bound of 10. A repeated member is refused as malformed, and insert(1, ...)
    // places the bad revocation list just after the opening brace.
    const std::vector<Case> cases = {
        {full("0g" + k64.substr(2), "1", s128), "OTA two-level cert: bad root_key_hex: invalid hex byte: "},
        {full(k64.substr(2), "1", s128), "OTA two-level cert: root key must be 32 bytes, got 31"},
        {full(k64, "1", s128.substr(2)), "OTA two-level cert: root signature must be 64 bytes, got 63"},
        {full(k64, "1.5", s128), "OTA two-level cert: malformed ota_intermediate_cert object: "},
        {full(k64, "9223372036854775808", s128), "OTA two-level cert: malformed ota_intermediate_cert object: "},
        {full(k64, "11", s128), "OTA two-level cert: validity window is inverted (not_after 10 < not_before 11)"},
        {cert(R"("root_key_hex":"aa")"), "OTA two-level cert: malformed ota_intermediate_cert object: "},
        {cert(fmt::format(R"("root_key_hex":"{0}","root_key_hex":"{0}","intermediate_key_hex":"{0}","not_before":1,"not_after":10,"root_signature_hex":"{1}")",
                          k64, s128)),
         "OTA two-level cert: malformed ota_intermediate_cert object: "},
        {full(k64, "1", s128).insert(1, R"("ota_revoked_intermediates":[1],)"),
         "OTA two-level cert: malformed ota_revoked_intermediates list: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        auto r = read_intermediate_cert(c.manifest);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    // No certificate is a success with an empty optional, not an error. Text that is not JSON, a
    // top-level array and a null member all count as that.
    for (const char* single : {"not json", "[1]", "{\"ota_intermediate_cert\":null}", "{}"}) {
        auto r = read_intermediate_cert(single);
        ASSERT_TRUE(r) << single;
        EXPECT_FALSE(r->has_value()) << single;
    }
}

// The chain reads the injected clock and the unit's revocation file afresh.
TEST_F(OtaTwoLevel, ChainUsesTheClockAndTheRevocationFile) {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    brovand_common::sim::TempRoot root;
    // The context holds a pointer to the clock, so the clock must outlive it. Later changes to the
    // clock or the directory reach the same context.
    const VerifyContext ctx{root.root(), &clock};
    CertSpec s = spec;
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    s.not_before = std::to_string(wall);
    // The window runs from the clock's current second to 60 seconds later, both ends included.
    s.not_after = std::to_string(wall + 60);
    auto [m, sig] = manifest(s);
    auto cert = read_intermediate_cert(m);
    ASSERT_TRUE(cert && *cert);
    // The revocation file has not been written yet, and the chain is accepted without it.
    EXPECT_TRUE(verify_two_level_chain(ctx, root_key.public_key(), m, sig, **cert));
    root.write(std::string(REVOKED_INTERMEDIATES_PATH), "INT-7\n");
    EXPECT_FALSE(verify_two_level_chain(ctx, root_key.public_key(), m, sig, **cert));
    // Replaces the INT-7 entry, so the acceptance that follows also shows that the earlier refusal
    // was not remembered.
    root.write(std::string(REVOKED_INTERMEDIATES_PATH), "\xff\xfe int-7\n");  // not text: revokes nothing
    EXPECT_TRUE(verify_two_level_chain(ctx, root_key.public_key(), m, sig, **cert));
    // 61 seconds is one past the inclusive upper bound of wall + 60.
    clock.set_wall(clock.wall_now() + std::chrono::seconds(61));
    EXPECT_TRUE(verify_two_level_chain(ctx, root_key.public_key(), m, sig, **cert).error().find("has expired") !=
                std::string::npos);
}

}  // namespace
}  // namespace brovand_api::ota_signature

/*
 * Reads an intermediate signing certificate out of an OTA manifest and checks the chain from a
 * trusted root key, through that certificate, to the manifest's own signature.
 * read_intermediate_cert turns the JSON and its hex fields into an IntermediateCert holding raw
 * key bytes and lowercased revocation entries. verify_two_level_chain then adds the current time
 * and the revocation file and hands over to verify_intermediate_cert, which decides from its
 * arguments alone. Failures come back as error text, and the first failing check ends the work.
 */
#include <brovand_api/ota_signature.hpp>

#include "detail.hpp"

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <chrono>

#include <fmt/format.h>

namespace brovand_api::ota_signature {

namespace {

namespace decode = brovand_common::decode;

// The certificate as it stands in the JSON, keys and signature still in hex. Nothing is checked
// here beyond member types and presence; lengths and the validity window are checked in
// read_intermediate_cert.
struct RawCert {
    std::string root_key_hex;
    std::string intermediate_key_hex;
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    std::optional<std::string> serial;
    std::string root_signature_hex;
};

// The argument only selects the overload for RawCert. The spec is built on the first call and
// lives for the rest of the program, so the returned reference stays valid. Serial is the one
// member that may be missing.
const decode::RecordSpec<RawCert>& decode_spec(std::type_identity<RawCert>) {
    static const decode::RecordSpec<RawCert> spec = decode::record<RawCert>(
        "RawCert", decode::UnknownKeys::Skip,
        {decode::field<&RawCert::root_key_hex>("root_key_hex", decode::Need::Required),
         decode::field<&RawCert::intermediate_key_hex>("intermediate_key_hex", decode::Need::Required),
         decode::field<&RawCert::not_before>("not_before", decode::Need::Required),
         decode::field<&RawCert::not_after>("not_after", decode::Need::Required),
         decode::field<&RawCert::serial>("serial"),
         decode::field<&RawCert::root_signature_hex>("root_signature_hex", decode::Need::Required)});
    return spec;
}

// Decodes hex and insists on an exact byte count: a 32-byte key needs 64 digits, and 62 digits
// give "must be 32 bytes, got 31". The field name appears in errors about bad hex, the plain
// description in errors about size.
std::expected<std::string, std::string> decode_sized(std::string_view hex, std::string_view field, std::string_view what,
                                                     std::size_t expected) {
    auto bytes = decode_hex(hex);
    if (!bytes) return std::unexpected(fmt::format("OTA two-level cert: bad {}: {}", field, bytes.error()));
    if (bytes->size() != expected) {
        return std::unexpected(fmt::format("OTA two-level cert: {} must be {} bytes, got {}", what, expected, bytes->size()));
    }
    return std::move(*bytes);
}

// Rust's debug form of an optional text: None, Some("...") with quotes and
// backslashes escaped.
std::string debug_serial(const std::optional<std::string>& serial) {
    if (!serial) return "None";
    std::string out = "Some(\"";
    for (char c : *serial) {
        // A backslash goes in front of a quote or backslash, so the serial a"b is shown as
        // Some("a\"b").
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

// Whole seconds since 1970 from the context's clock. A clock set before 1970 counts as 0, so the
// window checks never see a negative time.
std::int64_t unix_now(const VerifyContext& context) {
    const auto wall = brovand_common::clock::wall_now_or_system(context.clock);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

// Returns raw bytes in a string, which may include zero bytes, so callers must go by its size.
// Either digit case is meant to be read by value: "4a" gives 4 and 10, and 4 << 4 | 10 is the byte
// 74. Empty input gives an empty result, not an error; decode_sized is what turns that away.
std::expected<std::string, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("hex input has odd length"));
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view pair = text.substr(i, 2);
        // Tested before the digits so that a pair which is not valid UTF-8 gets its own message
        // with its offset. A valid pair of non-digits falls through to the digit error below.
        if (!brovand_common::text::is_valid_utf8(pair)) {
            return std::unexpected(fmt::format("invalid utf8 hex: invalid utf-8 sequence from index {}", i));
        }
        const int hi = brovand_common::hex_digit_value(pair[0]);
        const int lo = brovand_common::hex_digit_value(pair[1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex byte: invalid digit found in string"));
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// The exact bytes the root key signs. Field order, lowercase hex, decimal times and the final
// newline all count: changing any of them makes existing root signatures fail. A missing serial
// still leaves a "serial=" line with nothing after it.
std::string canonical_cert_statement(const IntermediateCert& cert) {
    return fmt::format("schema=1\ntype=ota-intermediate-cert\nroot={}\nintermediate={}\nnot_before={}\nnot_after={}\nserial={}\n",
                       detail::lower_hex(cert.root_key), detail::lower_hex(cert.intermediate_key), cert.not_before,
                       cert.not_after, cert.serial.value_or(""));
}

// Has three outcomes: a certificate, an error for one that is present but malformed, and an empty
// optional when there is none. A manifest that is not a single JSON object also counts as having
// none, so callers must tell the empty optional apart from an error.
std::expected<std::optional<IntermediateCert>, std::string> read_intermediate_cert(std::string_view manifest) {
    auto doc = brovand_common::json::parse_document(manifest);
    if (!doc || doc->trailing || doc->root.kind != decode::Kind::Table) return std::optional<IntermediateCert>{};
    const decode::Node* cert_node = detail::last_member(doc->root, "ota_intermediate_cert");
    if (cert_node == nullptr || cert_node->kind == decode::Kind::Null) return std::optional<IntermediateCert>{};

    const decode::Context ctx{decode::Format::Json, manifest, false};
    auto raw = decode::read<RawCert>(ctx, *cert_node);
    if (!raw) {
        return std::unexpected("OTA two-level cert: malformed ota_intermediate_cert object: " +
                               brovand_common::json::from_decode_error(std::move(raw.error()), manifest).text());
    }
    std::vector<std::string> revoked_raw;
    if (const decode::Node* list = detail::last_member(doc->root, "ota_revoked_intermediates");
        list != nullptr && list->kind != decode::Kind::Null) {
        auto read = decode::read<std::vector<std::string>>(ctx, *list);
        if (!read) {
            return std::unexpected("OTA two-level cert: malformed ota_revoked_intermediates list: " +
                                   brovand_common::json::from_decode_error(std::move(read.error()), manifest).text());
        }
        revoked_raw = std::move(*read);
    }

    IntermediateCert cert;
    auto root_key = decode_sized(raw->root_key_hex, "root_key_hex", "root key", 32);
    if (!root_key) return std::unexpected(std::move(root_key.error()));
    auto intermediate = decode_sized(raw->intermediate_key_hex, "intermediate_key_hex", "intermediate key", 32);
    if (!intermediate) return std::unexpected(std::move(intermediate.error()));
    auto signature = decode_sized(raw->root_signature_hex, "root_signature_hex", "root signature", 64);
    if (!signature) return std::unexpected(std::move(signature.error()));
    // Equal bounds pass and leave a window of one second, because both ends are inclusive when
    // verified.
    if (raw->not_after < raw->not_before) {
        return std::unexpected(fmt::format("OTA two-level cert: validity window is inverted (not_after {} < not_before {})",
                                           raw->not_after, raw->not_before));
    }
    cert.root_key = std::move(*root_key);
    cert.intermediate_key = std::move(*intermediate);
    cert.root_signature = std::move(*signature);
    cert.not_before = raw->not_before;
    cert.not_after = raw->not_after;
    if (raw->serial) {
        // The trimmed serial is what enters the signed statement, so the root must have signed it
        // without surrounding blanks. A blank serial is treated as absent.
        const std::string_view trimmed = brovand_common::text::trim(*raw->serial);
        if (!trimmed.empty()) cert.serial = std::string(trimmed);
    }
    for (const std::string& entry : revoked_raw) {
        // Lowercased here because verify_intermediate_cert compares entries exactly. Blank entries
        // are dropped.
        std::string lowered = brovand_common::ascii_case::to_lower(brovand_common::text::trim(entry));
        if (!lowered.empty()) cert.manifest_revoked.push_back(std::move(lowered));
    }
    return std::optional<IntermediateCert>(std::move(cert));
}

// One entry per line, trimmed and lowercased, with blank lines and lines starting with '#'
// skipped. For "# old\n AB12 \n" the first line is a comment, the second gives "ab12", and the
// last pass sees an empty rest.
std::vector<std::string> parse_revocation_entries(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // The start may equal the size after a final newline; substr still accepts that and yields an
    // empty line.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            brovand_common::text::trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && !line.starts_with('#')) entries.push_back(brovand_common::ascii_case::to_lower(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return entries;
}

// Reads the clock and the revocation file afresh on each call, so an edited file counts from the
// next verification on.
std::expected<void, std::string> verify_two_level_chain(const VerifyContext& context, std::string_view trusted_key,
                                                        std::string_view manifest, std::string_view signature,
                                                        const IntermediateCert& cert) {
    const std::int64_t now = unix_now(context);
    std::vector<std::string> file_revoked;
    // Optional: absent, not a file or not text, it revokes nothing.
    auto meta = brovand_common::fs::metadata(context.root, REVOKED_INTERMEDIATES_PATH);
    if (meta && meta->type == brovand_common::fs::FileType::File) {
        if (auto text = brovand_common::fs::read_to_string(context.root, REVOKED_INTERMEDIATES_PATH)) {
            file_revoked = parse_revocation_entries(*text);
        }
    }
    return verify_intermediate_cert(trusted_key, manifest, signature, cert, now, file_revoked);
}

// Both keys are compared as raw bytes, so trusted_key must not be hex. Entries in file_revoked
// must already be lowercase, as parse_revocation_entries leaves them.
std::expected<void, std::string> verify_intermediate_cert(std::string_view trusted_key, std::string_view manifest,
                                                          std::string_view signature, const IntermediateCert& cert,
                                                          std::int64_t now_unix_s,
                                                          const std::vector<std::string>& file_revoked) {
    // The certificate names its own root key, so a signature made with that key proves nothing
    // until it is known to be the trusted one.
    if (cert.root_key != trusted_key) {
        return std::unexpected(std::string(
            "OTA two-level cert: declared root key does not match the trusted/pinned release root key — rejecting chain"));
    }
    // From here on the window, serial and intermediate key are known to be what the root signed,
    // which the checks below rely on.
    if (auto ok = verify_ed25519_signature(cert.root_key, canonical_cert_statement(cert), cert.root_signature); !ok) {
        return std::unexpected("OTA two-level cert: root signature over the intermediate cert is invalid: " + ok.error());
    }
    if (now_unix_s < cert.not_before) {
        return std::unexpected(fmt::format("OTA two-level cert: intermediate is not yet valid (now {} < not_before {})",
                                           now_unix_s, cert.not_before));
    }
    // Both bounds are inclusive: with not_after 1000, a time of 1000 passes and 1001 is refused.
    if (now_unix_s > cert.not_after) {
        return std::unexpected(fmt::format("OTA two-level cert: intermediate has expired (now {} > not_after {})",
                                           now_unix_s, cert.not_after));
    }
    const std::string key_hex = detail::lower_hex(cert.intermediate_key);
    const std::optional<std::string> serial_lower =
        cert.serial ? std::optional<std::string>(brovand_common::ascii_case::to_lower(*cert.serial)) : std::nullopt;
    // An entry may name the intermediate by its key in hex or by its serial, so "rel-7" revokes a
    // certificate with serial "Rel-7". Without a serial only the key can match.
    auto revokes = [&](const std::string& entry) { return entry == key_hex || (serial_lower && entry == *serial_lower); };
    bool revoked = false;
    for (const std::string& entry : cert.manifest_revoked) revoked = revoked || revokes(entry);
    for (const std::string& entry : file_revoked) revoked = revoked || revokes(entry);
    if (revoked) {
        return std::unexpected(fmt::format("OTA two-level cert: intermediate key (serial={}) is REVOKED — rejecting chain",
                                           debug_serial(cert.serial)));
    }
    // The last link: the intermediate key must have signed the manifest text exactly as passed in,
    // so reformatting the JSON beforehand would break the signature.
    if (auto ok = verify_ed25519_signature(cert.intermediate_key, manifest, signature); !ok) {
        return std::unexpected("OTA two-level cert: payload signature does not verify under the intermediate key: " +
                               ok.error());
    }
    return {};
}

}  // namespace brovand_api::ota_signature

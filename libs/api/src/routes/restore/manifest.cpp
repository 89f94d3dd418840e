#include "internal.hpp"

#include <brovand_api/ota_signature.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"

#include <fmt/format.h>

#include <map>

namespace brovand_api::routes::restore_to_stock {

// Built in by the build from the data files.
extern const std::string_view STOCK_IMAGE_MANIFEST;
extern const std::string_view STOCK_IMAGE_MANIFEST_SIG;

namespace {

namespace blog = brovand_common::log;

std::string normalise_digest(std::string_view text) {
    return ascii_case::to_lower(brovand_common::text::trim(text));
}

std::string text_or(const nlohmann::json& entry, const char* key, std::string_view fallback) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

StockImageEntry read_entry(const nlohmann::json& e) {
    StockImageEntry out;
    out.model = text_or(e, "model", "unknown-model");
    out.stock_version = text_or(e, "stock_version", "unknown-version");
    out.platform_signature = text_or(e, "platform_signature", "unknown-platform");
    auto rev = e.find("brovaos_revertable");
    out.revertable = rev != e.end() && rev->is_boolean() && rev->get<bool>();
    out.revert_notes = text_or(e, "revert_notes", "(no notes)");
    return out;
}

// The parser's own message for text that is not JSON.
std::string parse_error_text(const std::string& bytes) {
    return brovand_common::json::nlohmann_parse_error(bytes).value_or("syntax error");
}

}  // namespace

ManifestInputs built_in_manifest() {
    return {std::string(STOCK_IMAGE_MANIFEST), std::string(STOCK_IMAGE_MANIFEST_SIG),
            std::string(PINNED_RELEASE_PUBLIC_KEY_HEX)};
}

ManifestVerdict lookup_stock_manifest(const ManifestInputs& manifest, std::string_view staged_sha256,
                                      const std::optional<std::string>& detected_platform) {
    auto key = ota_signature::decode_hex(manifest.public_key_hex);
    std::expected<void, std::string> verified =
        key ? ota_signature::verify_manifest_chain(manifest.bytes, manifest.signature, *key)
            : std::expected<void, std::string>(std::unexpected(key.error()));
    if (!verified) {
        BROVAND_ERROR(TARGET, "W29: baked manifest signature verification failed; refusing manifest lookup",
                      blog::text("target", "manifest_signature"), blog::text("error", verified.error()));
        return ManifestUnavailable{"baked manifest signature verification failed: " + verified.error()};
    }
    const nlohmann::json doc = nlohmann::json::parse(manifest.bytes, nullptr, false);
    if (doc.is_discarded()) {
        return ManifestUnavailable{"parse <baked manifest>: " + parse_error_text(manifest.bytes)};
    }
    const auto schema = doc.is_object() ? doc.find("schema_version") : doc.end();
    if (schema == doc.end() || !(schema->is_number_unsigned() || (schema->is_number_integer() && *schema >= 0))) {
        return ManifestUnavailable{"<baked manifest>: missing top-level `schema_version` (daemon supports 1)"};
    }
    if (*schema != 1) {
        return ManifestUnavailable{
            fmt::format("<baked manifest>: unsupported schema_version {} (daemon supports 1)", schema->dump())};
    }
    const auto images = doc.find("stock_images");
    if (images == doc.end() || !images->is_array()) {
        return ManifestUnavailable{"<baked manifest>: missing or non-array `stock_images`"};
    }
    const std::string wanted = normalise_digest(staged_sha256);
    const nlohmann::json* found = nullptr;
    for (const nlohmann::json& e : *images) {
        const std::string digest = normalise_digest(e.is_object() ? text_or(e, "sha256", "") : std::string());
        if (digest.empty() || digest == "unknown") continue;
        if (digest == wanted) {
            found = &e;  // the first listing of a digest wins
            break;
        }
    }
    if (found == nullptr) return ManifestNotFound{};
    StockImageEntry entry = read_entry(*found);
    if (detected_platform && !detected_platform->empty() && !entry.platform_signature.empty() &&
        entry.platform_signature != "unknown-platform" && entry.platform_signature != *detected_platform) {
        return ManifestWrongModel{std::move(entry), *detected_platform};
    }
    if (entry.revertable) return ManifestMatch{std::move(entry)};
    return ManifestNotRevertable{std::move(entry)};
}

IocFinding manifest_finding(const ManifestVerdict& verdict, const std::optional<std::string>& detected_platform) {
    struct {
        const std::optional<std::string>& detected;
        IocFinding operator()(const ManifestMatch& m) const {
            return {"BROVA-2026-016", IocSeverity::Info,
                    "Stock image matches known-safe manifest entry for " + m.entry.model, std::nullopt,
                    fmt::format("Tarball SHA matched the {} {} entry in the stock-Bitmain manifest. Platform "
                                "signature matches the daemon-detected platform. Proceed.",
                                m.entry.model, m.entry.stock_version),
                    false};
        }
        IocFinding operator()(const ManifestWrongModel& m) const {
            return {"BROVA-2026-017", IocSeverity::Critical, "Stock image is for the wrong model", std::nullopt,
                    fmt::format("Tarball SHA matches the {} entry (platform_signature={}) in the stock-Bitmain "
                                "manifest, but this miner detects as {}. Flashing this image would brick the miner "
                                "\u2014 the partition layouts and ASIC drivers do NOT match. Refusing flash.",
                                m.entry.model, m.entry.platform_signature, m.detected),
                    true};
        }
        IocFinding operator()(const ManifestNotRevertable& m) const {
            return {"BROVA-2026-018", IocSeverity::High,
                    fmt::format("Stock image for {} is NOT marked brovaos_revertable", m.entry.model), std::nullopt,
                    fmt::format("Tarball SHA matched the {} {} entry, but the manifest marks this image as "
                                "brovaos_revertable:false. Reason: {} Set acknowledge_high_findings:true after "
                                "reading the reason if you accept the revert risk.",
                                m.entry.model, m.entry.stock_version, m.entry.revert_notes),
                    false};
        }
        IocFinding operator()(const ManifestNotFound&) const {
            return {"BROVA-2026-019", IocSeverity::Medium, "Stock image SHA not in manifest", std::nullopt,
                    fmt::format("Tarball SHA is not present in the stock-Bitmain manifest (detected platform: {}). "
                                "The daemon cannot vouch that this is a known-safe stock image for your model. "
                                "Verify the source out-of-band before proceeding.",
                                detected.value_or("unknown")),
                    false};
        }
        IocFinding operator()(const ManifestUnavailable& m) const {
            return {"BROVA-2026-020", IocSeverity::High, "Stock-Bitmain manifest unavailable", std::nullopt,
                    fmt::format("Manifest lookup failed ({}); cannot verify the staged image against the known-safe "
                                "SHA list. Operator MUST verify out-of-band that the staged tarball is genuinely a "
                                "Bitmain stock image for THIS model AND a version BROVA_OS can revert FROM, then "
                                "acknowledge the HIGH-severity findings. If unsure, abort.",
                                m.error),
                    false};
        }
    } visitor{detected_platform};
    return std::visit(visitor, verdict);
}

}  // namespace brovand_api::routes::restore_to_stock

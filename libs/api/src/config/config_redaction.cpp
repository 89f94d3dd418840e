#include <brovand_api/config/config_checks.hpp>
#include "ascii_case.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api::rest {

namespace {

bool is_placeholder(const TomlValue& v) { return is_string(v) && v.text == REDACTED_PLACEHOLDER; }

TomlValue placeholder() { return toml_string(std::string(REDACTED_PLACEHOLDER)); }

bool is_payout_key(std::string_view key) {
    return key == "worker" || key == "fallback_worker" || key == "coinbase_output_address";
}

bool is_connection_url_key(std::string_view key) { return key == "url" || key == "broker" || key.ends_with("_url"); }

// The URL with its user information (everything of the authority up to the
// last '@' before the path) replaced by the placeholder; none without any.
std::optional<std::string> mask_url_credentials(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t start = scheme_end + 3;
    const std::size_t path = url.find('/', start);
    const std::size_t authority = path == std::string_view::npos ? std::string_view::npos : path - start;
    const std::size_t at = url.substr(start, authority).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(url.substr(0, start)) + std::string(REDACTED_PLACEHOLDER) + std::string(url.substr(start + at));
}

// The marker a masked URL carries right after its scheme.
std::string masked_marker() { return "://" + std::string(REDACTED_PLACEHOLDER) + "@"; }

bool is_masked_url(const TomlValue& v) {
    return is_string(v) && v.text.find(masked_marker()) != std::string::npos &&
           mask_url_credentials(v.text) == v.text;
}

// A masked URL with no stored original travels without credentials.
void drop_masked_credentials(TomlValue& v) {
    const std::string marker = masked_marker();
    const std::size_t at = v.text.find(marker);
    v.text.erase(at + 3, marker.size() - 3);
}

// Where a table's secrets are sent: its URLs, its broker, a provider's
// endpoint.
bool is_destination_key(std::string_view key) {
    return is_connection_url_key(key) || key == "apiEndpoint" || key == "api_endpoint";
}

// Whether every destination `uploaded` names reads as the stored one (a
// masked URL as the stored URL masked). A stored secret kept for another
// destination would be sent there.
bool same_destinations(const TomlValue& uploaded, const TomlValue& stored) {
    for (const auto& e : uploaded.entries) {
        if (!is_destination_key(e.key) || !is_string(e.value)) continue;
        const TomlValue* was = table_get(stored, e.key);
        if (was == nullptr || !is_string(*was)) return false;
        // A placeholder takes the stored destination itself.
        if (e.value.text == was->text || is_placeholder(e.value)) continue;
        if (is_masked_url(e.value) && mask_url_credentials(was->text) == e.value.text) continue;
        return false;
    }
    return true;
}

void remove_keys(TomlValue& table, const std::vector<std::string>& keys) {
    for (const auto& k : keys) table_remove(table, k);
}

}  // namespace

bool is_secret_config_key(std::string_view key_or_path) {
    const std::string lower = ascii_case::to_lower(key_or_path);
    const std::size_t dot = lower.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    return std::any_of(SECRET_KEY_PATTERNS.begin(), SECRET_KEY_PATTERNS.end(), [&](std::string_view pattern) {
        if (pattern.find('.') != std::string_view::npos) return pattern == lower;
        return last.find(pattern) != std::string_view::npos;
    });
}

void redact_config_table(TomlValue& table, std::string_view prefix) {
    if (!is_table(table)) return;
    std::vector<std::string> doomed;
    for (auto& e : table.entries) {
        const std::string path = prefix.empty() ? e.key : std::string(prefix) + "." + e.key;
        if (is_secret_config_key(e.key) || is_secret_config_key(path)) {
            // Values of every kind stand behind the placeholder, so that an
            // import on the same unit takes them back.
            if (!is_string(e.value) || !e.value.text.empty()) e.value = placeholder();
        } else if (is_table(e.value)) {
            redact_config_table(e.value, path);
        } else if (e.value.kind == TomlKind::Array) {
            for (auto& item : e.value.items) {
                if (is_table(item)) redact_config_table(item, path);
            }
        }
    }
    remove_keys(table, doomed);
}

void redact_connection_secrets(TomlValue& table) {
    if (!is_table(table)) return;
    for (auto& e : table.entries) {
        if (is_string(e.value) && !e.value.text.empty()) {
            if (is_payout_key(e.key)) {
                e.value = placeholder();
            } else if (is_connection_url_key(e.key)) {
                std::optional<std::string> masked = mask_url_credentials(e.value.text);
                if (masked) e.value.text = std::move(*masked);
            }
        } else if (is_table(e.value)) {
            redact_connection_secrets(e.value);
        } else if (e.value.kind == TomlKind::Array) {
            for (auto& item : e.value.items) redact_connection_secrets(item);
        }
    }
}

void strip_redacted_placeholders(TomlValue& table) {
    if (!is_table(table)) return;
    std::vector<std::string> doomed;
    for (auto& e : table.entries) {
        if (is_placeholder(e.value)) {
            doomed.push_back(e.key);
        } else if (is_connection_url_key(e.key) && is_masked_url(e.value)) {
            drop_masked_credentials(e.value);
        } else if (is_table(e.value)) {
            strip_redacted_placeholders(e.value);
        } else if (e.value.kind == TomlKind::Array) {
            for (auto& item : e.value.items) strip_redacted_placeholders(item);
        }
    }
    remove_keys(table, doomed);
}

void restore_redacted_secrets(TomlValue& uploaded, const TomlValue* current) {
    if (!is_table(uploaded)) return;
    if (current != nullptr && !is_table(*current)) current = nullptr;
    // Placeholders stand for the stored secrets only while the table still
    // sends them where they were saved for; a payout identity follows the
    // table wherever it points.
    const bool same_place = current != nullptr && same_destinations(uploaded, *current);
    std::vector<std::string> doomed;
    for (auto& e : uploaded.entries) {
        const TomlValue* stored = current == nullptr ? nullptr : table_get(*current, e.key);
        if (is_placeholder(e.value)) {
            if (stored != nullptr && (same_place || !is_secret_config_key(e.key))) {
                e.value = *stored;
            } else {
                doomed.push_back(e.key);
            }
        } else if (is_connection_url_key(e.key) && is_masked_url(e.value)) {
            if (stored != nullptr && is_string(*stored) && mask_url_credentials(stored->text) == e.value.text) {
                e.value.text = stored->text;
            } else {
                drop_masked_credentials(e.value);
            }
        } else if (is_table(e.value)) {
            if (stored != nullptr && is_table(*stored)) {
                restore_redacted_secrets(e.value, stored);
            } else {
                strip_redacted_placeholders(e.value);
            }
        } else if (e.value.kind == TomlKind::Array) {
            const bool paired = stored != nullptr && stored->kind == TomlKind::Array;
            for (std::size_t i = 0; i < e.value.items.size(); ++i) {
                TomlValue& item = e.value.items[i];
                if (!is_table(item)) continue;
                if (paired && i < stored->items.size() && is_table(stored->items[i])) {
                    restore_redacted_secrets(item, &stored->items[i]);
                } else {
                    strip_redacted_placeholders(item);
                }
            }
        }
    }
    remove_keys(uploaded, doomed);
}

}  // namespace brovand_api::rest

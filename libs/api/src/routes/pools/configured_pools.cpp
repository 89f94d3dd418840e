#include <brovand_api/routes/pools/configured_pools.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/text.hpp>

#include <limits>

namespace brovand_api::rest {

namespace {

std::optional<std::string> text_of(const TomlValue& table, std::string_view key) {
    const TomlValue* v = table_get(table, key);
    if (v == nullptr || !is_string(*v)) return std::nullopt;
    return v->text;
}

std::optional<ConfiguredPoolEntry> entry_of(const TomlValue& table, std::size_t index) {
    const std::optional<std::string> url = text_of(table, "url");
    if (!url) return std::nullopt;
    const std::string_view trimmed = brovand_common::text::trim(*url);
    if (trimmed.empty()) return std::nullopt;
    ConfiguredPoolEntry entry;
    entry.url = std::string(trimmed);
    entry.worker = text_of(table, "worker").value_or(std::string());
    entry.protocol = text_of(table, "protocol");
    entry.sv2_url = text_of(table, "sv2_url");
    if (const TomlValue* split = table_get(table, "split_bps"); split != nullptr && is_integer(*split) &&
                                                                 split->integer >= 0 &&
                                                                 split->integer <= std::numeric_limits<std::uint16_t>::max()) {
        entry.split_bps = static_cast<std::uint16_t>(split->integer);
    }
    entry.index = index;
    return entry;
}

}  // namespace

std::vector<ConfiguredPoolEntry> read_configured_pool_entries(const brovand_common::fs::Root& root) {
    auto text = brovand_common::fs::read_to_string(root, config_read_path(root));
    if (!text) return {};
    auto document = parse_config_text(*text);
    if (!document) return {};
    return configured_pool_entries(*document);
}

std::vector<ConfiguredPoolEntry> configured_pool_entries(const TomlValue& document) {
    std::vector<ConfiguredPoolEntry> entries;
    const TomlValue* pool = table_get(document, "pool");
    if (pool == nullptr || !is_table(*pool)) return entries;
    if (auto entry = entry_of(*pool, 0)) entries.push_back(std::move(*entry));
    static constexpr std::string_view FAILOVERS[] = {"failover1", "failover2"};
    for (std::size_t i = 0; i < 2; ++i) {
        const TomlValue* failover = table_get(*pool, FAILOVERS[i]);
        if (failover == nullptr || !is_table(*failover)) continue;
        if (auto entry = entry_of(*failover, i + 1)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace brovand_api::rest

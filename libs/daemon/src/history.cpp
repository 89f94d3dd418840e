#include <brovand/history.hpp>

#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace brovand::history {

namespace fs = brovand_common::fs;

std::string history_path(const fs::Root& root) {
    if (fs::exists(root, "/data")) return "/data/brova/history.json";
    return "/tmp/brova/history.json";
}

std::shared_ptr<HistoryStore> HistoryStore::load(const fs::Root& root, const std::string& path) {
    auto store = std::make_shared<HistoryStore>();
    auto text = fs::read_to_string(root, path);
    if (!text) return store;
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_array()) return store;
    for (const auto& row : doc) {
        if (!row.is_object()) continue;
        HistorySample s;
        if (auto it = row.find("timestamp_ms"); it != row.end() && it->is_number_unsigned()) {
            s.timestamp_ms = it->get<std::uint64_t>();
        }
        if (auto it = row.find("hashrate_ghs"); it != row.end() && it->is_number()) s.hashrate_ghs = it->get<double>();
        if (auto it = row.find("power_w"); it != row.end() && it->is_number()) s.power_w = it->get<double>();
        store->m_samples.push_back(s);
    }
    return store;
}

void HistoryStore::push(HistorySample sample) {
    std::lock_guard lock(m_mutex);
    m_samples.push_back(sample);
}

std::vector<HistorySample> HistoryStore::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_samples;
}

namespace {

void write_sample(brovand_common::json::Writer& w, const HistorySample& s) {
    w.begin_object();
    w.key("timestamp_ms").value(s.timestamp_ms);
    w.key("hashrate_ghs").value(s.hashrate_ghs);
    w.key("power_w").value(s.power_w);
    w.end_object();
}

}  // namespace

brovand_common::Status HistoryStore::save(const fs::Root& root, const std::string& path) const {
    std::string out;
    {
        brovand_common::json::Writer w(out);
        w.begin_array();
        for (const HistorySample& s : snapshot()) write_sample(w, s);
        w.end_array();
    }
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
        if (auto made = fs::create_dir_all(root, dir); !made) return made;
    }
    return fs::atomic_write(root, path, out);
}

std::vector<std::string> samples_to_json(const std::vector<HistorySample>& samples) {
    std::vector<std::string> rows;
    rows.reserve(samples.size());
    for (const HistorySample& s : samples) {
        std::string out;
        brovand_common::json::Writer w(out);
        write_sample(w, s);
        rows.push_back(std::move(out));
    }
    return rows;
}

}  // namespace brovand::history

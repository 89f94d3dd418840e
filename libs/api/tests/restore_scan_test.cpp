#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime: allocation hooks and chunk sizes.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {
// Heap growth while armed: every allocation and free passes the hooks, so
// the peak is exact rather than sampled.
std::atomic<bool> g_heap_armed{false};
std::atomic<long long> g_heap_now{0};
std::atomic<long long> g_heap_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
    if (!g_heap_armed.load(std::memory_order_relaxed)) return;
    const long long now = g_heap_now.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void* p) {
    if (!g_heap_armed.load(std::memory_order_relaxed) || p == nullptr) return;
    g_heap_now.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}
}  // namespace
#endif

namespace {

namespace rts = brovand_api::routes::restore_to_stock;

constexpr std::string_view IMAGE = "/tmp/scan/root";

rts::IocConstants test_constants() {
    rts::IocConstants c;
    c.shadow_hash_prefix = "$6$abcdefghijklmnop$ABCDEFGHIJKL";
    c.vendor_key_comment = "vendor@example.net";
    c.telemetry_endpoint = "203.0.113.250:54321";
    c.telemetry_address = "203.0.113.250";
    c.telemetry_host = "phone.home.invalid";
    c.unlock_vendor_domain = "unlock.invalid";
    return c;
}

class RestoreScan : public ::testing::Test {
protected:
    std::vector<rts::IocFinding> scan(rts::IocConstants c = test_constants()) {
        tmp.mkdir(IMAGE);
        brovand_common::sim::Budget budget;
        budget.real_wait = std::chrono::seconds(120);
        auto done = brovand_common::sim::run_until(io, rts::scan_iocs(tmp.root(), std::string(IMAGE), c), budget);
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : std::vector<rts::IocFinding>{};
    }
    void file(std::string_view rel, std::string_view content) { tmp.write(std::string(IMAGE) + "/" + std::string(rel), content); }
    static std::vector<std::string> ids(const std::vector<rts::IocFinding>& f) {
        std::vector<std::string> out;
        for (const auto& x : f) out.push_back(x.id);
        return out;
    }

    boost::asio::io_context io;
    brovand_common::sim::TempRoot tmp;
};

TEST_F(RestoreScan, PerFileRules) {
    // 1024 bytes whose digest's prefix is the payload's (taken from the
    // bytes themselves here).
    const std::string blob(1024, 'B');
    rts::IocConstants c = test_constants();
    c.efuse_digest_prefix = brovand_common::sim::sha256_hex(blob).substr(0, 16);
    file("SECURE_BOOT_SET", blob);
    file("blob.bin", blob);
    file("almost.bin", blob + "x");
    file("etc/factory/hotelfee.json", R"({"donation": 3})");
    file("etc/hotelfee.json", R"({"donation": 5})");
    file("root/.ssh/authorized_keys", "ssh-ed25519 AAAA vendor@example.net\n");
    file("backup/etc/shadow", "root:$6$abcdefghijklmnop$ABCDEFGHIJKLmore:1:0\n");
    file("etc/shadow-", "root:$6$abcdefghijklmnop$ABCDEFGHIJKL:1:0\n");
    std::filesystem::create_symlink(tmp.path(std::string(IMAGE) + "/root/.ssh/authorized_keys"),
                                    tmp.path(std::string(IMAGE) + "/authorized_keys"));
    auto found = scan(c);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.id, a.title) < std::tie(b.id, b.title);
    });
    ASSERT_EQ(ids(found), (std::vector<std::string>{"BROVA-2026-008", "BROVA-2026-009", "BROVA-2026-010",
                                                    "BROVA-2026-010", "BROVA-2026-011"}));
    EXPECT_EQ(found[0].title, "VNish hotelfee.json devfee 3% present");
    EXPECT_EQ(found[1].title, "VNish vendor SSH key in authorized_keys");
    EXPECT_EQ(found[2].title, "SECURE_BOOT_SET eFuse-burning blob (PERMANENT BRICK risk)");
    EXPECT_EQ(found[3].title, "SECURE_BOOT_SET eFuse-burning blob (renamed to 'blob.bin' \u2014 PERMANENT BRICK risk)");
    EXPECT_TRUE(found[3].no_override);
    EXPECT_EQ(found[4].matched_path, std::string(IMAGE) + "/backup/etc/shadow");
}

TEST_F(RestoreScan, DonationValues) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"donation": 0})", std::nullopt},
        {R"({"donation": "2.5"})", "2.5"},
        {R"({"donation": 1, "nested": {"donation": 9}, "donation": 4})", "4"},
        {R"({"donation": {"x": 1}})", std::nullopt},
        {R"([{"donation": 3}])", std::nullopt},
        {R"({"donation": 3)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        std::filesystem::remove_all(tmp.path(IMAGE));
        file("etc/factory/hotelfee.json", text);
        const auto found = scan();
        if (!shown) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].title, "VNish hotelfee.json devfee " + *shown + "% present");
    }
}

TEST_F(RestoreScan, ListenerRulesAndTheirOrder) {
    file("etc/init.d/S99monitor", "start monitor-ipsig and daemons\n");
    file("etc/init.d/K50dashd", "--enable-factory-reset");
    file("etc/dtu.conf.def", "never read");
    file("usr/bin/dashd", "x --enable-factory-reset y");
    for (int i = 0; i < 7; ++i) file("sbin/d" + std::to_string(i), "-enable-factory-reset");
    const auto found = scan();
    ASSERT_EQ(ids(found), (std::vector<std::string>{"BROVA-2026-012", "BROVA-2026-013", "BROVA-2026-014"}));
    EXPECT_NE(found[0].remediation.find("First match: " + std::string(IMAGE) + "/etc/init.d/S99monitor (needle: 'daemons')"),
              std::string::npos);
    EXPECT_EQ(found[1].matched_path, std::string(IMAGE) + "/etc/dtu.conf.def");
    EXPECT_NE(found[1].remediation.find("Endpoint 203.0.113.250:54321 is the"), std::string::npos);
    // Eight program files match: five are listed.
    const std::string& r = found[2].remediation;
    std::size_t listed = 0;
    for (std::size_t at = r.find("enable-factory-reset;"); at != std::string::npos; at = r.find("enable-factory-reset;", at + 1))
        ++listed;
    EXPECT_EQ(listed, 4u);  // five entries, four separators
}

TEST_F(RestoreScan, AmlogicS21WithoutEfuseEvidence) {
    file("opt/amlogic/s21/readme", "stock");
    auto found = scan();
    ASSERT_EQ(ids(found), std::vector<std::string>{"BROVA-2026-015"});
    EXPECT_EQ(found[0].severity, rts::IocSeverity::Low);
    EXPECT_FALSE(found[0].matched_path.has_value());
    EXPECT_NE(found[0].remediation.find("future unlock.invalid 'unlock' packs"), std::string::npos);
}

TEST(RestoreScanFiles, NeedleSearchAcrossReadsAndSelectors) {
    brovand_common::sim::TempRoot tmp;
    std::string content(65'536 - 3, 'x');
    content += "NEEDLE";
    tmp.write("/f", content);
    const std::string real = tmp.path("/f").string();
    EXPECT_EQ(rts::file_contains_needles(real, {"NEEDLE", "absent"}), (std::vector<bool>{true, false}));
    tmp.write("/g", "xB");
    EXPECT_EQ(rts::file_contains_needles(tmp.path("/g").string(), {"AB", "B"}), (std::vector<bool>{false, true}));
    EXPECT_EQ(rts::file_contains_needles("/no/such/file", {"", ""}), (std::vector<bool>{false, false}));
    EXPECT_FALSE(rts::file_contains_needles("/no/such/file", {"a"}).has_value());

    const std::vector<std::string> rel = {"etc/init.d/S50dashd",  "etc/init.d/rcS",     "etc/init.d/K50dashd",
                                          "etc/init.d/sub/S10x",  "etc/init.d/sshd",    "etc/systemd/system/x.service",
                                          "lib/systemd/system/x.socket", "etc/systemd/system/multi-user.target.wants/x.service",
                                          "usr/bin/cgminer", "sbin/dashd", "usr/bin/extra/cgminer", "usr/local/bin/cgminer"};
    EXPECT_EQ(rts::boot_listener_files(rel), (std::vector<std::size_t>{0, 1, 5}));
    EXPECT_EQ(rts::program_dir_files(rel), (std::vector<std::size_t>{8, 9}));

    std::vector<rts::IocFinding> f = {{"BROVA-INFO-001", rts::IocSeverity::Info, "t", "/a", "r", false},
                                      {"BROVA-2026-013", rts::IocSeverity::Medium, "t", "/a", "r", false},
                                      {"BROVA-INFO-001", rts::IocSeverity::Info, "t", "/a", "r", false},
                                      {"BROVA-INFO-001", rts::IocSeverity::Info, "t", "/b", "r", false}};
    rts::dedupe_size_cap_findings(f);
    EXPECT_EQ(f.size(), 3u);
}

// The developer-fee file is read as a stream, never as a tree: a 32 MiB
// array costs no more than the reader's buffers.
TEST_F(RestoreScan, HugeDonationFileIsStreamed) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "heap figures come from the address sanitizer's allocator";
#else
    tmp.mkdir(std::string(IMAGE) + "/etc/factory");
    {
        std::ofstream out(tmp.path(std::string(IMAGE) + "/etc/factory/hotelfee.json"), std::ios::binary);
        out << R"({"donation": 0, "padding": [)";
        const std::string chunk = "\"" + std::string(8190, 'p') + "\",";
        for (std::size_t written = 0; written < (32u << 20); written += chunk.size()) out << chunk;
        out << "\"end\"]}";
    }
    static const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    ASSERT_NE(hooks_installed, 0);
    g_heap_now = 0;
    g_heap_peak = 0;
    g_heap_armed = true;
    const auto found = scan();
    g_heap_armed = false;
    EXPECT_TRUE(found.empty());
    EXPECT_GT(g_heap_peak.load(), 0) << "the allocation hooks saw nothing";
    EXPECT_LT(g_heap_peak.load(), 1LL << 20);
#endif
}

}  // namespace

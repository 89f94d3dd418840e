// The stock-firmware parity pages: miner type, PVT table, network page,
// host-name setting and donation information.

#include <brovand_api/routes/chips/pvt_table.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>

#include <brovand_common/sim/fake_command_runner.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace {

namespace sp = brovand_api::routes::stock_parity;
namespace pvt = brovand_api::routes::pvt_table;
using nlohmann::json;

TEST(ApiPvtTable, RowsExpandPerChainAndUnknownCodesReadAsTheEmptyRow) {
    const auto single = pvt::pvt_table_for_sku("BHB42803");
    const std::string head = R"({"sku":"BHB42803","grade":"single-voltage","voltage_fixed":true,"mix_levels":false,)"
                             R"("requires_apw12_plus":true,"inverted_curve":false,"chain_count":3,"asics_per_chain":84,)"
                             R"("levels":[{"freq_mhz":675,"voltages_mv":[1530,1530,1530]})";
    EXPECT_EQ(pvt::to_json(single).substr(0, head.size()), head);
    EXPECT_EQ(pvt::pvt_table_for_sku("BHB42811").levels, pvt::pvt_table_for_sku("BHB42821").levels);
    EXPECT_EQ(pvt::pvt_table_for_sku("BHB42811").levels.size(), 3U);
    EXPECT_EQ(pvt::pvt_table_for_sku("BHB42801").levels.size(), 4U);
    const auto extended = pvt::pvt_table_for_sku("BHB42631");
    ASSERT_EQ(extended.levels.size(), 6U);
    EXPECT_EQ(extended.levels.back(), (pvt::PvtLevel{440, {1340, 1340, 1340, 1340}}));
    for (const char* sku : {"bhb42601", " BHB42601", "BHB426011", "unknown"}) {
        SCOPED_TRACE(sku);
        EXPECT_EQ(pvt::to_json(pvt::pvt_table_for_sku(sku)),
                  R"({"sku":"unknown","grade":"standard","voltage_fixed":false,"mix_levels":false,)"
                  R"("requires_apw12_plus":false,"inverted_curve":false,"chain_count":0,"asics_per_chain":0,)"
                  R"("levels":[]})");
    }
    EXPECT_TRUE(pvt::expand_levels({}, 4).empty());
}

TEST(ApiStockParity, HostnameRulesInTheirOrder) {
    const std::string l63(63, 'a');
    std::string n253;
    while (n253.size() < 253) n253 += n253.empty() ? "a" : ".a";
    n253.resize(253);
    if (n253.back() == '.') n253.back() = 'b';
    struct Case {
        std::string name;
        std::string result;
    };
    const Case cases[] = {
        {"  Miner-01.LAN ", "miner-01.lan"},
        {"   ", "hostname is required"},
        {n253, n253},
        {n253 + "a", "hostname must be 253 bytes or shorter"},
        {l63 + ".x", l63 + ".x"},
        {l63 + "a.x", "hostname labels must be 63 bytes or shorter"},
        {"caf\xc3\xa9", "hostname must use ASCII letters, numbers, dots, or hyphens"},
        {"miner.", "hostname must not end with a dot"},
        {"a..b", "hostname labels cannot be empty"},
        {"-a.b", "hostname labels must start and end with a letter or number"},
        {"a_b", "hostname may only contain letters, numbers, dots, and hyphens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = sp::validate_hostname(c.name);
        EXPECT_EQ(got ? *got : got.error(), c.result);
    }
}

TEST(ApiLogBundle, RedactionByLineThenByWord) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  pool.password = hunter2", "  pool.password=<redacted>\n"},
        {"API_KEY=abc\r\nplain\n", "API_KEY=<redacted>\nplain\n"},
        {"worker: rig1", "worker: rig1\n"},
        {"  \"worker\": \"bc1\",", "  \"worker\": \"<redacted>\",\n"},
        {"\"token\": 5", "\"token\": \"<redacted>\",\n"},
        // Fields after the first "=" of a log line are words of their own.
        {"level=info password=hunter2 user=bob", "level=info password=<redacted> user=bob\n"},
        // The line rule looks at everything before the first "=".
        {"2026-01-01T00:00:00Z INFO saved mqtt_password=\"a b\" ok",
         "2026-01-01T00:00:00Z INFO saved mqtt_password=<redacted>\n"},
        {"level=info msg=\"saved\" mqtt_password=\"a b\" ok", "level=info msg=\"saved\" mqtt_password=\"<redacted>\" ok\n"},
        {"connecting to stratum+tcp://alice:s3cret@pool:3333 now", "connecting to stratum+tcp://alice:<redacted>@pool:3333 now\n"},
        {"url http://host:80/path and token=", "url http://host:80/path and token=<redacted>\n"},
        {"seen at http://host:80/path", "seen at http://host:80/path\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sp::redact_bundle_text(c.in), c.out);
    }
}

class SimApiStockParity : public brovand_api::test::RouteCallFixture {
protected:
    SimApiStockParity() { state->runner = runner; }

    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner =
        std::make_shared<brovand_common::sim::FakeCommandRunner>();
};

TEST_F(SimApiStockParity, MinerTypeWithoutAnIdentityUsesThePlaceholders) {
    const json t = json::parse(get("/api/miner/type").body);
    EXPECT_EQ(t["model"], "Antminer (unknown)");
    EXPECT_EQ(t["asic"], "unknown");
    EXPECT_EQ(t["control_board"], "am1-s9");
    EXPECT_EQ(t["soc"], "Zynq XC7Z010");
    EXPECT_EQ(t["hashboard"], "unknown");
    EXPECT_EQ(t["hostname"], "brovaos");
    EXPECT_EQ(t["mac"], "");
    EXPECT_EQ(t["chip_count"], 0);
    EXPECT_EQ(t["pvt_grade"], "standard");
    EXPECT_EQ(t["pvt_freq_max_mhz"], 0);
    EXPECT_EQ(t.size(), 22U);
}

TEST_F(SimApiStockParity, MinerTypeNamesTheModelSocAndPvtSummary) {
    struct Case {
        std::string chip, board, hb;
        std::string model, soc;
        json v_min, v_max, fixed;
    };
    const Case cases[] = {
        {"BM1368", "Zynq am2-s17", "BHB42803", "Antminer S21", "Zynq XC7Z020", 1530, 1530, true},
        {"bm1368", "AML am2", "BHB42601", "Antminer (bm1368)", "Amlogic A113D", 1320, 1380, false},
        {"BM1370", "cv1835", "BHB42601 ", "Antminer (BM1370)", "Cvitek CV1835", 0, 0, false},
    };
    tmp.write("/etc/hostname", "rig-7\n");
    tmp.write("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = c.chip;
        info.control_board = c.board;
        info.hb_type = c.hb;
        state->hardware_info->set(info);
        const json t = json::parse(get("/api/miner/type").body);
        EXPECT_EQ(t["model"], c.model);
        EXPECT_EQ(t["soc"], c.soc);
        EXPECT_EQ(t["pvt_voltage_min_mv"], c.v_min);
        EXPECT_EQ(t["pvt_voltage_max_mv"], c.v_max);
        EXPECT_EQ(t["voltage_fixed"], c.fixed);
        EXPECT_EQ(t["hostname"], "rig-7");
        EXPECT_EQ(t["mac"], "aa:bb:cc:dd:ee:ff");
    }
}

TEST_F(SimApiStockParity, NetworkInfoReadsFilesAndIpOutput) {
    tmp.write("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    tmp.write("/sys/class/net/wlan0/address", "02:11:22:33:44:55\n");
    tmp.write("/sys/class/net/wlan0/operstate", "up\n");
    tmp.write("/etc/hostname", "");
    tmp.write("/etc/resolv.conf", "nameserver 1.1.1.1\n# nameserver 9.9.9.9\n  nameserver   8.8.8.8  \n");
    tmp.write("/var/lib/dhcp/dhclient.leases", "lease { fixed-address 192.168.1.12; }\n");
    runner->push_output("ip", 0, "2: wlan0: <UP>\r\n    inet 192.168.1.1/24 brd 192.168.1.255 scope global wlan0\n");
    runner->push_output("ip", 0, "    inet6 fe80::1/64 scope link\n    inet6\n    inet6 2001:db8::2/64 scope global\n");
    runner->push_output("ip", 0, "default dev wlan0 scope link\n");
    const auto r = get("/api/network/info");
    EXPECT_EQ(r.body,
              R"({"hostname":"","mac":"02:11:22:33:44:55","primary_interface":"wlan0","ipv4_cidr":"192.168.1.1/24",)"
              R"("ipv4":"192.168.1.1","ipv6":"fe80::1/64, 2001:db8::2/64","gateway":"wlan0",)"
              R"("dns":"1.1.1.1, 8.8.8.8","link_state":"up","dhcp":true,"warnings":[]})");
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"ip", "-4", "addr", "show", "wlan0"}));
    EXPECT_EQ(calls[2].argv(), (std::vector<std::string>{"ip", "-4", "route", "show", "default"}));
}

TEST_F(SimApiStockParity, NetworkInfoWithoutIpOrFilesWarnsInOrder) {
    for (int i = 0; i < 3; ++i) {
        runner->push_run("ip", std::unexpected(brovand_common::process::CommandError{
                                   brovand_common::process::CommandErrorKind::SpawnFailed, ENOENT, "not found"}));
    }
    const json n = json::parse(get("/api/network/info").body);
    EXPECT_EQ(n["primary_interface"], "eth0");
    EXPECT_EQ(n["hostname"], "brovaos");
    EXPECT_EQ(n["link_state"], "unknown");
    EXPECT_EQ(n["dhcp"], false);
    EXPECT_EQ(n["warnings"], json({"hostname unreadable; defaulting to brovaos", "MAC for eth0 unreadable",
                                   "IPv4 for eth0 unreadable", "no IPv4 default route",
                                   "no DNS resolvers configured"}));
}

TEST_F(SimApiStockParity, HostnameIsStoredInTheGeneralSection) {
    tmp.write("/data/brovand.toml", "[general]\nname = \"x\"\n");
    const auto ok = post("/api/network/hostname", R"({"hostname":" Rig-7 ","other":1})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"status":"ok","persisted":true,"hostname":"rig-7","note":"Saved to daemon config. )"
                       R"(The active OS hostname updates after the next daemon or host restart."})");
    const std::string file = tmp.read("/data/brovand.toml");
    EXPECT_NE(file.find("hostname = \"rig-7\""), std::string::npos);
    EXPECT_NE(file.find("name = \"x\""), std::string::npos);

    const auto bad = post("/api/network/hostname", R"({"hostname":"a..b"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"hostname labels cannot be empty","code":"invalid_hostname","suggestion":)"
                        R"("Use letters, numbers, dots, and hyphens; each label must start and end with a letter or )"
                        R"(number."})");
    EXPECT_EQ(post("/api/network/hostname", R"({"name":"x"})").status, 422);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), file);
}

TEST_F(SimApiStockParity, DonationInfoReadsTheFileAndHidesCredentials) {
    struct Case {
        std::string toml;
        std::string pool_url, pool_host, worker;
    };
    const Case cases[] = {
        {"", "stratum+tcp://donate.brovaos.example:3333", "donate.brovaos.example:3333", "brovaos-donor"},
        {"[donation]\npool_url = 5\nworker = \"\"\n", "stratum+tcp://donate.brovaos.example:3333",
         "donate.brovaos.example:3333", ""},
        {"[donation]\npool_url = \"\"\n", "", "", "brovaos-donor"},
        {"[donation]\npool_url = \"stratum+tls://h:4\"\n", "stratum+tls://h:4", "stratum+tls://h:4", "brovaos-donor"},
        {"[donation]\npool_url = \"stratum+tcp://u:p@h:4\"\n", "stratum+tcp://h:4", "h:4", "brovaos-donor"},
        {"not toml [", "stratum+tcp://donate.brovaos.example:3333", "donate.brovaos.example:3333", "brovaos-donor"},
    };
    tmp.write("/etc/brovand.toml", "[donation]\nworker = \"from-etc\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        tmp.write("/data/brovand.toml", c.toml);
        const json d = json::parse(get("/api/donation/info").body);
        EXPECT_EQ(d["pool_url"], c.pool_url);
        EXPECT_EQ(d["pool_host"], c.pool_host);
        EXPECT_EQ(d["worker"], c.worker);
        EXPECT_EQ(d["payout_address"].get<std::string>().size(), 42U);
        EXPECT_EQ(d["explorer_url"], "https://mempool.space/address/" + d["payout_address"].get<std::string>());
        EXPECT_EQ(d["trust_model"], "trust_but_verify");
    }
}

TEST_F(SimApiStockParity, LogBundleWithoutLogsOrDmesgStillAnswersEverySection) {
    runner->push_output("dmesg", 1);
    const auto r = get("/api/log/backup");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("content-disposition"),
              "attachment; filename=\"brovaos-log-bundle-1767225600.txt\"");
    EXPECT_TRUE(r.body.starts_with("# BROVA_OS log backup bundle\n# RE2 \u00a715.2 create_log_backup.cgi parity. "
                                   "Redacted via key-pattern match.\n# Generated at unix_ts=1767225600\n\n"
                                   "===== miner state snapshot =====\n{\n  \"chains\": [],\n"));
    EXPECT_NE(r.body.find("\n}\n\n\n===== daemon log tail =====\n(no daemon log files readable)\n\n"
                          "===== dmesg tail =====\n(dmesg unavailable)\n"),
              std::string::npos);
}

TEST_F(SimApiStockParity, LogBundleTakesFileTailsAndACharacterAlignedDmesgTail) {
    tmp.write("/tmp/brovand.log", std::string(262'144, 'a'));
    // One byte more than the tail, the cut inside a two-byte character.
    tmp.write("/var/log/messages", "\xc3\xa9" + std::string(262'143, 'b'));
    runner->push_output("dmesg", 0, "\xc3\xa9" + std::string(65'535, 'k'));
    const std::string body = get("/api/log/backup").body;
    EXPECT_NE(body.find("--- /tmp/brovand.log ---\n" + std::string(262'144, 'a') + "\n\n"), std::string::npos);
    EXPECT_NE(body.find("--- /var/log/messages ---\n\xef\xbf\xbd" + std::string(262'143, 'b') + "\n\n"),
              std::string::npos);
    EXPECT_NE(body.find("===== dmesg tail =====\n" + std::string(65'535, 'k') + "\n\n"), std::string::npos);
    EXPECT_EQ(runner->calls().back().argv(), (std::vector<std::string>{"dmesg", "-T"}));
}

}  // namespace

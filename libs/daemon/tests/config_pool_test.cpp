// Readers of the pool-side sections: [general], [logging], [pool] with its
// failover entries, [donation], [sv2], [job_declaration], [stratum_proxy],
// [hash_on_disconnect] and [network_block]. Each is read here on its own, the
// snippet standing for the section's table; the whole document and the
// position reports are covered through the root.

#include <brovand/config/donation.hpp>
#include <brovand/config/general.hpp>
#include <brovand/config/pool.hpp>
#include <brovand/config/stratum.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/toml.hpp>
#include <brovand_stratum/router.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brovand::config {
namespace {

namespace d = brovand_common::decode;
namespace toml = brovand_common::toml;
using brovand_common::SecretString;

// Reads `text` as the table of a section of type T, or, with `under_v`, the
// value of its first key ("v = [...]", "[[v]]") to exercise the other forms.
template <class T>
d::ReadResult<T> read_section(std::string_view text, bool under_v = false) {
    auto doc = toml::parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    if (!doc) return std::unexpected(d::ReadError{});
    if (!under_v) return d::read<T>(d::Context{}, *doc);
    const d::Node& v = doc->entries.at(0).value;
    return d::read<T>(d::Context{}, v);
}

// ---- defaults ---------------------------------------------------------------------

TEST(ConfigSections, EmptyTableAndArrayGiveTheDefaultRecord) {
    EXPECT_EQ(read_section<GeneralConfig>("").value(), GeneralConfig{});
    EXPECT_EQ(read_section<LoggingConfig>("").value(), LoggingConfig{});
    EXPECT_EQ(read_section<PoolConfig>("").value(), PoolConfig{});
    EXPECT_EQ(read_section<DonationConfig>("").value(), DonationConfig{});
    EXPECT_EQ(read_section<Sv2Config>("").value(), Sv2Config{});
    EXPECT_EQ(read_section<JobDeclarationConfig>("").value(), JobDeclarationConfig{});
    EXPECT_EQ(read_section<HashOnDisconnectConfig>("").value(), HashOnDisconnectConfig{});
    EXPECT_EQ(read_section<NetworkBlockConfig>("").value(), NetworkBlockConfig{});

    EXPECT_EQ(read_section<PoolConfig>("v = []", true).value(), PoolConfig{});
    EXPECT_EQ(read_section<DonationConfig>("v = []", true).value(), DonationConfig{});
    EXPECT_EQ(read_section<LoggingConfig>("v = []", true).value(), LoggingConfig{});
}

// The default records carry the documented values; later code (validation,
// the router, the API's Job Declaration routes) takes them from here.
TEST(ConfigSections, DefaultRecordsHoldTheDocumentedValues) {
    const GeneralConfig g;
    EXPECT_EQ(g.hostname, "brovaos-miner");
    EXPECT_EQ(g.log_level, "info");
    EXPECT_EQ(g.schema_version, std::nullopt);
    EXPECT_TRUE(LoggingConfig{}.mask_logs);

    const PoolConfig p;
    EXPECT_EQ(p.url, "");
    EXPECT_EQ(p.worker, "");
    EXPECT_EQ(p.password, "x");
    EXPECT_EQ(p.routing_mode, "failover");
    EXPECT_EQ(p.split_cycle_duration_s, 1800U);
    EXPECT_FALSE(p.smart_failover_enabled || p.smart_failover_drive);
    EXPECT_FALSE(p.sv2_url || p.protocol || p.split_bps || p.priority || p.failover1 || p.failover2 ||
                 p.primary_return_stability_secs || p.no_notify_failover_secs || p.reject_rate_failover_pct ||
                 p.reject_rate_failover_min_samples);

    const DonationConfig dn;
    EXPECT_TRUE(dn.enabled);
    EXPECT_EQ(dn.percent, 2.0F);
    EXPECT_EQ(dn.cycle_duration_s, 3600U);
    EXPECT_TRUE(dn.fallback_enabled);
    EXPECT_EQ(dn.password, "x");
    EXPECT_EQ(dn.fallback_password, "x");
    EXPECT_EQ(dn.worker.size(), 13U);
    EXPECT_EQ(dn.fallback_worker, dn.worker);
    // An empty file is validated with these, so they must pass the pool URL
    // check like any URL an operator writes.
    for (const std::string& url : {dn.pool_url, dn.fallback_pool_url}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(url.starts_with("stratum+tcp://"));
        EXPECT_TRUE(url.ends_with(":3333"));
        auto checked = brovand_stratum::router::validate_pool_url(url, brovand_stratum::router::PoolUrlFamily::V1);
        EXPECT_TRUE(checked.has_value()) << (checked ? std::string() : checked.error().message());
    }
    EXPECT_NE(dn.pool_url, dn.fallback_pool_url);

    const Sv2Config s;
    EXPECT_TRUE(s.prefer_sv2);
    EXPECT_EQ(s.pool_authority_pubkey, std::nullopt);
    EXPECT_EQ(s.channel_type, "standard");

    const JobDeclarationConfig j;
    EXPECT_FALSE(j.enabled);
    EXPECT_EQ(j.mode, "coinbase_only");
    EXPECT_EQ(j.bitcoind_rpc_url, "http://127.0.0.1:8332");
    EXPECT_TRUE(j.bitcoind_rpc_user.empty() && j.bitcoind_rpc_password.empty() && j.bitcoind_rpc_cookie.empty());
    EXPECT_EQ(j.template_provider_url, "sv2+tcp://127.0.0.1:8442");
    EXPECT_TRUE(j.job_declarator_url.empty() && j.coinbase_output_address.empty());
    EXPECT_EQ(j.template_refresh_interval_s, 30U);
    EXPECT_TRUE(j.fallback_to_pool_templates);
    EXPECT_FALSE(j.declare_tx_data);
    EXPECT_EQ(j.coinbase_output_max_additional_size, 512U);
    EXPECT_EQ(j.coinbase_output_max_additional_sigops, 0U);

    EXPECT_EQ(StratumProxyConfig{}.listen_addr, "127.0.0.1:3333");
    EXPECT_TRUE(HashOnDisconnectConfig{}.enabled);
    EXPECT_EQ(HashOnDisconnectConfig{}.max_ntime_advance_s, 7200U);

    const NetworkBlockConfig n;
    EXPECT_FALSE(n.enabled);
    EXPECT_EQ(n.local_node_rpc_url, "http://127.0.0.1:8332");
    EXPECT_TRUE(n.local_node_rpc_user.empty() && n.local_node_rpc_password.empty() &&
                n.local_node_rpc_cookie.empty());
    EXPECT_EQ(n.request_timeout_ms, 1200U);
    EXPECT_EQ(n.cache_ttl_ms, 30000U);
    EXPECT_FALSE(n.public_fallback_enabled);
}

// ---- keyed form, every key ----------------------------------------------------------

TEST(ConfigPool, EveryKeyIsReadIncludingBothFailoverForms) {
    auto p = read_section<PoolConfig>(R"(
url = "stratum+tcp://primary.example:3333"
worker = "bc1qexample.rig7"
password = "hunter2"
sv2_url = "stratum2+tcp://primary.example:3336"
protocol = "SV2 "
routing_mode = "weighted_split"
split_cycle_duration_s = 900
split_bps = 8000
priority = 0
failover2 = { url = "stratum+tcp://third.example:3333", priority = 255 }
smart_failover_enabled = true
smart_failover_drive = true
primary_return_stability_secs = 0
no_notify_failover_secs = 120
reject_rate_failover_pct = 0
reject_rate_failover_min_samples = 50

[failover1]
url = "stratum+tcp://second.example:3333"
worker = "w2"
password = "p2"
sv2_url = ""
protocol = "v1"
split_bps = 2000
priority = 1
)");
    ASSERT_TRUE(p) << p.error().message;
    PoolConfig want;
    want.url = "stratum+tcp://primary.example:3333";
    want.worker = "bc1qexample.rig7";
    want.password = SecretString("hunter2");
    want.sv2_url = "stratum2+tcp://primary.example:3336";
    want.protocol = "SV2 ";  // kept with its blank: the router trims
    want.routing_mode = "weighted_split";
    want.split_cycle_duration_s = 900;
    want.split_bps = 8000;
    want.priority = 0;
    want.failover1 = PoolEndpoint{"stratum+tcp://second.example:3333", "w2", SecretString("p2"), "", "v1", 2000, 1};
    PoolEndpoint third;
    third.url = "stratum+tcp://third.example:3333";
    third.priority = 255;
    want.failover2 = third;
    want.smart_failover_enabled = true;
    want.smart_failover_drive = true;
    want.primary_return_stability_secs = 0;
    want.no_notify_failover_secs = 120;
    want.reject_rate_failover_pct = 0;  // set to 0 is not the same as unset
    want.reject_rate_failover_min_samples = 50;
    EXPECT_EQ(*p, want);
}

TEST(ConfigPool, FailoverWithOnlyUrlKeepsEndpointDefaults) {
    auto p = read_section<PoolConfig>("[failover2]\nurl = \"stratum+tcp://b.example:3333\"\n");
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->failover2);
    EXPECT_FALSE(p->failover1);  // a gap is for validation to judge
    EXPECT_EQ(p->failover2->worker, "");
    EXPECT_EQ(p->failover2->password, "x");
    EXPECT_FALSE(p->failover2->sv2_url || p->failover2->protocol || p->failover2->split_bps ||
                 p->failover2->priority);
}

TEST(ConfigDonation, EveryKeyIsReadAndPartialTablesKeepTheRest) {
    auto all = read_section<DonationConfig>(R"(
enabled = false
percent = 3
pool_url = "stratum+tcp://d.example:3333"
worker = "acct"
password = "p1"
fallback_enabled = false
fallback_pool_url = "stratum+tcp://f.example:3333"
fallback_worker = "acct2"
fallback_password = "p2"
cycle_duration_s = 60
)");
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, (DonationConfig{false, 3.0F, "stratum+tcp://d.example:3333", "acct", SecretString("p1"), false,
                                    "stratum+tcp://f.example:3333", "acct2", SecretString("p2"), 60}));

    auto off = read_section<DonationConfig>("enabled = false\n");
    DonationConfig want_off;
    want_off.enabled = false;
    EXPECT_EQ(off.value(), want_off);

    // Another pool without a worker still donates to the built-in account;
    // the reader takes a percent that validation will refuse.
    auto pool_only = read_section<DonationConfig>("pool_url = \"stratum+tcp://x.example:3333\"\npercent = 7.5\n");
    ASSERT_TRUE(pool_only);
    EXPECT_EQ(pool_only->worker, DONATION_WORKER);
    EXPECT_EQ(pool_only->percent, 7.5F);
}

TEST(ConfigStratum, EveryKeyOfTheFiveRecordsIsRead) {
    auto sv2 = read_section<Sv2Config>(
        "prefer_sv2 = false\npool_authority_pubkey = \"not-base58\"\nchannel_type = \"Extended \"\n");
    EXPECT_EQ(sv2.value(), (Sv2Config{false, "not-base58", "Extended "}));

    auto jd = read_section<JobDeclarationConfig>(R"(
enabled = true
mode = "Full-Template"
bitcoind_rpc_url = "http://node.lan:8332"
bitcoind_rpc_user = "rpc"
bitcoind_rpc_password = "rpcpass"
bitcoind_rpc_cookie = "/data/bitcoin/.cookie"
template_provider_url = "sv2+tcp://node.lan:8442"
job_declarator_url = "sv2+tcp://jd.example:34264"
coinbase_output_address = "bc1qexample"
template_refresh_interval_s = 4294967295
fallback_to_pool_templates = false
declare_tx_data = true
coinbase_output_max_additional_size = 0
coinbase_output_max_additional_sigops = 65535
)");
    EXPECT_EQ(jd.value(), (JobDeclarationConfig{true, "Full-Template", "http://node.lan:8332", "rpc",
                                               SecretString("rpcpass"), "/data/bitcoin/.cookie",
                                               "sv2+tcp://node.lan:8442", "sv2+tcp://jd.example:34264",
                                               "bc1qexample", 4294967295U, false, true, 0, 65535}));

    auto proxy = read_section<StratumProxyConfig>(
        "listen_addr = \"0.0.0.0:3334\"\nupstream_url = \"stratum+tcp://u.example:3333\"\n"
        "binary_upstream_url = \"sv2+tcp://u.example:3336\"\n");
    EXPECT_EQ(proxy.value(),
              (StratumProxyConfig{"0.0.0.0:3334", "stratum+tcp://u.example:3333", "sv2+tcp://u.example:3336"}));
    auto proxy_min = read_section<StratumProxyConfig>("upstream_url = \"stratum+tcp://u.example:3333\"\n");
    EXPECT_EQ(proxy_min.value(), (StratumProxyConfig{"127.0.0.1:3333", "stratum+tcp://u.example:3333", {}}));

    auto hod = read_section<HashOnDisconnectConfig>("max_ntime_advance_s = 0\n");
    EXPECT_EQ(hod.value(), (HashOnDisconnectConfig{true, 0}));

    auto nb = read_section<NetworkBlockConfig>(R"(
enabled = true
local_node_rpc_url = ""
local_node_rpc_user = "u"
local_node_rpc_password = "pw"
local_node_rpc_cookie = "/data/.cookie"
request_timeout_ms = 0
cache_ttl_ms = 0
public_fallback_enabled = true
)");
    EXPECT_EQ(nb.value(), (NetworkBlockConfig{true, "", "u", SecretString("pw"), "/data/.cookie", 0, 0, true}));
}

TEST(ConfigGeneral, KeysFormsAndSchemaVersionTakenAsWritten) {
    EXPECT_EQ(read_section<GeneralConfig>("hostname = \"\"\nlog_level = \"chatty\"\nschema_version = -3\n").value(),
              (GeneralConfig{"", "chatty", -3}));
    EXPECT_EQ(read_section<GeneralConfig>("schema_version = 9223372036854775807\n").value().schema_version,
              INT64_MAX);
    // Positional: hostname, log_level, schema_version; extra elements ignored.
    EXPECT_EQ(read_section<GeneralConfig>("v = [\"rig-7\"]", true).value(), (GeneralConfig{"rig-7", "info", {}}));
    EXPECT_EQ(read_section<GeneralConfig>("v = [\"rig-7\", \"debug\", 4, \"more\"]", true).value(),
              (GeneralConfig{"rig-7", "debug", 4}));
    EXPECT_EQ(read_section<LoggingConfig>("v = [false]", true).value(), LoggingConfig{false});
    EXPECT_EQ(read_section<LoggingConfig>("mask_logs = false\n").value(), LoggingConfig{false});
}

TEST(ConfigSections, PositionalFormsFillInDeclarationOrder) {
    auto pool = read_section<PoolConfig>(
        "v = [\"stratum+tcp://a.example:3333\", \"w\", \"pw\", \"sv2+tcp://a.example:1\", \"v2\", \"weighted_split\","
        " 600, 5000, 3, [\"stratum+tcp://b.example:3333\", \"wb\"]]",
        true);
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ(pool->routing_mode, "weighted_split");
    EXPECT_EQ(pool->split_cycle_duration_s, 600U);
    EXPECT_EQ(pool->priority, 3);
    ASSERT_TRUE(pool->failover1);
    EXPECT_EQ(pool->failover1->url, "stratum+tcp://b.example:3333");
    EXPECT_EQ(pool->failover1->worker, "wb");
    EXPECT_EQ(pool->failover1->password, "x");
    EXPECT_FALSE(pool->failover2);

    auto donation = read_section<DonationConfig>("v = [false, 1]", true);
    ASSERT_TRUE(donation);
    EXPECT_FALSE(donation->enabled);
    EXPECT_EQ(donation->percent, 1.0F);
    EXPECT_EQ(donation->pool_url, DONATION_POOL_URL);

    auto proxy = read_section<StratumProxyConfig>("v = [\"0.0.0.0:1\", \"stratum+tcp://u.example:3333\"]", true);
    EXPECT_EQ(proxy.value(), (StratumProxyConfig{"0.0.0.0:1", "stratum+tcp://u.example:3333", {}}));
    // Elements past the last key are not looked at, whatever their type.
    auto hod = read_section<HashOnDisconnectConfig>("v = [false, 10, { x = 1 }, \"junk\"]", true);
    EXPECT_EQ(hod.value(), (HashOnDisconnectConfig{false, 10}));
}

// ---- errors -------------------------------------------------------------------------

struct ErrorCase {
    std::string_view name;
    d::ReadResult<bool> (*read)(std::string_view);
    std::string_view toml;
    std::string_view message;
    std::vector<std::string> path;
};

template <class T>
d::ReadResult<bool> as(std::string_view text) {
    const bool under_v = text.starts_with("v = ") || text.starts_with("[[v]]");
    auto r = read_section<T>(text, under_v);
    if (!r) return std::unexpected(r.error());
    return true;
}

constexpr std::string_view POOL_KEYS =
    "one of `url`, `worker`, `password`, `sv2_url`, `protocol`, `routing_mode`, `split_cycle_duration_s`, "
    "`split_bps`, `priority`, `failover1`, `failover2`, `smart_failover_enabled`, `smart_failover_drive`, "
    "`primary_return_stability_secs`, `no_notify_failover_secs`, `reject_rate_failover_pct`, "
    "`reject_rate_failover_min_samples`";
constexpr std::string_view ENDPOINT_KEYS =
    "one of `url`, `worker`, `password`, `sv2_url`, `protocol`, `split_bps`, `priority`";

TEST(ConfigSections, ErrorTextsAndKeyPaths) {
    const std::string pool_unknown = "unknown field `URL`, expected " + std::string(POOL_KEYS);
    const std::string endpoint_unknown = "unknown field `weight`, expected " + std::string(ENDPOINT_KEYS);
    const std::string endpoint_datetime =
        "unknown field `" + std::string(toml::DATETIME_MARKER) + "`, expected " + std::string(ENDPOINT_KEYS);
    const ErrorCase cases[] = {
        // undeclared keys: case-sensitive, lists in declaration order
        {"pool key case", as<PoolConfig>, "URL = \"a\"", pool_unknown, {}},
        {"failover key", as<PoolConfig>, "[failover2]\nurl = \"a\"\nweight = 1", endpoint_unknown, {"failover2"}},
        {"failover as date-time", as<PoolConfig>, "failover1 = 2024-01-01T00:00:00Z", endpoint_datetime,
         {"failover1"}},
        {"logging misspelt", as<LoggingConfig>, "mask_log = true", "unknown field `mask_log`, expected `mask_logs`",
         {}},
        {"general", as<GeneralConfig>, "host_name = \"a\"",
         "unknown field `host_name`, expected one of `hostname`, `log_level`, `schema_version`", {}},
        {"hash on disconnect", as<HashOnDisconnectConfig>, "enable = true",
         "unknown field `enable`, expected `enabled` or `max_ntime_advance_s`", {}},
        {"sv2", as<Sv2Config>, "channel = \"x\"",
         "unknown field `channel`, expected one of `prefer_sv2`, `pool_authority_pubkey`, `channel_type`", {}},
        // required keys
        {"failover without url", as<PoolConfig>, "failover1 = { worker = \"a.b\" }", "missing field `url`",
         {"failover1"}},
        {"failover empty array", as<PoolConfig>, "failover1 = []",
         "invalid length 0, expected struct PoolEndpoint with 7 elements", {"failover1"}},
        {"proxy without upstream", as<StratumProxyConfig>,
         "listen_addr = \"0.0.0.0:1\"\nbinary_upstream_url = \"sv2+tcp://b:1\"", "missing field `upstream_url`", {}},
        {"proxy empty array", as<StratumProxyConfig>, "v = []",
         "invalid length 1, expected struct StratumProxyConfig with 3 elements", {}},
        {"proxy one element", as<StratumProxyConfig>, "v = [\"0.0.0.0:1\"]",
         "invalid length 1, expected struct StratumProxyConfig with 3 elements", {}},
        // integer ranges
        {"priority", as<PoolConfig>, "priority = 256", "invalid value: integer `256`, expected u8", {"priority"}},
        {"reject pct", as<PoolConfig>, "reject_rate_failover_pct = 300", "invalid value: integer `300`, expected u8",
         {"reject_rate_failover_pct"}},
        {"split bps", as<PoolConfig>, "[failover1]\nurl = \"a\"\nsplit_bps = 70000",
         "invalid value: integer `70000`, expected u16", {"failover1", "split_bps"}},
        {"split cycle", as<PoolConfig>, "split_cycle_duration_s = -1", "invalid value: integer `-1`, expected u64",
         {"split_cycle_duration_s"}},
        {"donation cycle", as<DonationConfig>, "cycle_duration_s = -60",
         "invalid value: integer `-60`, expected u64", {"cycle_duration_s"}},
        {"refresh too big", as<JobDeclarationConfig>, "template_refresh_interval_s = 4294967296",
         "invalid value: integer `4294967296`, expected u32", {"template_refresh_interval_s"}},
        {"refresh negative", as<JobDeclarationConfig>, "template_refresh_interval_s = -1",
         "invalid value: integer `-1`, expected u32", {"template_refresh_interval_s"}},
        {"sigops", as<JobDeclarationConfig>, "coinbase_output_max_additional_sigops = 65536",
         "invalid value: integer `65536`, expected u16", {"coinbase_output_max_additional_sigops"}},
        {"ntime", as<HashOnDisconnectConfig>, "max_ntime_advance_s = 4294967296",
         "invalid value: integer `4294967296`, expected u32", {"max_ntime_advance_s"}},
        {"timeout", as<NetworkBlockConfig>, "request_timeout_ms = -1", "invalid value: integer `-1`, expected u64",
         {"request_timeout_ms"}},
        // value kinds: no conversion from strings, floats are not integers
        {"percent as text", as<DonationConfig>, "percent = \"2\"", "invalid type: string \"2\", expected f32",
         {"percent"}},
        {"cycle as float", as<DonationConfig>, "cycle_duration_s = 3600.0",
         "invalid type: floating point `3600.0`, expected u64", {"cycle_duration_s"}},
        {"schema as text", as<GeneralConfig>, "schema_version = \"3\"", "invalid type: string \"3\", expected i64",
         {"schema_version"}},
        {"mask as text", as<LoggingConfig>, "mask_logs = \"yes\"", "invalid type: string \"yes\", expected a boolean",
         {"mask_logs"}},
        {"hostname as integer", as<GeneralConfig>, "hostname = 5", "invalid type: integer `5`, expected a string",
         {"hostname"}},
        {"password as integer", as<PoolConfig>, "password = 1234", "invalid type: integer `1234`, expected a string",
         {"password"}},
        {"prefer as text", as<Sv2Config>, "prefer_sv2 = \"true\"",
         "invalid type: string \"true\", expected a boolean", {"prefer_sv2"}},
        {"failover as text", as<PoolConfig>, "failover1 = \"stratum+tcp://a:1\"",
         "invalid type: string \"stratum+tcp://a:1\", expected struct PoolEndpoint", {"failover1"}},
        {"general as array of tables", as<GeneralConfig>, "[[v]]\nhostname = \"a\"",
         "invalid type: map, expected a string", {}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.read(c.toml);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().path, c.path);
    }
}

// ---- printing -----------------------------------------------------------------------

TEST(ConfigSections, PrintedRecordsMaskEverySecret) {
    auto p = read_section<PoolConfig>(
        "url = \"stratum+tcp://a.example:3333\"\npassword = \"s3cret-main\"\n"
        "failover1 = { url = \"stratum+tcp://b.example:3333\", password = \"s3cret-fo\" }\n");
    ASSERT_TRUE(p);
    const std::string pool = testing::PrintToString(*p);
    EXPECT_EQ(pool.find("s3cret"), std::string::npos) << pool;
    EXPECT_NE(pool.find("password: \"***\""), std::string::npos) << pool;
    EXPECT_NE(pool.find("url: \"stratum+tcp://b.example:3333\""), std::string::npos) << pool;

    DonationConfig dn;
    dn.fallback_password = SecretString("s3cret-d");
    JobDeclarationConfig jd;
    jd.bitcoind_rpc_password = SecretString("s3cret-j");
    NetworkBlockConfig nb;
    nb.local_node_rpc_password = SecretString("s3cret-n");
    for (const std::string& printed :
         {testing::PrintToString(dn), testing::PrintToString(jd), testing::PrintToString(nb)}) {
        EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
        EXPECT_NE(printed.find("***"), std::string::npos) << printed;
    }
    // An unset secret shows that it is empty.
    EXPECT_NE(testing::PrintToString(NetworkBlockConfig{}).find("local_node_rpc_password: \"\""), std::string::npos);
}

}  // namespace
}  // namespace brovand::config

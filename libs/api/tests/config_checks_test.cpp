/*
 * Pins how a configuration document is judged, masked, restored and changed before it reaches disk
 * or leaves the unit. Most tests parse TOML text with doc, hand the value to one rule function and
 * compare the outcome as text: validators return an optional message where no value means the
 * document passes, while the redaction functions edit the table in place and are compared through
 * toml_of. The redaction tests follow a document out through the two masking steps and back in
 * through the restoring step, which needs the stored document to refill placeholders. The
 * calibration tests work on real files under a temporary root instead.
 */
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/notification_settings.hpp>
#include <brovand_api/config/power_calibration.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_common::sim::TempRoot;

// A parse failure marks the test as failed but carries on with an empty table. The fatal ASSERT
// macros cannot be used here, because they return without a value and this function has to return
// one.
rest::TomlValue doc(std::string_view text) {
    auto parsed = rest::parse_config_text(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(rest::toml_table());
}

// Turns a document into comparable text. The fallback equals none of the expected texts, so a
// document that cannot be written shows up as an ordinary mismatch.
std::string toml_of(const rest::TomlValue& v) { return rest::config_to_toml(v).value_or("<unwritable>"); }

// ---- validation ----------------------------------------------------------------

TEST(ApiConfigValidation, DisallowedSections) {
    // An empty document has nothing to refuse. The cases after it show that section names are
    // case-sensitive, so Pool is refused beside an accepted pool, and that the name reported is
    // not the first one written: zeta stands before alpha in the text, yet alpha is returned.
    EXPECT_EQ(rest::find_disallowed_config_section(rest::toml_table()), std::nullopt);
    EXPECT_EQ(rest::find_disallowed_config_section(doc("[general]\n[pool]\n[Pool]\n")), "Pool");
    EXPECT_EQ(rest::find_disallowed_config_section(doc("zeta = 1\nalpha = 2\n")), "alpha");
    EXPECT_EQ(rest::find_disallowed_config_section(doc("[general]\nschema_version = 1\n[bridge]\n[stratum_proxy]\n")),
              std::nullopt);
}

// Each case gives one document and the single message expected for it. Where a document breaks
// several rules the first rule in order decides, as in the last case: both the temperatures and
// http_bind are wrong, and the thermal message is the one returned.
TEST(ApiConfigValidation, RulesInOrder) {
    struct Case {
        std::string toml;
        std::string message;  // empty: passes
    };
    // Follows the offending value in the message, so the cases spell out only the number as it is
    // printed: 60.001, -0, NaN or inf.
    const std::string pid_tail =
        " must be finite and in (0, 60] s — a non-finite/<=0/too-large value panics or defeats the thermal PID loop "
        "(config validate()). Default is 5.0.";
    // Tail of a second voltage rule, applied after the plain range check. 14501 and 20000 both lie
    // within 5000-20000 mV and so pass the first rule, but exceed 14500 and get this text; 20001
    // already fails the first rule and gets the range message.
    const std::string v13 =
        " exceeds the 14500 mV am2 chip-rail ceiling. An imported config cannot safely know the target platform; the "
        "am2 beta-gate hardware refuses any chip-rail above 14500 mV (risk of dsPIC corruption / EEPROM damage — see "
        ".74 hb2 incident 2026-04-29). Reduce mining.voltage_mv to <= 14500.";
    // Begins with the closing quote of the value, so a case supplies the text up to and including
    // the value itself. An empty value therefore leaves just the opening quote before this tail.
    const std::string mode_tail =
        "') is not a known mode — expected one of home | standard | hacker (alias: mining). An unknown value is "
        "silently coerced to Standard, discarding operator intent on the field that gates the quiet/home thermal "
        "posture.";
    // Whole-number settings lose their fraction before they are compared and printed: a target of
    // 80.9 becomes 80, which is not below a hot limit of 80; 90.7 becomes 90 and passes; 59.9
    // becomes 59 and is refused; a chip count of 0.7 becomes 0. Bounds differ in whether they
    // include their end: a PID interval of 60 and a donation of 5 pass, while a PSU voltage of 5.0
    // is refused and 20.0 passes. Values of the wrong type, such as a string for thermal or a
    // number for mode.active, are passed over by these rules.
    const std::vector<Case> cases = {
        {"", ""},
        {"thermal = \"hot\"", ""},
        {"[thermal]\ntarget_temp_c = 80.9\nhot_temp_c = 80",
         "thermal.target_temp_c (80) must be less than thermal.hot_temp_c (80)"},
        {"[thermal]\nhot_temp_c = 85\ndangerous_temp_c = 85",
         "thermal.hot_temp_c (85) must be less than thermal.dangerous_temp_c (85)"},
        {"[thermal]\ndangerous_temp_c = 90.7", ""},
        {"[thermal]\ndangerous_temp_c = 91", "thermal.dangerous_temp_c (91) must be <= 90 (residential safety limit)"},
        {"[thermal]\npid_interval_s = 60", ""},
        {"[thermal]\npid_interval_s = 5", ""},
        {"[thermal]\npid_interval_s = 60.001", "thermal.pid_interval_s (60.001)" + pid_tail},
        {"[thermal]\npid_interval_s = -0.0", "thermal.pid_interval_s (-0)" + pid_tail},
        {"[thermal]\npid_interval_s = nan", "thermal.pid_interval_s (NaN)" + pid_tail},
        {"[thermal]\npid_interval_s = inf", "thermal.pid_interval_s (inf)" + pid_tail},
        {"[mode.hacker]\ndangerous_temp_override = 95",
         "mode.hacker.dangerous_temp_override (95) must be <= 90 (residential safety limit)"},
        {"[mode]\nactive = \" Mining \"", ""},
        {"[mode]\nactive = \"HOME\"", ""},
        {"[mode]\nactive = 3", ""},
        {"[mode]\nactive = \"heater\"", "mode.active ('heater" + mode_tail},
        {"[mode]\nactive = \"\"", "mode.active ('" + mode_tail},
        {"[api]\nhttp_bind = \"::1\"", ""},
        {"[api]\nhttp_bind = \"0.0.0.0\"", ""},
        {"[api]\nhttp_bind = \"0.0.0.0:8080\"",
         "api.http_bind ('0.0.0.0:8080') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"[api]\nhttp_bind = \"localhost\"",
         "api.http_bind ('localhost') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"[api]\nhttp_bind = \"[::]\"", "api.http_bind ('[::]') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"[api]\nhttp_bind = \" 0.0.0.0\"",
         "api.http_bind (' 0.0.0.0') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::"},
        {"[donation]\npercent = 2.5", ""},
        {"[donation]\npercent = 5", ""},
        {"[donation]\npercent = 5.000001", "donation.percent (5.000001) must be between 0.0 and 5.0"},
        {"[donation]\npercent = nan", "donation.percent (NaN) must be between 0.0 and 5.0"},
        {"[donation]\ncycle_duration_s = 59.9", "donation.cycle_duration_s (59) must be between 60 and 86400"},
        {"[donation]\ncycle_duration_s = 86400.9", ""},
        {"[power]\ntarget_watts = 3000\nmax_watts = 3000", ""},
        {"[power]\ntarget_watts = 3001\nmax_watts = 3000",
         "power.target_watts (3001) cannot exceed power.max_watts (3000)"},
        {"[power.psu_override]\nvoltage_v = 5.0",
         "power.psu_override.voltage_v (5.00) is outside the sane PSU rail range (5.0-20.0 V)"},
        {"[power.psu_override]\nvoltage_v = 20.0", ""},
        {"[power.psu_override]\nvoltage_v = 21",
         "power.psu_override.voltage_v (21.00) is outside the sane PSU rail range (5.0-20.0 V)"},
        {"[mining]\nvoltage_mv = -100", ""},
        {"[mining]\nvoltage_mv = 14500", ""},
        {"[mining]\nvoltage_mv = 4999", "mining.voltage_mv 4999 out of range. Valid: 5000-20000 mV."},
        {"[mining]\nvoltage_mv = 20001", "mining.voltage_mv 20001 out of range. Valid: 5000-20000 mV."},
        {"[mining]\nvoltage_mv = 14501", "mining.voltage_mv (14501)" + v13},
        {"[mining]\nvoltage_mv = 20000", "mining.voltage_mv (20000)" + v13},
        {"[mining]\nfrequency_mhz = 1201", "mining.frequency_mhz 1201 out of range. Valid: 50-1200 MHz."},
        {"[mining]\nfrequency_mhz = 0", ""},
        {"[mining]\nserial_chip_count = 0.7",
         "mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it divide-by-zero panics "
         "chain address assignment at init)"},
        {"[mining]\nserial_chip_count = \"0\"", ""},
        {"[watchdog]\nenabled = false\nkick_interval_s = 0", ""},
        {"[watchdog]\ntimeout_s = 0", ""},
        {"[watchdog]\nkick_interval_s = 5\ntimeout_s = 5",
         "watchdog.kick_interval_s (5) must be less than watchdog.timeout_s (5) — a kick interval at or above the "
         "hardware timeout means even a healthy daemon cannot kick before the watchdog fires, so the SoC reboots a "
         "working unit. Default is kick=5 / timeout=30."},
        {"[thermal]\ntarget_temp_c = 90\nhot_temp_c = 80\n[api]\nhttp_bind = \"x\"",
         "thermal.target_temp_c (90) must be less than thermal.hot_temp_c (80)"},
    };
    for (const auto& c : cases) {
        // Prints the document with a failure, since every case fails at the same source line.
        SCOPED_TRACE(c.toml);
        const auto got = rest::validate_config(doc(c.toml + "\n"));
        // No message and an empty message are folded together, which lets an empty string in the
        // table stand for a document that passes.
        EXPECT_EQ(got.value_or(""), c.message);
    }
    // A kick interval of 0 is refused unless the watchdog is switched off by a real false.
    for (const std::string enabled : {"", "enabled = \"false\"\n", "enabled = true\n"}) {
        SCOPED_TRACE(enabled);
        // The first variant leaves enabled out and the second gives it as a string. Neither
        // switches the watchdog off, so a kick interval of 0 is refused for both just as for an
        // explicit true.
        const auto got = rest::validate_config(doc("[watchdog]\n" + enabled + "kick_interval_s = 0\n"));
        ASSERT_TRUE(got);
        // The start and the end of the message are pinned, not the wording between them.
        EXPECT_TRUE(got->starts_with("watchdog.kick_interval_s (0) must be > 0 when watchdog.enabled is true")) << *got;
        EXPECT_TRUE(got->ends_with("Default is 5.")) << *got;
    }
}

// Faults a save would bring: refused when the document after the change has
// them and the file before it did not have the same one.
TEST(ApiConfigValidation, NewFaultsAreRefusedAndOnesAlreadyInTheFileAreNot) {
    struct Case {
        std::string toml;
        std::string message;  // empty: passes
    };
    // Keys left out take part with their defaults, so one setting can be enough for a clash:
    // http_port 4028 meets the default cgminer_port, an enabled gRPC port of 8080 meets the
    // default http_port, and cgminer_port 50051 meets the default gRPC port. The gRPC port counts
    // only while gRPC is enabled, which is why 8080 passes in the case without it. 1e39 is finite
    // as a double but above the largest float, about 3.4e38, and is refused like an infinity.
    const std::vector<Case> cases = {
        {"[api]\nhttp_port = 4028", "api.cgminer_port (4028) must differ from api.http_port: both servers cannot "
                                    "listen on it"},
        {"[api]\nhttp_port = 9000\ncgminer_port = 9000",
         "api.cgminer_port (9000) must differ from api.http_port: both servers cannot listen on it"},
        {"[api]\nhttp_port = 0", "api.http_port must not be 0: the HTTP API would listen on a port the kernel picks"},
        {"[api]\ncgminer_port = 0",
         "api.cgminer_port must not be 0: the cgminer API would listen on a port the kernel picks"},
        {"[api.grpc]\nport = 8080", ""},
        {"[api.grpc]\nenabled = true\nport = 8080",
         "api.grpc.port (8080) must differ from api.http_port and api.cgminer_port: two servers cannot listen on it"},
        {"[api]\ncgminer_port = 50051\n[api.grpc]\nenabled = true",
         "api.grpc.port (50051) must differ from api.http_port and api.cgminer_port: two servers cannot listen on it"},
        {"[api.grpc]\nenabled = true\nport = 0",
         "api.grpc.port must not be 0: the gRPC API would listen on a port the kernel picks"},
        {"[api]\nhttp_port = 80\ncgminer_port = 4029\n[api.grpc]\nenabled = true\nport = 50052", ""},
        {"[thermal]\nhysteresis_c = 10", ""},
        {"[thermal]\nhysteresis_c = 11",
         "thermal.hysteresis_c (11) must be at most 10: a throttled unit speeds up again only below hot_temp_c minus "
         "it, and restarts after an emergency stop only below dangerous_temp_c minus it"},
        {"thermal = [1, 2]",
         "thermal must be a table of settings (an object in JSON): the array form is read by position, past every "
         "range check"},
        {"[mqtt]\ntopic_prefix = \"farm/rack-2\"", ""},
        {"[mqtt]\ntopic_prefix = \"farm/+\"", "mqtt.topic_prefix must not contain the wildcards '+' or '#'"},
        {"[mqtt]\ntopic_prefix = \"a\\u0000b\"", "mqtt.topic_prefix must not contain a NUL character"},
        // Every range check is false for NaN: a NaN panic limit never acts.
        {"[thermal.supervisor]\nboard_panic_c = nan", "thermal.supervisor.board_panic_c must be a finite number"},
        {"[autotuner]\nsafety_margin_pct = -inf", "autotuner.safety_margin_pct must be a finite number"},
        {"[[pools]]\nurl = \"stratum+tcp://p:3333\"\nweight = inf", "pools[0].weight must be a finite number"},
        {"[thermal.supervisor]\nboard_hot_c = 1e39", "thermal.supervisor.board_hot_c must be a finite number"},
        {"[thermal.supervisor]\nboard_panic_c = 70.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // The first argument is the document before the change, the second the one after it. With
        // an empty one before, whatever fault the case holds counts as new.
        EXPECT_EQ(rest::new_fault_refusal(doc(""), doc(c.toml + "\n")).value_or(""), c.message);
        // The same fault already in the file does not block the save.
        EXPECT_EQ(rest::new_fault_refusal(doc(c.toml + "\n"), doc(c.toml + "\n")), std::nullopt);
    }
    // A stored fault does not hide a new one of another rule, nor a new
    // fault of the same rule.
    const std::string stored = "[api]\nhttp_port = 0\n";
    // Both documents hold the http_port fault, so it is passed over and the hysteresis fault
    // behind it is the one reported.
    EXPECT_EQ(rest::new_fault_refusal(doc(stored), doc(stored + "[thermal]\nhysteresis_c = 40\n")).value_or(""),
              "thermal.hysteresis_c (40) must be at most 10: a throttled unit speeds up again only below hot_temp_c "
              "minus it, and restarts after an emergency stop only below dangerous_temp_c minus it");
    // Here the stored fault is repaired and another takes its place: http_port goes from 0 to
    // 4028, which is the default cgminer_port.
    EXPECT_EQ(rest::new_fault_refusal(doc(stored), doc("[api]\nhttp_port = 4028\n")).value_or(""),
              "api.cgminer_port (4028) must differ from api.http_port: both servers cannot listen on it");
    // The stored text ends inside the [api] table, so the appended line becomes api.cgminer_port.
    // It breaks the same kind of rule as the stored fault, a port of 0, but for another key, and
    // is therefore new.
    EXPECT_EQ(rest::new_fault_refusal(doc(stored), doc(stored + "cgminer_port = 0\n")).value_or(""),
              "api.cgminer_port must not be 0: the cgminer API would listen on a port the kernel picks");
    // The stored http_port of 0 remains in both documents; the new clash is between the gRPC port
    // and the default cgminer_port 4028.
    EXPECT_EQ(rest::new_fault_refusal(doc(stored), doc(stored + "[api.grpc]\nenabled = true\nport = 4028\n"))
                  .value_or(""),
              "api.grpc.port (4028) must differ from api.http_port and api.cgminer_port: two servers cannot listen on "
              "it");
    // general is an array in both documents and does not block the save. mode becomes an array
    // only in the second one, so the same rule still refuses it under the other table's name.
    EXPECT_EQ(rest::new_fault_refusal(doc("general = [\"rig\"]\n"), doc("general = [\"rig\"]\nmode = []\n"))
                  .value_or(""),
              "mode must be a table of settings (an object in JSON): the array form is read by position, past every "
              "range check");
}

// ---- redaction -------------------------------------------------------------------

TEST(ApiRedaction, SecretKeyTest) {
    // The match ignores case and finds a telling word inside a longer name, as in
    // auth_token_ttl_s. It also looks at the dotted path: webhook.url is secret as a whole.
    for (const std::string key : {"telegram_bot_token", "wifi_password", "mqtt.password", "API_KEY", "auth_token_ttl_s",
                                  "webhook.url", "a.b.Secret_Store"}) {
        EXPECT_TRUE(rest::is_secret_config_key(key)) << key;
    }
    // The path has to match exactly for a URL: neither a bare url nor webhooks.url counts.
    // pool.url is not secret as a whole either; the export masks just the credentials within it.
    for (const std::string key : {"url", "pool.url", "username", "webhooks.url", "user"}) {
        EXPECT_FALSE(rest::is_secret_config_key(key)) << key;
    }
}

// Covers values of different shapes in one document. A number such as api_key = 5 becomes the
// placeholder string, and the whole secret_store table collapses into one, which is why it is
// written as a plain key ahead of the tables. Empty strings stay empty, so an export still shows
// that nothing was set. The webhook entries are matched although they sit in an array of tables,
// and a placeholder already present in mining.list is left as it is.
TEST(ApiRedaction, ExportMasksSecretsAndPayoutIdentities) {
    auto table = doc(R"(
[mqtt]
password = "pw"
broker = "mqtt://u:p@host:1883/x"
[mqtt.tls]
passphrase = ""
[pool]
url = " stratum+tcp://wallet.worker:x@pool.example:3333/path?q=1 "
worker = "bc1qxyz.rig1"
fallback_worker = ""
sv2_url = "plain-text-url "
[power]
api_key = 5
[secret_store]
k = "v"
[[webhook]]
url = "https://hooks.example/abc"
name = "n"
[[webhook]]
url = ""
[mining]
list = ["<redacted>", "a"]
)");
    // Both steps are needed for a full export and both edit the table in place. The empty path
    // marks the root, from which the dotted key names are built.
    rest::redact_config_table(table, "");
    rest::redact_connection_secrets(table);
    // Secrets of every kind stand behind the placeholder; a URL keeps all
    // but its credentials, blanks included, so an import can match it.
    EXPECT_EQ(toml_of(table),
              "secret_store = \"<redacted>\"\n\n"
              "[mining]\nlist = [\"<redacted>\", \"a\"]\n\n"
              "[mqtt]\nbroker = \"mqtt://<redacted>@host:1883/x\"\npassword = \"<redacted>\"\n\n"
              "[mqtt.tls]\npassphrase = \"\"\n\n"
              "[pool]\nfallback_worker = \"\"\nsv2_url = \"plain-text-url \"\n"
              "url = \" stratum+tcp://<redacted>@pool.example:3333/path?q=1 \"\nworker = \"<redacted>\"\n\n"
              "[power]\napi_key = \"<redacted>\"\n\n"
              "[[webhook]]\nname = \"n\"\nurl = \"<redacted>\"\n\n[[webhook]]\nurl = \"\"\n");
}

// Follows each placeholder of an upload to one of two ends: replaced by the stored value, or
// removed, so that the placeholder text is not saved as if it were a password.
TEST(ApiRedaction, ImportRestoresOrDropsPlaceholders) {
    const auto current = doc(R"(
[mqtt]
password = "stored"
broker = "mqtt://u:p@host:1883"
backup_url = "mqtt://u:p@host:1883"
[pool]
password = 7
[[webhook]]
url = "https://kept"
)");
    // Every entry has its own outcome. The broker names the stored host and gets u:p back;
    // backup_url names another host and loses its credentials part. The pool password returns as
    // the number 7, with its type kept. extra.token has no stored value and is dropped, leaving an
    // empty table. Webhooks are paired by position, so the first gets its URL and the second,
    // without a counterpart, loses the key but stays as an entry. The list item is not a secret
    // setting and is untouched.
    const std::string upload = R"(
[mqtt]
password = "<redacted>"
broker = "mqtt://<redacted>@host:1883"
backup_url = "mqtt://<redacted>@elsewhere:1883"
[pool]
password = "<redacted>"
[extra]
token = "<redacted>"
[[webhook]]
url = "<redacted>"
[[webhook]]
url = "<redacted>"
[mining]
list = ["<redacted>"]
)";
    auto restored = doc(upload);
    rest::restore_redacted_secrets(restored, &current);
    // The stored MQTT password is not kept: the table now also names a
    // destination (backup_url) it was not saved for.
    EXPECT_EQ(toml_of(restored),
              "[extra]\n\n[mining]\nlist = [\"<redacted>\"]\n\n"
              "[mqtt]\nbackup_url = \"mqtt://elsewhere:1883\"\nbroker = \"mqtt://u:p@host:1883\"\n\n"
              "[pool]\npassword = 7\n\n"
              "[[webhook]]\nurl = \"https://kept\"\n\n[[webhook]]\n");

    auto without_current = doc(upload);
    // Without a stored document there is nothing to restore from, so every secret placeholder is
    // removed. The broker URL itself stays and loses only its credentials part, and the tables
    // remain even when they end up empty.
    rest::restore_redacted_secrets(without_current, nullptr);
    EXPECT_EQ(toml_of(without_current),
              "[extra]\n\n[mining]\nlist = [\"<redacted>\"]\n\n"
              "[mqtt]\nbackup_url = \"mqtt://elsewhere:1883\"\nbroker = \"mqtt://host:1883\"\n\n"
              "[pool]\n\n[[webhook]]\n\n[[webhook]]\n");
}

// A stored secret is sent only where it was saved for: an import that points
// its table elsewhere (another broker, pool or endpoint, or one where none
// was stored) drops it, while a payout identity follows the table.
TEST(ApiRedaction, ImportKeepsASecretOnlyForTheDestinationItWasSavedFor) {
    // The three tables name their destination under different keys: broker, url and apiEndpoint.
    // The solar keys are in camel case, so this also pins that apiKey is recognised as a secret
    // and apiEndpoint as a destination.
    const auto current = doc(R"(
[mqtt]
broker = "mqtt://Host:1883"
password = "mq"
[pool]
url = "stratum+tcp://pool.example:3333"
password = "pp"
worker = "bc1q.rig"
[solar]
apiEndpoint = "http://inverter/api"
apiKey = "sk"
)");
    struct Case {
        const char* name;
        const char* upload;
        const char* restored;
    };
    // Both uploads carry the same placeholders and differ only in their destinations, so a
    // difference in the results comes from the destination alone. In the second, each password or
    // key disappears while the worker is still filled in from the stored document.
    const Case cases[] = {
        {"the same destinations", R"(
[mqtt]
broker = "mqtt://Host:1883"
password = "<redacted>"
[pool]
url = "stratum+tcp://pool.example:3333"
password = "<redacted>"
worker = "<redacted>"
[solar]
apiEndpoint = "http://inverter/api"
apiKey = "<redacted>"
)",
         "[mqtt]\nbroker = \"mqtt://Host:1883\"\npassword = \"mq\"\n\n"
         "[pool]\npassword = \"pp\"\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"bc1q.rig\"\n\n"
         "[solar]\napiEndpoint = \"http://inverter/api\"\napiKey = \"sk\"\n"},
        {"other destinations", R"(
[mqtt]
broker = "mqtt://attacker:1883"
password = "<redacted>"
[pool]
url = "stratum+tcp://other.example:3333"
password = "<redacted>"
worker = "<redacted>"
[solar]
apiEndpoint = "http://attacker/api"
apiKey = "<redacted>"
)",
         "[mqtt]\nbroker = \"mqtt://attacker:1883\"\n\n"
         "[pool]\nurl = \"stratum+tcp://other.example:3333\"\nworker = \"bc1q.rig\"\n\n"
         "[solar]\napiEndpoint = \"http://attacker/api\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto restored = doc(c.upload);
        rest::restore_redacted_secrets(restored, &current);
        EXPECT_EQ(toml_of(restored), c.restored);
    }
}

// A round trip: mask a copy with both export steps, restore it against the original and expect the
// same text. The webhook table is the delicate one, as its URL is masked too: the bot token has to
// come back although the upload shows a placeholder in place of the destination.
TEST(ApiRedaction, ExportThenImportOntoTheSameUnitKeepsEverySecret) {
    const auto current = doc(R"(
[mqtt]
password = "pw"
[pool]
url = "stratum+tcp://pool.example:3333"
password = "x"
worker = "bc1q.rig"
[webhook]
url = "https://hooks.example/abc"
telegram_bot_token = "123:abc"
)");
    auto exported = current;
    rest::redact_config_table(exported, "");
    rest::redact_connection_secrets(exported);
    // Guards the comparison below, which would also succeed if the masking had done nothing.
    EXPECT_EQ(toml_of(exported).find("bc1q"), std::string::npos);
    rest::restore_redacted_secrets(exported, &current);
    EXPECT_EQ(toml_of(exported), toml_of(current));
}

// ---- notification settings ----------------------------------------------------------

TEST(ApiNotificationSettings, ReadingFillsEveryGap) {
    // The full list of supported events is what a reader gets when the document names no usable
    // event.
    const std::vector<std::string> all(rest::SUPPORTED_WEBHOOK_EVENTS.begin(), rest::SUPPORTED_WEBHOOK_EVENTS.end());
    struct Case {
        std::string toml;
        brovand_api::webhook::WebhookFormat format;
        std::vector<std::string> events;
    };
    using F = brovand_api::webhook::WebhookFormat;
    // Reading does not fail: a value of the wrong type or an unknown format falls back to the
    // default. The format is trimmed and compared without regard to case, so " Telegram " is
    // accepted. An events list that is empty or holds no strings counts as missing and yields
    // every event. In [1, "ota", "foo"] the number is dropped but foo is kept, because unknown
    // names are left for validation to refuse.
    const std::vector<Case> cases = {
        {"", F::Generic, all},
        {"webhook = 3", F::Generic, all},
        {"[webhook]\nformat = \" Telegram \"", F::Telegram, all},
        {"[webhook]\nformat = \"teams\"", F::Generic, all},
        {"[webhook]\nevents = []", F::Generic, all},
        {"[webhook]\nevents = [1, true]", F::Generic, all},
        {"[webhook]\nevents = [1, \"ota\", \"foo\"]\nformat = \"SLACK\"", F::Slack, {"ota", "foo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        const auto got = rest::read_webhook_settings(doc(c.toml + "\n"));
        EXPECT_EQ(got.format, c.format);
        EXPECT_EQ(got.events, c.events);
    }
}

TEST(ApiNotificationSettings, ValidationOrder) {
    using F = brovand_api::webhook::WebhookFormat;
    const std::string tg = "Telegram bot token and chat id are required when the Telegram webhook format is enabled";
    const std::string url = "Webhook URL is required when webhook notifications are enabled";
    struct Case {
        std::string name;
        rest::WebhookSettings settings;
        std::string message;
    };
    // The settings are filled by position: URL, events, bot token, chat id, enabled, format.
    // Several neighbours are strings, so swapping two of those fields in the struct would still
    // compile and change what the cases mean. Blank text counts as missing, and Telegram needs no
    // URL. Events are checked even when notifications are disabled, with case mattering:
    // fan_failure passes while Fan_Failure is listed as unsupported. When both the URL and an
    // event are wrong, the URL is reported.
    const std::vector<Case> cases = {
        {"telegram chat id blank", {"https://x", {"ota"}, "tok", "  ", true, F::Telegram}, tg},
        {"telegram complete, no url", {"", {"ota"}, "tok", "42", true, F::Telegram}, ""},
        {"generic blank url", {"  ", {"ota"}, "", "", true, F::Generic}, url},
        {"disabled, bad events",
         {"", {"Fan_Failure", "fan_failure", "foo"}, "", "", false, F::Generic},
         "Unsupported webhook events: Fan_Failure, foo"},
        {"url first", {"", {"foo"}, "", "", true, F::Discord}, url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest::validate_webhook_settings(c.settings).value_or(""), c.message);
    }
}

TEST(ApiNotificationSettings, ViewMasksUrlAndToken) {
    // No bot token is given, so the view can show that an unset secret stays an empty string and
    // is not masked. The chat id is not treated as a secret and appears as stored.
    auto settings = rest::read_webhook_settings(
        doc("[webhook]\nurl = \"https://h/x\"\ntelegram_chat_id = \"42\"\nenabled = true\nevents = [\"ota\"]\n"));
    // Comparing the whole text pins the order of the keys and of the supported events as well as
    // the values, so adding an event means changing this expectation too.
    EXPECT_EQ(rest::webhook_settings_view(settings).to_json(),
              "{\"enabled\":true,\"url\":\"<redacted>\",\"events\":[\"ota\"],\"supported_events\":[\"emergency_shutdown\","
              "\"fan_failure\",\"pool_disconnected\",\"mining_stopped\",\"hashboard_offline\",\"thermal_restart\","
              "\"hashrate_degraded\",\"hashrate_recovery_exhausted\",\"mining_started\",\"pool_failover\","
              "\"thermal_safety\",\"share_milestone\",\"lucky_share\",\"ota\"],\"restart_required\":false,"
              "\"format\":\"generic\",\"telegram_bot_token\":\"\",\"telegram_chat_id\":\"42\"}");
}

// ---- power calibration ---------------------------------------------------------------

TEST(ApiPowerCalibration, StoreReplaceAndClear) {
    // operator_confirmed is not set here, so the false in the expected text comes from the type's
    // default.
    brovand_autotuner::power_budget::PowerCalibration cal;
    cal.enabled = true;
    cal.multiplier = 1.05;
    cal.estimated_wall_watts = 3000.0;
    cal.updated_at_ms = 1700000000000ULL;

    struct Case {
        std::string name;
        std::optional<std::string> before;
        bool clear;
        std::string after;
    };
    const std::string stored =
        "[power.calibration]\nenabled = true\nestimated_wall_watts = 3000.0\nmultiplier = 1.05\n"
        "operator_confirmed = false\nupdated_at_ms = 1700000000000\n";
    // Storing replaces the calibration table as a whole: the hand-added key and the old multiplier
    // of 2.0 are gone, while max_watts beside it survives. Every successful save also writes
    // general.schema_version, and clearing leaves a [power] table even when the document had none.
    const std::vector<Case> cases = {
        {"no power table", std::nullopt, false, "[general]\nschema_version = 1\n\n[power]\n\n" + stored},
        {"replaces hand-added keys",
         "[power]\nmax_watts = 3500\n[power.calibration]\nhand = 1\nmultiplier = 2.0\n", false,
         "[general]\nschema_version = 1\n\n[power]\nmax_watts = 3500\n\n" + stored},
        {"clear without a stored one", std::nullopt, true, "[general]\nschema_version = 1\n\n[power]\n"},
        {"clear keeps power", "[power]\nmax_watts = 1\n[power.calibration]\nenabled = true\n", true,
         "[general]\nschema_version = 1\n\n[power]\nmax_watts = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        // The starting document goes to /etc but the result is read from /data. With nothing under
        // /data in a fresh root, the change has to start from the /etc file and be saved in the
        // other place.
        if (c.before) tmp.write("/etc/brovand.toml", *c.before);
        auto applied = rest::apply_power_calibration(tmp.root(), c.clear ? std::nullopt : std::optional(cal));
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(tmp.read("/data/brovand.toml"), c.after);
    }
}

// Both refusals are followed by a byte comparison of the stored file. In the second, a completed
// save would have added general.schema_version, so an unchanged "[power]" shows that nothing was
// written.
TEST(ApiPowerCalibration, RefusalsWriteNothing) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "power = \"x\"\n");
    brovand_autotuner::power_budget::PowerCalibration cal;
    EXPECT_EQ(rest::apply_power_calibration(tmp.root(), cal).error(), "[power] is not a TOML table");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "power = \"x\"\n");

    tmp.write("/data/brovand.toml", "[power]\n");
    // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer, which is the
    // widest range TOML integers are sure to have. It fits the unsigned field but cannot be
    // written out.
    cal.updated_at_ms = 1ULL << 63;
    EXPECT_EQ(rest::apply_power_calibration(tmp.root(), cal).error(),
              "Failed to serialize calibration: u64 value was too large");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "[power]\n");
}

}  // namespace

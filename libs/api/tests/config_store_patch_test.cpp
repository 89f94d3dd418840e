/*
 * Checks how a JSON patch or imported TOML text is merged into the stored configuration, by
 * calling the library functions directly rather than through routes. The tests that save follow
 * one path: put a starting file into a fresh temporary root, apply the patch, then look at both
 * the returned value and what is left on disk. A refusal has to carry the exact message, and a
 * success has to leave a file that parses back to the expected members. The range check and the
 * secret masking work on documents in memory and need no file. Each table row that writes gets its
 * own root, so the order of rows does not matter.
 */
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/routes/config/io.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "config_store_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api::test::FailingSync;
using brovand_api::test::ScopedUmask;
namespace rest = brovand_api::rest;
using brovand_common::sim::TempRoot;

// Compared verbatim as the tail of the refusal for unknown sections, so a section added to or
// moved in that message has to change here too. mqtt is not listed, which is why the stored [mqtt]
// table below survives a save but cannot be patched.
constexpr std::string_view ALLOWED =
    "Allowed: general, pool, mining, power, thermal, donation, mode, led, autotuner, api, webhook";

// A failed read gives the text "<missing>", so a comparison with the expected content fails with a
// readable value and nothing dereferences an empty result.
std::string read_text(const TempRoot& tmp, std::string_view logical) {
    auto text = brovand_common::fs::read_to_string(tmp.root(), logical);
    return text ? *text : std::string("<missing>");
}

// The saved file as JSON, for comparing whole documents.
nlohmann::json saved_document(const TempRoot& tmp) {
    // The path is fixed to the primary file, so a test that starts from the /etc file still
    // inspects what was written under /data.
    auto parsed = rest::parse_config_text(read_text(tmp, "/data/brovand.toml"));
    // EXPECT is needed here because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns JSON. A parse failure is recorded and the caller goes on
    // with null.
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? rest::toml_to_json_value(*parsed) : nlohmann::json();
}

std::uint32_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type and the set-id and sticky bits, leaving a number that compares
    // directly with 0600.
    return st.st_mode & 0777U;
}

// Holds one of each thing the merge has to treat differently: a comment that a rewrite drops, a
// list, a nested table, and a section that patches may not touch. The text starts right after the
// opening parenthesis, so the file has no leading blank line.
constexpr std::string_view STORED = R"(# operator notes
[general]
schema_version = 1
hostname = "rig-7"

[pool]
url = "stratum+tcp://pool.example:3333"
worker = "w1"
password = "x"
extra = [1, 2, 3]

[pool.failover1]
url = "stratum+tcp://backup.example:3333"
worker = "w-backup"

[mqtt]
enabled = false
)";

TEST(ConfigPatch, MergesAllowedSectionsAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::string patch;
        // The refusal's message; none when the patch is saved.
        std::optional<std::string> refused;
        // Members of the saved document (JSON pointer, value) when saved.
        std::vector<std::pair<std::string, nlohmann::json>> expect{};
    };
    constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
    // Takes the dotted path of the offending table, so a nested case expects "pool.failover1" and
    // not just the section's name.
    const auto not_a_table = [](std::string_view path) {
        return std::string(path) +
               " must be a table of settings (an object in JSON): the array form is read by position, past every "
               "range check";
    };
    // Several rows hold two faults to fix the order of checks: the null row also names mqtt, and
    // the null message has to win. In the integer row 18446744073709551615 is 2^64-1, too big for
    // a signed 64-bit integer, and is saved as a float, while 9223372036854775807 just fits and
    // stays an integer. The braces in {9} make a JSON array with one element, not the number 9. An
    // array is refused where a table belongs, but a plain string such as "off" may replace a
    // sub-table.
    const std::vector<Case> cases = {
        {"empty patch rewrites the file", "{}", std::nullopt,
         {{"/general/hostname", "rig-7"}, {"/pool/worker", "w1"}, {"/mqtt/enabled", false}}},
        {"foreign sections in byte order", R"({"mqtt":{"enabled":true},"logging":{"level":"debug"}})",
         "Disallowed config keys: logging, mqtt. " + std::string(ALLOWED)},
        {"section names are case-sensitive", R"({"Pool":{"worker":"w9"}})",
         "Disallowed config keys: Pool. " + std::string(ALLOWED)},
        {"null is refused before the section check", R"({"mqtt":{"host":[1,{"a":null}]}})",
         "null values are not supported in config updates"},
        {"array body", R"([{"pool":{}}])", "Config update body must be a JSON object"},
        {"string body", R"("pool")", "Config update body must be a JSON object"},
        {"number body", "5", "Config update body must be a JSON object"},
        {"nested tables merge key by key", R"({"pool":{"failover1":{"worker":"w2"}}})", std::nullopt,
         {{"/pool/failover1/worker", "w2"},
          {"/pool/failover1/url", "stratum+tcp://backup.example:3333"},
          {"/pool/url", "stratum+tcp://pool.example:3333"},
          {"/pool/password", "x"}}},
        {"lists are replaced whole", R"({"pool":{"extra":[9]}})", std::nullopt, {{"/pool/extra", {9}}}},
        {"an empty list empties it", R"({"pool":{"extra":[]}})", std::nullopt,
         {{"/pool/extra", nlohmann::json::array()}}},
        {"an array in place of a new section", R"({"thermal":[1,2]})", not_a_table("thermal")},
        {"an array over a stored section", R"({"pool":[1]})", not_a_table("pool")},
        {"an array over a stored sub-table", R"({"pool":{"failover1":["stratum+tcp://x.example:1"]}})",
         not_a_table("pool.failover1")},
        {"a value replaces a table", R"({"pool":{"failover1":"off"}})", std::nullopt,
         {{"/pool/failover1", "off"}}},
        {"a table replaces a value", R"({"general":{"hostname":{"short":"r7"}}})", std::nullopt,
         {{"/general/hostname/short", "r7"}}},
        {"integers beyond i64 become floats", R"({"power":{"big":18446744073709551615,"max":9223372036854775807}})",
         std::nullopt, {{"/power/big", 18446744073709551615.0}, {"/power/max", I64_MAX}}},
        {"mining range check", R"({"mining":{"voltage_mv":25000}})",
         "mining.voltage_mv 25000 out of range. Valid: 5000-20000 mV."},
        {"whole-document validation", R"({"donation":{"percent":7.5}})",
         "donation.percent (7.5) must be between 0.0 and 5.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        tmp.write("/data/brovand.toml", STORED);
        const auto merged = rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH, nlohmann::json::parse(c.patch));
        if (c.refused) {
            ASSERT_FALSE(merged);
            // The whole error is compared, so a storage error with the same text would not pass
            // for a bad request.
            EXPECT_EQ(merged.error(), (rest::RestError{rest::RestError::BadRequest{*c.refused}}));
            EXPECT_EQ(read_text(tmp, "/data/brovand.toml"), STORED) << "a refused patch leaves the file alone";
            continue;
        }
        // The streamed part runs only when the assertion fails, which is the only time there is an
        // error to read from the result.
        ASSERT_TRUE(merged) << nlohmann::json(std::get<rest::RestError::BadRequest>(merged.error().value).message);
        const nlohmann::json saved = saved_document(tmp);
        EXPECT_EQ(*merged, saved) << "the answer is the document as written";
        // The file is written out anew from the merged tables, so the operator's comment is gone
        // even after the empty patch. Finding it would mean that the old text was still in place.
        EXPECT_EQ(read_text(tmp, "/data/brovand.toml").find("# operator notes"), std::string::npos);
        for (const auto& [pointer, value] : c.expect) {
            // A missing member comes back as null, so the row fails with its pointer named and no
            // exception ends the test.
            EXPECT_EQ(saved.value(nlohmann::json::json_pointer(pointer), nlohmann::json()), value) << pointer;
        }
    }
    // An import is held to the same shape.
    TempRoot tmp;
    tmp.write("/data/brovand.toml", STORED);
    // The line is valid TOML, so it gets past the parser and the refusal has to come from the
    // check on the table's shape.
    const auto imported = rest::import_config_text(tmp.root(), "thermal = [50, 60]\n");
    ASSERT_FALSE(imported);
    EXPECT_EQ(std::get<rest::RestError::BadRequest>(imported.error().value).message, not_a_table("thermal"));
    EXPECT_EQ(read_text(tmp, "/data/brovand.toml"), STORED);
}

// The views show a payout address as the worker shortened; that form sent
// back keeps the stored worker, anything else replaces it.
TEST(ConfigPatch, AWorkerSentBackShortenedKeepsTheStoredOne) {
    // The shortened form in the first row keeps the first six characters, "bc1qop", and the last
    // four, "rig1", around a single ellipsis character, not three dots.
    constexpr std::string_view WALLET = "bc1qoperatorwallet.rig1";
    struct Case {
        const char* patch;
        const char* worker;
        const char* failover_worker;
    };
    // The comparison is made for each place on its own. The first row sends both workers back
    // shortened and both stay as stored. The last row sends the failover's short form as the main
    // pool's worker; it does not match what is stored there, so it is saved literally, ellipsis
    // included.
    const Case cases[] = {
        {R"({"pool":{"worker":"bc1qop…rig1","failover1":{"worker":"bc1qba…rig2"}}})", "bc1qoperatorwallet.rig1",
         "bc1qbackupwallet.rig2"},
        {R"({"pool":{"worker":"bc1qnewwallet.rig9"}})", "bc1qnewwallet.rig9", "bc1qbackupwallet.rig2"},
        {R"({"pool":{"worker":"bc1qba…rig2"}})", "bc1qba…rig2", "bc1qbackupwallet.rig2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        TempRoot tmp;
        tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"" +
                                            std::string(WALLET) +
                                            "\"\n\n[pool.failover1]\nurl = \"stratum+tcp://b.example:3333\"\n"
                                            "worker = \"bc1qbackupwallet.rig2\"\n");
        ASSERT_TRUE(rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH, nlohmann::json::parse(c.patch)));
        const nlohmann::json saved = saved_document(tmp);
        EXPECT_EQ(saved.at("pool").at("worker"), c.worker);
        // Checked in the rows that do not mention the failover as well, where it shows that
        // changing the main worker leaves the nested table alone.
        EXPECT_EQ(saved.at("pool").at("failover1").at("worker"), c.failover_worker);
    }
}

// With no file under /data the load takes the one in /etc. Its hostname has to turn up in the new
// primary file beside the patched frequency, while the /etc file stays byte for byte as it was.
TEST(ConfigPatch, FallbackFileIsReadButOnlyThePrimaryIsWritten) {
    TempRoot tmp;
    tmp.write("/etc/brovand.toml", "[general]\nhostname = \"from-etc\"\n");
    const auto merged = rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH,
                                                 nlohmann::json::parse(R"({"mining":{"frequency_mhz":650}})"));
    ASSERT_TRUE(merged);
    const nlohmann::json saved = saved_document(tmp);
    EXPECT_EQ(saved.at("general").at("hostname"), "from-etc");
    EXPECT_EQ(saved.at("general").at("schema_version"), 1) << "the load stamps the schema version";
    EXPECT_EQ(saved.at("mining").at("frequency_mhz"), 650);
    EXPECT_EQ(read_text(tmp, "/etc/brovand.toml"), "[general]\nhostname = \"from-etc\"\n");
}

TEST(ConfigPatch, UnparsableFileRefusesWithTheLoadersMessage) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "[pool\n");
    // The patch is an empty object and has nothing to refuse, so the error can come only from
    // loading the broken file.
    const auto merged = rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH, nlohmann::json::object());
    ASSERT_FALSE(merged);
    const auto* bad = std::get_if<rest::RestError::BadRequest>(&merged.error().value);
    // Stops the test on another kind of error before the message is read through the pointer.
    ASSERT_NE(bad, nullptr);
    // Only the beginning is compared, because the rest of the message is the parser's own detail.
    EXPECT_TRUE(bad->message.starts_with("Failed to parse config: TOML parse error at line 1")) << bad->message;
    EXPECT_EQ(read_text(tmp, "/data/brovand.toml"), "[pool\n");
}

// The patch itself is valid and the failure is injected while saving. A read-only or full file
// system keeps its own error kind and answers 503, whereas EIO has no kind of its own here and
// comes back as a bad request with 400.
TEST(ConfigPatch, StorageFailuresAreClassifiedAndKeepTheOldFile) {
    struct Case {
        int errnum;
        rest::RestError error;
        std::uint16_t status;
        std::string code;
    };
    // The expected texts contain the system's wording and error numbers, 30, 28 and 5, as Linux
    // defines them.
    const std::vector<Case> cases = {
        {EROFS,
         {rest::RestError::Storage{"Failed to write config: Read-only file system (os error 30)",
                                   rest::StorageErrorKind::ReadOnly}},
         503, "storage_read_only"},
        {ENOSPC,
         {rest::RestError::Storage{"Failed to write config: No space left on device (os error 28)",
                                   rest::StorageErrorKind::StorageFull}},
         503, "storage_full"},
        {EIO, {rest::RestError::BadRequest{"Failed to write config: Input/output error (os error 5)"}}, 400,
         "config_validation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TempRoot tmp;
        tmp.write("/data/brovand.toml", STORED);
        // The hooks go only into the root handed to the patch. The checks below read through
        // tmp.root(), so the injected error does not disturb them.
        const auto root = tmp.root().with_hooks(std::make_shared<FailingSync>(c.errnum));
        const auto merged = rest::apply_config_patch(root, rest::PRIMARY_CONFIG_PATH,
                                                     nlohmann::json::parse(R"({"pool":{"worker":"new"}})"));
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), c.error);
        // The error is also turned into its HTTP answer, which ties the status and the code that
        // clients see to the error's kind.
        const auto answer = rest::config_save_error_response(merged.error());
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(nlohmann::json::parse(answer.body).at("code"), c.code);
        EXPECT_EQ(read_text(tmp, "/data/brovand.toml"), STORED);
        // Counts whatever is in the directory, under any name. One entry is the old configuration
        // file; a leftover temporary would make it two.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path("/data"))) ++entries;
        EXPECT_EQ(entries, 1U) << "no temporary is left behind";
    }
}

TEST(ConfigPatch, SavedFileIsOwnerOnlyUnderAPermissiveUmask) {
    // Under 022 a file created with mode 0666 ends up as 0644, so the 0600 expected below has to
    // come from the save and cannot be an effect of the umask.
    const ScopedUmask mask(022);
    TempRoot tmp;
    // An old file readable by everyone does not lend its mode to the new one.
    tmp.write("/data/brovand.toml", STORED);
    // Sets the mode outright, so the starting point does not depend on how the fixture creates
    // files.
    std::filesystem::permissions(tmp.path("/data/brovand.toml"), std::filesystem::perms(0644));
    ASSERT_TRUE(rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH,
                                         nlohmann::json::parse(R"({"pool":{"password":"s3cret"}})")));
    EXPECT_EQ(mode_of(tmp.path("/data/brovand.toml")), 0600U);

    // A root without any file covers the first save, where there is no earlier file to replace.
    TempRoot fresh;
    ASSERT_TRUE(rest::save_config_checked(fresh.root(), rest::toml_table()));
    EXPECT_EQ(mode_of(fresh.path("/data/brovand.toml")), 0600U);
}

TEST(ConfigPatch, MiningValueRanges) {
    // The lambda is called at once with 15000 and yields a string. The number is printed as an
    // integer, so the row with 15000.9 expects the same text: the fraction is cut off before the
    // message is built.
    const std::string am2 = [](int mv) {
        return "mining.voltage_mv (" + std::to_string(mv) +
               ") exceeds the 14500 mV am2 chip-rail ceiling. An imported config cannot safely know the target "
               "platform; the am2 beta-gate hardware refuses any chip-rail above 14500 mV (risk of dsPIC corruption "
               "/ EEPROM damage - see .74 hb2 incident 2026-04-29). Reduce mining.voltage_mv to <= 14500.";
    }(15000);
    const std::string chips =
        "mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it divide-by-zero panics "
        "chain address assignment at init)";
    struct Case {
        std::string toml;
        std::optional<std::string> message;
    };
    // Values are cut to integers first: 49.9 becomes 49 and fails the minimum of 50, 0.7 chips
    // becomes 0, and 1e300 is held at the largest 64-bit integer. Zero, negative, NaN and text
    // voltages pass this check, whereas a chip count of exactly 0 is refused. 15000 lies inside
    // 5000-20000 and so reaches the lower ceiling of 14500, while 20001 is already reported by the
    // range rule.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"mining = 5", std::nullopt},
        {"[mining]\nvoltage_mv = 15000", am2},
        {"[mining]\nvoltage_mv = 15000.9", am2},
        {"[mining]\nvoltage_mv = 14500", std::nullopt},
        {"[mining]\nvoltage_mv = 4000", "mining.voltage_mv 4000 out of range. Valid: 5000-20000 mV."},
        {"[mining]\nvoltage_mv = 20001", "mining.voltage_mv 20001 out of range. Valid: 5000-20000 mV."},
        {"[mining]\nvoltage_mv = 0", std::nullopt},
        {"[mining]\nvoltage_mv = -5", std::nullopt},
        {"[mining]\nvoltage_mv = nan", std::nullopt},
        {"[mining]\nvoltage_mv = \"15000\"", std::nullopt},
        {"[mining]\nvoltage_mv = 1e300", "mining.voltage_mv 9223372036854775807 out of range. Valid: 5000-20000 mV."},
        {"[mining]\nfrequency_mhz = 1201", "mining.frequency_mhz 1201 out of range. Valid: 50-1200 MHz."},
        {"[mining]\nfrequency_mhz = 49.9", "mining.frequency_mhz 49 out of range. Valid: 50-1200 MHz."},
        {"[mining]\nfrequency_mhz = 0", std::nullopt},
        {"[mining]\nfrequency_mhz = 1200", std::nullopt},
        {"[mining]\nserial_chip_count = 0", chips},
        {"[mining]\nserial_chip_count = 0.7", chips},
        {"[mining]\nserial_chip_count = -1", std::nullopt},
        // The first failing rule is reported.
        {"[mining]\nserial_chip_count = 0\nfrequency_mhz = 5000\nvoltage_mv = 1",
         "mining.voltage_mv 1 out of range. Valid: 5000-20000 mV."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const auto document = rest::parse_config_text(c.toml);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(rest::check_mining_value_ranges(*document), c.message);
        // Both functions have to give the same verdict for each document, so a rule changed in one
        // has to hold for the other.
        EXPECT_EQ(rest::validate_mining_section(*document), c.message);
    }
}

// The API cannot switch the hardware protection off: no board-temperature
// skip, no fan ceiling under the fans' safety minimum. A value already in
// the file (written on the unit itself) does not block other saves.
TEST(ConfigPatch, ChangesThatSwitchTheProtectionOffAreRefused) {
    const std::string skip =
        "mining.skip_board_temp cannot be switched on through the API: it stops the hash-board temperature reads "
        "that the thermal protection acts on, and the control board's die temperature says nothing of the boards. "
        "Set it in the configuration file on the unit only for boards whose sensors are known dead.";
    const auto fans = [](int pwm) {
        return "thermal.fan_max_pwm (" + std::to_string(pwm) +
               ") must be at least 20 when set through the API: it is the duty the thermal protection runs the fans "
               "at while the boards run hot or cool down after a shutdown, and with the fans at 0 a failed fan "
               "cannot be detected";
    };
    struct Case {
        const char* name;
        std::string stored;
        std::string patch;
        std::optional<std::string> refusal;
    };
    // What counts is the change, not the resulting value alone. Lowering the cap from 30 to 10 is
    // refused, but a 10 that is already stored does not stop a patch to target_temp_c, and the
    // same goes for a stored skip. The bound is inclusive: 20 is accepted.
    const std::vector<Case> cases = {
        {"skip switched on", "", R"({"mining":{"skip_board_temp":true}})", skip},
        {"skip left off", "", R"({"mining":{"skip_board_temp":false}})", std::nullopt},
        {"skip already on, another key saved", "[mining]\nskip_board_temp = true\n",
         R"({"thermal":{"target_temp_c":60}})", std::nullopt},
        {"fans off", "", R"({"thermal":{"fan_min_pwm":0,"fan_max_pwm":0,"fan_idle_pwm":0}})", fans(0)},
        {"fans capped at 10", "[thermal]\nfan_max_pwm = 30\n", R"({"thermal":{"fan_max_pwm":10}})", fans(10)},
        {"fans capped at the minimum", "", R"({"thermal":{"fan_max_pwm":20}})", std::nullopt},
        {"a low cap already stored, another key saved", "[thermal]\nfan_max_pwm = 10\n",
         R"({"thermal":{"target_temp_c":60}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        tmp.write("/data/brovand.toml", c.stored);
        const auto merged =
            rest::apply_config_patch(tmp.root(), rest::PRIMARY_CONFIG_PATH, nlohmann::json::parse(c.patch));
        if (c.refusal) {
            ASSERT_FALSE(merged);
            // Asserted before std::get, which would throw on any other kind of error.
            ASSERT_TRUE(std::holds_alternative<rest::RestError::BadRequest>(merged.error().value));
            EXPECT_EQ(std::get<rest::RestError::BadRequest>(merged.error().value).message, *c.refusal);
            // For the rows that start empty this also shows that the file still exists, since a
            // removed one would read as "<missing>".
            EXPECT_EQ(read_text(tmp, "/data/brovand.toml"), c.stored);
        } else {
            EXPECT_TRUE(merged);
        }
    }
    // An import is held to the same rule.
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "");
    // The stored file is empty, so the imported text switches the flag from absent to true, which
    // counts as a change.
    const auto imported = rest::import_config_text(tmp.root(), "[mining]\nskip_board_temp = true\n");
    ASSERT_FALSE(imported);
    EXPECT_EQ(std::get<rest::RestError::BadRequest>(imported.error().value).message, skip);
}

TEST(ConfigPatch, AnswerMasksSecretStringsByKeyPath) {
    // The input puts look-alikes side by side. webhook.url is masked but pool.url is not, so the
    // path decides and not the key alone. Numbers such as the 7 under Auth_Token stay. Arrays are
    // walked: strings under passphrases are masked one by one, while the plain "x" in headers is
    // kept.
    nlohmann::json merged = nlohmann::json::parse(R"({
        "api": {"api_key": "k", "port": 1},
        "donation": {"password": "d", "worker": "w"},
        "mqtt": {"password": "m", "Auth_Token": 7},
        "pool": {"password": "p", "url": "stratum+tcp://u:pw@h:1", "failover1": {"password": "f"}},
        "webhook": {"url": "https://hook", "telegram_bot_token": "t", "headers": [{"secret": "s"}, "x"]},
        "general": {"passphrases": ["a", "b"]}
    })");
    rest::redact_secret_json(merged);
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "api": {"api_key": "<redacted>", "port": 1},
        "donation": {"password": "<redacted>", "worker": "w"},
        "mqtt": {"password": "<redacted>", "Auth_Token": 7},
        "pool": {"password": "<redacted>", "url": "stratum+tcp://u:pw@h:1", "failover1": {"password": "<redacted>"}},
        "webhook": {"url": "<redacted>", "telegram_bot_token": "<redacted>", "headers": [{"secret": "<redacted>"}, "x"]},
        "general": {"passphrases": ["<redacted>", "<redacted>"]}
    })");
    // Comparing the whole document also catches a member that was masked, dropped or added by
    // mistake.
    EXPECT_EQ(merged, expected);
}

}  // namespace

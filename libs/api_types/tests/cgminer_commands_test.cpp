/*
 * Checks the table of cgminer commands against a second copy written out here. ORDER gives the
 * names by enumeration value and ROWS gives the expected properties, grouped so that commands
 * sharing them stand in one row. The main test turns ROWS into a lookup by name, then walks ORDER
 * and compares each descriptor with its row. A new command therefore has to be entered in both
 * tables.
 */
#include "brovand_api_types/cgminer_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using brovand_api_types::CGMINER_COMMAND_COUNT;
using brovand_api_types::CgminerCommand;
using brovand_api_types::CgminerCommandDescriptor;
using brovand_api_types::CgminerCommandKind;

// The wire names in enumeration order.
constexpr const char* ORDER =
    "version summary stats config devs edevs devdetails pools groups poolopts psuget coin lcd asccount tempctrl "
    "temps tempsensor tunerstatus profiles profileget metrics events fans power limits hashboardopts atm "
    "autotunerget frequencyget voltageget healthchipget systemaudit logon session logoff kill addgroup removegroup "
    "groupquota addpool removepool enablepool disablepool switchpool pooloptsset profilenew profileset profilerem "
    "profilerestore autotunerset atmset tempctrlset tempsensorset fanset powertargetset psuset hashboardoptsset "
    "curtail immersionswitch ledset reboot rebootdevice resetminer uninstallluxos netset logset updateset updaterun";

// Splits on whitespace, with runs of it counting as one separator. Where a list spans several
// literals, each must end in a space, or the last name of one and the first of the next fuse into
// a single word.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The vocabulary grouped by identical members, as clients know it.
struct Row {
    // One or more command names, separated by spaces.
    const char* commands;
    // Compared as exact text with the descriptor's parameter shape; empty for commands that take
    // no parameter.
    const char* shape;
    CgminerCommandKind kind;
    bool session;
    bool verified;
};
using K = CgminerCommandKind;
// Neither the order of rows nor that of names within a row matters, since lookup is by name. A
// name may stand in one row only.
const std::vector<Row> ROWS = {
    {"version summary stats config devs edevs devdetails pools groups poolopts psuget coin lcd asccount tempctrl "
     "temps tempsensor tunerstatus profiles events fans power limits hashboardopts atm autotunerget systemaudit logon",
     "", K::Read, false, true},
    {"profileget", "<profile_name>", K::Read, false, true},
    {"metrics", "bucket=<name>[,window=<secs>]", K::Read, false, true},
    {"frequencyget voltageget healthchipget", "<board_id>", K::Read, false, true},
    {"session", "<sid>", K::Read, true, false},
    {"logoff kill rebootdevice resetminer updaterun", "<sid>", K::Lifecycle, true, true},
    {"reboot", "<sid>,<quick_reboot|long_reboot|no_reboot>", K::Lifecycle, true, true},
    {"uninstallluxos", "<sid>", K::Destructive, true, true},
    {"addgroup profileset profilerem profilerestore", "<sid>,<name>", K::Write, true, true},
    {"removegroup", "<sid>,<group_id>", K::Write, true, true},
    {"groupquota", "<sid>,<quota>", K::Write, true, true},
    {"addpool", "<sid>,<url>,<user>,<password>", K::Write, true, true},
    {"removepool switchpool", "<sid>,<pool_id>", K::Write, true, true},
    {"enablepool disablepool", "<sid>,<pool_id>", K::Write, true, false},
    {"pooloptsset atmset tempsensorset fanset psuset hashboardoptsset netset updateset", "<sid>,<key>=<val>,...",
     K::Write, true, true},
    {"profilenew", "<sid>,<name>,<freq>,<voltage>", K::Write, true, true},
    {"autotunerset", "<sid>,enabled=<bool>", K::Write, true, true},
    {"tempctrlset", "<sid>,<target>,<hot>,<panic>", K::Write, true, true},
    {"powertargetset", "<sid>,power=<watts>", K::Write, true, true},
    {"curtail", "<sid>,<active|sleep>", K::Write, true, true},
    {"immersionswitch", "<sid>,<bool>", K::Write, true, true},
    {"ledset", "<sid>,<color>,<state>", K::Write, true, true},
    {"logset", "<sid>,file_level=<level>", K::Write, true, true},
};

TEST(CgminerCommands, EveryCommandHasItsDescriptor) {
    const std::vector<std::string> order = words(ORDER);
    // Has to hold before the loop below, which casts each index into this list to a command.
    ASSERT_EQ(order.size(), CGMINER_COMMAND_COUNT);
    // Points into ROWS, which is constant and outlives the test.
    std::map<std::string, const Row*> by_name;
    for (const Row& row : ROWS) {
        for (const std::string& name : words(row.commands)) {
            // emplace leaves an existing entry alone and reports false, so a command given twice
            // is named here instead of one row silently winning.
            EXPECT_TRUE(by_name.emplace(name, &row).second) << name << " listed twice";
        }
    }
    ASSERT_EQ(by_name.size(), CGMINER_COMMAND_COUNT);

    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        // Relies on the enumeration running from 0 without gaps in ORDER's order: 0 is version, 1
        // is summary. A command inserted in the middle must go to the same place in ORDER.
        const auto command = static_cast<CgminerCommand>(i);
        const CgminerCommandDescriptor d = CgminerCommandDescriptor::for_command(command);
        // at() throws for a name that no row lists, which fails the test instead of comparing with
        // an empty row.
        const Row& row = *by_name.at(order[i]);
        EXPECT_EQ(d.name, order[i]);
        EXPECT_EQ(d.command, command);
        EXPECT_EQ(d.parameter_shape, row.shape);
        EXPECT_EQ(d.kind, row.kind);
        EXPECT_EQ(d.requires_session, row.session);
        EXPECT_EQ(d.verified_in_spa, row.verified);
    }
}

// States the session rule on its own, without ROWS, so a wrong entry made in both the descriptor
// and the row is still caught.
TEST(CgminerCommands, SessionRuleAndKindNames) {
    for (std::size_t i = 0; i < CGMINER_COMMAND_COUNT; ++i) {
        const auto d = CgminerCommandDescriptor::for_command(static_cast<CgminerCommand>(i));
        SCOPED_TRACE(d.name);
        // Of the read commands only session takes a session id.
        EXPECT_EQ(d.requires_session, d.kind != K::Read || d.command == CgminerCommand::Session);
    }
    EXPECT_EQ(brovand_api_types::cgminer_command_kind_name(K::Read), "read");
    EXPECT_EQ(brovand_api_types::cgminer_command_kind_name(K::Write), "write");
    EXPECT_EQ(brovand_api_types::cgminer_command_kind_name(K::Lifecycle), "lifecycle");
    EXPECT_EQ(brovand_api_types::cgminer_command_kind_name(K::Destructive), "destructive");
}

}  // namespace

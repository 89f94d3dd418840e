#include "brovand_api_types/cgminer_commands.hpp"

#include <array>

namespace brovand_api_types {

namespace {

using C = CgminerCommand;
using K = CgminerCommandKind;

// Shapes shared by several commands.
constexpr std::string_view NONE = "";
constexpr std::string_view SID = "<sid>";
constexpr std::string_view SID_NAME = "<sid>,<name>";
constexpr std::string_view SID_POOL = "<sid>,<pool_id>";
constexpr std::string_view SID_KV = "<sid>,<key>=<val>,...";
constexpr std::string_view BOARD = "<board_id>";

constexpr CgminerCommandDescriptor read(std::string_view name, C c, std::string_view shape = NONE) {
    return {name, shape, c, K::Read, false, true};
}
constexpr CgminerCommandDescriptor write(std::string_view name, C c, std::string_view shape, bool verified = true) {
    return {name, shape, c, K::Write, true, verified};
}
constexpr CgminerCommandDescriptor lifecycle(std::string_view name, C c, std::string_view shape = SID) {
    return {name, shape, c, K::Lifecycle, true, true};
}

// Indexed by the enumeration's value; the static_assert below keeps the
// order honest.
constexpr std::array<CgminerCommandDescriptor, CGMINER_COMMAND_COUNT> DESCRIPTORS = {{
    read("version", C::Version),
    read("summary", C::Summary),
    read("stats", C::Stats),
    read("config", C::Config),
    read("devs", C::Devs),
    read("edevs", C::Edevs),
    read("devdetails", C::Devdetails),
    read("pools", C::Pools),
    read("groups", C::Groups),
    read("poolopts", C::Poolopts),
    read("psuget", C::Psuget),
    read("coin", C::Coin),
    read("lcd", C::Lcd),
    read("asccount", C::Asccount),
    read("tempctrl", C::Tempctrl),
    read("temps", C::Temps),
    read("tempsensor", C::Tempsensor),
    read("tunerstatus", C::Tunerstatus),
    read("profiles", C::Profiles),
    read("profileget", C::Profileget, "<profile_name>"),
    read("metrics", C::Metrics, "bucket=<name>[,window=<secs>]"),
    read("events", C::Events),
    read("fans", C::Fans),
    read("power", C::Power),
    read("limits", C::Limits),
    read("hashboardopts", C::Hashboardopts),
    read("atm", C::Atm),
    read("autotunerget", C::Autotunerget),
    read("frequencyget", C::Frequencyget, BOARD),
    read("voltageget", C::Voltageget, BOARD),
    read("healthchipget", C::Healthchipget, BOARD),
    read("systemaudit", C::Systemaudit),
    read("logon", C::Logon),
    {"session", SID, C::Session, K::Read, true, false},
    lifecycle("logoff", C::Logoff),
    lifecycle("kill", C::Kill),
    write("addgroup", C::Addgroup, SID_NAME),
    write("removegroup", C::Removegroup, "<sid>,<group_id>"),
    write("groupquota", C::Groupquota, "<sid>,<quota>"),
    write("addpool", C::Addpool, "<sid>,<url>,<user>,<password>"),
    write("removepool", C::Removepool, SID_POOL),
    write("enablepool", C::Enablepool, SID_POOL, false),
    write("disablepool", C::Disablepool, SID_POOL, false),
    write("switchpool", C::Switchpool, SID_POOL),
    write("pooloptsset", C::Pooloptsset, SID_KV),
    write("profilenew", C::Profilenew, "<sid>,<name>,<freq>,<voltage>"),
    write("profileset", C::Profileset, SID_NAME),
    write("profilerem", C::Profilerem, SID_NAME),
    write("profilerestore", C::Profilerestore, SID_NAME),
    write("autotunerset", C::Autotunerset, "<sid>,enabled=<bool>"),
    write("atmset", C::Atmset, SID_KV),
    write("tempctrlset", C::Tempctrlset, "<sid>,<target>,<hot>,<panic>"),
    write("tempsensorset", C::Tempsensorset, SID_KV),
    write("fanset", C::Fanset, SID_KV),
    write("powertargetset", C::Powertargetset, "<sid>,power=<watts>"),
    write("psuset", C::Psuset, SID_KV),
    write("hashboardoptsset", C::Hashboardoptsset, SID_KV),
    write("curtail", C::Curtail, "<sid>,<active|sleep>"),
    write("immersionswitch", C::Immersionswitch, "<sid>,<bool>"),
    write("ledset", C::Ledset, "<sid>,<color>,<state>"),
    lifecycle("reboot", C::Reboot, "<sid>,<quick_reboot|long_reboot|no_reboot>"),
    lifecycle("rebootdevice", C::Rebootdevice),
    lifecycle("resetminer", C::Resetminer),
    {"uninstallluxos", SID, C::Uninstallluxos, K::Destructive, true, true},
    write("netset", C::Netset, SID_KV),
    write("logset", C::Logset, "<sid>,file_level=<level>"),
    write("updateset", C::Updateset, SID_KV),
    lifecycle("updaterun", C::Updaterun),
}};

constexpr bool indexed_by_command() {
    for (std::size_t i = 0; i < DESCRIPTORS.size(); ++i) {
        if (static_cast<std::size_t>(DESCRIPTORS[i].command) != i) return false;
    }
    return true;
}
static_assert(indexed_by_command());

}  // namespace

std::string_view cgminer_command_kind_name(CgminerCommandKind kind) {
    switch (kind) {
        case K::Read: return "read";
        case K::Write: return "write";
        case K::Lifecycle: return "lifecycle";
        case K::Destructive: return "destructive";
    }
    return "read";
}

CgminerCommandDescriptor CgminerCommandDescriptor::for_command(CgminerCommand command) {
    const auto i = static_cast<std::size_t>(command);
    // Every enumerator has an entry; a value outside the enumeration cannot
    // come from our code.
    return DESCRIPTORS[i < DESCRIPTORS.size() ? i : 0];
}

std::optional<CgminerCommandDescriptor> find_cgminer_command(std::string_view name) {
    for (const CgminerCommandDescriptor& d : DESCRIPTORS) {
        if (d.name == name) return d;
    }
    return std::nullopt;
}

}  // namespace brovand_api_types

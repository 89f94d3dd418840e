#pragma once
// The whole command vocabulary of the cgminer-compatible TCP API: classic
// read commands plus the session-based write surface in the LuxOS style.
// Clients of that style speak exactly these names and parameter shapes.
//
// A session id comes from `logon`, which is a read command that takes no
// credential, so holding a session proves nothing about the caller: it is
// not authentication and access control must not rest on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brovand_api_types {

enum class CgminerCommand : std::uint8_t {
    Version, Summary, Stats, Config, Devs, Edevs, Devdetails, Pools, Groups, Poolopts,
    Psuget, Coin, Lcd, Asccount, Tempctrl, Temps, Tempsensor, Tunerstatus, Profiles, Profileget,
    Metrics, Events, Fans, Power, Limits, Hashboardopts, Atm, Autotunerget, Frequencyget, Voltageget,
    Healthchipget, Systemaudit, Logon, Session, Logoff, Kill, Addgroup, Removegroup, Groupquota, Addpool,
    Removepool, Enablepool, Disablepool, Switchpool, Pooloptsset, Profilenew, Profileset, Profilerem,
    Profilerestore, Autotunerset, Atmset, Tempctrlset, Tempsensorset, Fanset, Powertargetset, Psuset,
    Hashboardoptsset, Curtail, Immersionswitch, Ledset, Reboot, Rebootdevice, Resetminer, Uninstallluxos,
    Netset, Logset, Updateset, Updaterun,
};

inline constexpr std::size_t CGMINER_COMMAND_COUNT = 68;

enum class CgminerCommandKind : std::uint8_t { Read = 0, Write = 1, Lifecycle = 2, Destructive = 3 };

// "read", "write", "lifecycle", "destructive".
[[nodiscard]] std::string_view cgminer_command_kind_name(CgminerCommandKind kind);

struct CgminerCommandDescriptor {
    // Wire name.
    std::string_view name;
    // Parameter syntax; empty when the command takes none.
    std::string_view parameter_shape;
    CgminerCommand command;
    CgminerCommandKind kind;
    // The first parameter is a session id obtained with logon.
    bool requires_session;
    bool verified_in_spa;

    // Total over the enumeration; the texts are static.
    [[nodiscard]] static CgminerCommandDescriptor for_command(CgminerCommand command);
};

// The descriptor of the command with wire name `name`; none for a name
// outside the vocabulary.
[[nodiscard]] std::optional<CgminerCommandDescriptor> find_cgminer_command(std::string_view name);

}  // namespace brovand_api_types

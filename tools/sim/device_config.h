// What the simulated device is and how it misbehaves: chosen on the
// simulator's command line, read by the device model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "package/update_package.h"

namespace korvel::sim {

enum class Role {
    Clock,         // newer-generation loft clock with BIOS components
    OldClock,      // older loft clock: program components only, no BIOS descriptors
    Station,       // club station
    StationClock,  // club station with a loft clock behind it (relay)
};

struct Faults {
    bool silent = false;           // never sends a byte
    uint32_t corruptEvery = 0;     // damage the check value of every Nth frame sent (0: never)
    uint32_t dropAfterBlocks = 0;  // close the link after N good blocks (0: never)
    bool echo = false;             // hand every received byte straight back
    bool requestNothing = false;   // want no component
    uint32_t lateMs = 0;           // hold every reply back this long (0: answer at once)
    bool damageLastBlock = false;  // the first copy of each component's last block counts as damaged
    bool endWithFF = false;        // end the transfer with the request byte 0xFF, not CMD_TRANSFER
    bool outside = false;          // ask once for a block outside its component's region first
};

// What a loft clock does when the last block of a component arrives damaged.
enum class DamagedLast {
    AskAgain,         // asks for it again at once, as for any other block
    AfterReidentify,  // restarts, waits to be identified, then asks for it again
};

struct DeviceConfig {
    Role role = Role::Clock;
    uint16_t deviceType = 0;  // 0: the role's own type
    uint16_t clockType = 0;   // the loft clock behind a station; 0: its default
    // What the PC announces in its requests (its -pc and -devtyp options);
    // a device type of 0 stands for the PC's own choice by package size.
    uint16_t pcVersion = 0x0200;
    uint16_t pcDeviceType = 0;
    // Installed versions by component kind (3 WEX program, 4 TQD program,
    // 5 WEX BIOS, 6 TQD BIOS, 7 ZMS program); a missing kind is not installed.
    std::map<int, uint16_t> installed;
    uint32_t powerUpMs = 1500;
    uint32_t clockPowerUpMs = 1500;  // the relayed clock, once the line reaches it
    uint32_t blockWaitMs = 2500;     // re-request a block not answered within this time
    uint32_t maxRetries = 5;         // re-requests of one block before giving up
    // A loft clock restarts after each component and hears nothing meanwhile;
    // requests that queued up behind the last block are lost, as on the real line.
    uint32_t restartMs = 2000;
    uint32_t lingerMs = 1500;        // quiet time after the transfer end before the session counts as over
    DamagedLast damagedLast = DamagedLast::AskAgain;
    Faults faults;
};

uint16_t defaultDeviceType(Role role);
const char* roleName(Role role);
bool parseRole(const std::string& text, Role& out);
// The kinds a device of this role wants, in the order it asks for them.
// A station wants only the ZMS program; a newer clock 6, 5, 3, 4; an older clock 3, 4.
const std::vector<int>& wantedKinds(Role role);
// Short component names: wex, tqd, wex-bios, tqd-bios, zms.
const char* kindKey(int kind);
// "tqd=3.20,wex=3.20,tqd-bios=2.10,wex-bios=2.10,zms=1.05" (versions as
// major.minor in hexadecimal, or 0xHHHH). False with a message on error.
bool parseInstalled(const std::string& text, std::map<int, uint16_t>& out, std::string& error);
// "silent", "corrupt=N", "drop=N", "echo", "nothing", "late[=MS]", "damage-last",
// "end-ff", "outside", comma-separated.
bool parseFaults(const std::string& text, Faults& out, std::string& error);
// "again" or "reidentify".
bool parseDamagedLast(const std::string& text, DamagedLast& out);
// "3.20" style text of a version.
std::string versionText(uint16_t version);

}  // namespace korvel::sim

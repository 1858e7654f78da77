// What the updater learns about the attached device: the identify reply and
// the component descriptors of its state reply. Overwritten by each reply;
// lives as long as the worker.
#pragma once

#include <cstdint>

#include "package/update_package.h"

namespace korvel {

struct DeviceState {
    uint16_t stationVersion = 0;         // identify reply, offset 0
    uint8_t identifyExtra[3] = {};       // offset 2 (no further use)
    uint16_t deviceType = 0;             // offset 5
    uint16_t identifyExtraWord = 0;      // offset 7 (no further use)
    ComponentDescriptor wexProgram;      // state reply, offset 0
    ComponentDescriptor tqdProgram;      // offset 32
    uint8_t stateExtra[192] = {};        // offset 64 (no further use)
    ComponentDescriptor wexBios;         // offset 256, when present
    ComponentDescriptor tqdBios;         // offset 288, when present
    ComponentDescriptor stationProgram;  // built when a club station is identified
};

// The status texts the connect step shows.
inline constexpr const char* kPromptRelayed =
    "{B0-1}   Now connect KORVEL Orbis TQD to the KORVEL Club Station, please.   ";
inline constexpr const char* kPromptStation = "{Y0-1}   Connect KORVEL Club Station to PC and power it up, please.   ";
inline constexpr const char* kPromptTavina = "{Y0-1}   Connect KORVEL TQD to PC and power it up, please.   ";
inline constexpr const char* kPromptAny = "{Y0-1}   Connect KORVEL ZMS or KORVEL TQD to PC and power it up, please.   ";
inline constexpr const char* kStatusConnecting = "{Yb}   connecting ...   ";
inline constexpr const char* kStatusConnectFailed = "{Rb}   connect failed   ";

}  // namespace korvel

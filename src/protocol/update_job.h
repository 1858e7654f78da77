// The texts of the update job: outcome status lines and the notices it
// writes to the screen text.
#pragma once

namespace korvel {

inline constexpr const char* kStatusSuccessful = "{Gb}   Update successful   ";
inline constexpr const char* kStatusFailed = "{R0-1}   ERROR, update failed !!!   ";
inline constexpr const char* kStatusNoUpdate = "{Yb}   No update possible   ";

// Shown when an update is asked for while no package is loaded.
inline constexpr const char* kNoPackageText = "No update data loaded: nothing was sent to the device.\r\n";

inline constexpr const char* kActivationNotice =
    "KORVEL Halden Club Station (ZMS) needs to activate the \r\n"
    "update program now. This may take up to 30 seconds.\r\n"
    "\r\n"
    "- Please wait until RED light flickers ...\r\n"
    "  ... wait until GREEN and YELLOW lights \r\n"
    "  are lit together ... \r\n"
    "  ... finally disconnect power supply before using ZMS.\r\n";

inline constexpr const char* kDisconnectNotice =
    "\r\n"
    "- Disconnect the Halden Club Station from power supply before\r\n"
    "  you can start further activities\r\n";

}  // namespace korvel

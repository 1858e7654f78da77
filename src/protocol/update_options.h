// What an update worker needs of the run options. The front-ends fill it
// from their own option parsing; the protocol never reads that parser.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

struct UpdateOptions {
    // The port the commands are run on until setRequestedPort names another;
    // empty keeps the worker's default, "COM1".
    std::string port;
    // Drop the echo of every byte sent (a line that hands the PC its own bytes).
    bool echo = false;
    // The PC program version announced in CMD_IDENTIFY; from 0x0200 on,
    // CMD_STATE also carries the header's BIOS piece.
    uint16_t pcVersion = 0x0200;
    // The device type announced; 0 chooses by the package's size.
    uint16_t deviceType = 0;
    // Component lines with minimum BIOS and size from 1 on.
    int32_t verboseLevel = 0;
    // The program file, which may carry a package at its end (tried first).
    std::string programPath;
    // A package file to load when the program file carries none; an update
    // asked for after this file changed loads it again instead.
    std::string packageFile;
};

}  // namespace korvel

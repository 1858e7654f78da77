// The program's one time base (channel/clock.h), read at the grains the
// tools count in: the simulator's milliseconds and the line emulator's
// microseconds (a byte at 115200 Bd takes 87 us). 64 bits wide, so a long
// run never wraps; a test that installs its own tick source moves the tools'
// time too.
#pragma once

#include <cstdint>

namespace korvel::tools {

uint64_t clockMs();
uint64_t clockUs();

}  // namespace korvel::tools

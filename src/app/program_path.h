// The full path of the running program's own file (the appended update
// package and the version resource are read from it).
#pragma once

#include <string>

namespace korvel {

// Asked from the system on first use and then kept for the rest of the run.
// Empty when the system could not tell (the next call asks again).
std::string programFilePath();

}  // namespace korvel

// korvelpack: builds update containers, appends them to a program file and
// shows what a file carries. The command logic lives here so that tests can
// run it in-process; korvelpack_main.cpp only hands over the arguments.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvel::pack {

// Runs one korvelpack command (args without the program name). Returns the
// exit code: 0 success, 1 bad input or failed command, 2 usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string usageText();

}  // namespace korvel::pack

// How several ports show on the console: on a terminal a table, one row per
// port, redrawn in place; otherwise the ports' status lines as they come;
// with --quiet only each port's outcome. The closing summary lists every
// port with its outcome and reason.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/fleet.h"
#include "cli/report.h"

namespace korvel::cli {

class FleetView {
public:
    enum class Mode { Table, Lines, Quiet };
    FleetView(std::FILE* out, Mode mode, bool colour) : out_(out), mode_(mode), colour_(colour) {}

    // Shows what changed. lines: the piped status lines since the last call.
    void update(const std::vector<PortState>& states, const std::vector<std::string>& lines,
                const std::vector<PortResult>& finished);
    // Draws the table a last time and leaves the cursor below it.
    void finish(const std::vector<PortState>& states);

    // One table row: port, device type, component, progress bar, status.
    static std::string row(const PortState& s, size_t portWidth, bool colour);
    // The closing summary: one line per port with its outcome and reason.
    static std::string summary(const std::vector<PortResult>& results);
    // The --quiet lines of one finished port.
    static std::string outcomeLines(const PortResult& r);

private:
    void drawTable(const std::vector<PortState>& states);
    std::FILE* out_;
    Mode mode_;
    bool colour_;
    size_t drawnRows_ = 0;
    std::string lastDrawn_;
    std::set<std::string> reported_;  // Quiet: ports whose outcome is out
};

}  // namespace korvel::cli

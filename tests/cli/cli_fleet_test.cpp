// Several devices at once, and the results a script reads: korvel-sim plays
// each device over loopback TCP (or nothing answers on a pty), korvelupdate
// runs as a user or a script would run it.
#include "cli/fleet.h"
#include "cli/fleet_view.h"
#include "cli/report.h"
#include "package/package_builder.h"

#include "port_pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Declared so that posix_spawn can hand each child this process's own environment.
extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet gives an empty string, because the stream just fails; the polling
// loops below read that as "not yet".
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 96-block package with one TQD program of six blocks: a short update.
std::vector<uint8_t> smallContainer() {
    PackageSpec spec;
    spec.blockCount = 96;
    // The 6,000-byte payload comes out as 6 blocks and 6,144 bytes sent in the report test, so one
    // block carries 1,024 bytes; 0x0324 is reported as version 3.24.
    spec.components.push_back({TqdProgramV2, 0x0324, 0x0200, std::vector<uint8_t>(6000, 0x5A)});
    return buildContainer(spec);
}

// Starts a program with stdin from /dev/null and stdout, stderr to files.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null so a child can never block reading the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC keeps output from an earlier run into the same file out of this one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] (KORVEL_SIM_PATH or KORVEL_CLI_PATH) must be a
    // usable path; any failure yields -1, which callers test with <= 0.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for pid within limit; kills it when it outlives that. The exit
// status, or -1 when it did not exit normally in time.
int waitExit(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    // waitpid has no time-out, so it is polled with WNOHANG every 20 ms until the child is reaped
    // or the limit passes.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // done is 0 only when the limit ran out. The child is then killed and reaped with a blocking
    // wait so it does not linger as a zombie.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal gives -1, the same as one that ran out of time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One korvel-sim on a free loopback port, serving one session.
class Sim {
public:
    Sim(const test::TempWorkDir& dir, const std::string& name, std::vector<std::string> extra = {})
        : out_(dir.path() / (name + ".sim")) {
        // Port 0 lets the simulator pick a free port, which it then prints; --once makes it serve
        // a single session.
        std::vector<std::string> args = {KORVEL_SIM_PATH, "--package", "pkg.qxf", "--port", "0", "--once",
                                         "--timeout-s", "240", "--power-up-ms", "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn(args, out_, dir.path() / (name + ".simerr"));
        const auto until = Clock::now() + std::chrono::seconds(30);
        // The simulator's stdout is polled for up to 30 s. If the line never shows up, or the
        // spawn failed, address_ stays empty, and every test asserts on that before it goes on.
        while (pid_ > 0 && Clock::now() < until) {
            const std::string text = readAll(out_);
            const size_t at = text.find("listening on 127.0.0.1:");
            const size_t end = at == std::string::npos ? at : text.find_first_not_of("0123456789", at + 23);
            if (end != std::string::npos) {
                address_ = "127.0.0.1:" + text.substr(at + 23, end - at - 23);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // With --once the simulator may have exited already; it stays unreaped until this waitpid
    // collects it.
    ~Sim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    fs::path out_;
    pid_t pid_ = -1;
    std::string address_;
};

// exitCode stays -1 when the spawn failed, the run outlived its limit or it did not exit normally.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

RunResult runUpdater(const test::TempWorkDir& dir, const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::vector<std::string> all = {KORVEL_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // Every call writes the same two files, so a later run in the same directory replaces the
    // output of an earlier one.
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    RunResult r;
    const pid_t pid = spawn(all, out, err);
    if (pid <= 0) return r;
    r.exitCode = waitExit(pid, limit);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

// Asks python3 whether the report is valid JSON and whether check (a Python
// expression over the parsed report r) holds; "" when it does, else why not.
std::string checkReport(const fs::path& report, const std::string& check) {
    // check is pasted as-is into the Python source, so it must be a valid expression over r.
    const fs::path script = report.parent_path() / "check.py";
    std::ofstream(script) << "import json, sys\n"
                             "r = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             "ok = (" << check << ")\n"
                             "print('ok' if ok else 'failed: ' + json.dumps(r))\n";
    const fs::path out = report.parent_path() / "check.txt";
    // Python's errors go to check.txt as well, so a missing or malformed report comes back as its
    // traceback.
    const std::string command = "python3 '" + script.string() + "' '" + report.string() + "' >'" + out.string() + "' 2>&1";
    std::system(command.c_str());
    const std::string text = readAll(out);
    // Only an exact "ok\n" passes. Any other text, such as "failed: " followed by the whole
    // report, becomes the value EXPECT_EQ prints.
    return text == "ok\n" ? "" : text;
}

using test::PortPty;

// Four devices at once: two that take the update, one that drops the link
// after two blocks and one that never answers. Every device ends on its own:
// the good ones long before the silent one gives up, and each outcome is in
// the report with its own exit status.
TEST(FleetUpdate, EachDeviceEndsOnItsOwnAndTheReportSaysHow) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "pkg.qxf", smallContainer());
    Sim good1(dir, "good1", {"--installed", "tqd=3.20"});
    Sim dropping(dir, "drop", {"--fault", "drop=2"});
    Sim silent(dir, "silent", {"--fault", "silent"});
    Sim good2(dir, "good2");
    // Every simulator must have printed its port before the updater starts.
    for (const Sim* s : {&good1, &dropping, &silent, &good2}) ASSERT_FALSE(s->address().empty());

    const RunResult r = runUpdater(dir, {"--port", good1.address(), "--port", dropping.address(), "--port",
                                         silent.address(), "--port", good2.address(), "--report", "report.json",
                                         "pkg.qxf"});
    // The ports end with 0, 1, 5 and 0, but the run as a whole exits 1, not with the status of its
    // worst port.
    EXPECT_EQ(r.exitCode, 1);
    const std::string report = (dir.path() / "report.json").string();
    // Ports in the order given, each with its own outcome.
    const std::string ports = "['" + good1.address() + "','" + dropping.address() + "','" + silent.address() +
                              "','" + good2.address() + "']";
    EXPECT_EQ(checkReport(report, "[u['port'] for u in r['updates']] == " + ports +
                                      " and [u['exit_status'] for u in r['updates']] == [0, 1, 5, 0]"
                                      " and [u['outcome'] for u in r['updates']] == ['successful', 'failed', "
                                      "'failed', 'successful'] and r['exit_status'] == 1"),
              "");
    // What each device got.
    EXPECT_EQ(checkReport(report,
                          "r['updates'][0]['components'] == [{'name': 'TQD Program (v2)', 'from': '3.20', 'to': "
                          "'3.24', 'blocks': 6}] and r['updates'][0]['blocks_sent'] == 6 and "
                          "r['updates'][0]['bytes_sent'] == 6144 and r['updates'][0]['device_type'] == '206B' and "
                          "r['updates'][0]['reason'] is None and r['updates'][0]['relayed'] is False and "
                          "r['updates'][3]['components'][0]['from'] is None and "
                          "r['updates'][1]['blocks_sent'] == 2 and 'link closed' in r['updates'][1]['reason'] and "
                          "r['updates'][2]['device_type'] is None and r['updates'][2]['blocks_sent'] == 0 and "
                          "'no answer' in r['updates'][2]['reason']"),
              "");
    // Package facts are reported once for the run, not once per port.
    EXPECT_EQ(checkReport(report, "r['package']['file'] == 'pkg.qxf' and r['package']['blocks'] == 96 and "
                                  "r['package']['components'][0]['version'] == '3.24' and "
                                  "r['program'].startswith('KorvelUpdate')"),
              "");
    // Not held up: both good devices were done while the silent one still waited.
    EXPECT_EQ(checkReport(report, "max(r['updates'][0]['seconds'], r['updates'][3]['seconds']) < "
                                  "r['updates'][2]['seconds'] / 2"),
              "");
    // No temporary file left behind.
    int files = 0;
    // rfind(prefix, 0) == 0 is a prefix test. Any file beside report.json whose name starts with
    // "report" would raise the count above 1.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().rfind("report", 0) == 0;
    EXPECT_EQ(files, 1);

    // Piped: status lines prefixed with the port, a line per 10 % at most,
    // then the summary on stdout.
    EXPECT_NE(r.err.find(good1.address() + ": updating TQD Program (v2)     progress 16%\n"), std::string::npos)
        << r.err;
    // With several ports, each status line starts with "<port>: ".
    EXPECT_NE(r.err.find(good1.address() + ": Update successful\n"), std::string::npos);
    EXPECT_NE(r.err.find(dropping.address() + ": ERROR, update failed !!!\n"), std::string::npos);
    EXPECT_NE(r.err.find(silent.address() + ": connect failed\n"), std::string::npos);
    // stderr is a file here, so no terminal escape sequences may show up.
    EXPECT_EQ(r.err.find("\033["), std::string::npos);
    EXPECT_NE(r.out.find(good2.address() + "  successful"), std::string::npos) << r.out;
    // Summary columns are padded to their widest entry plus two spaces, so "successful" makes the
    // outcome column 12 characters wide.
    EXPECT_NE(r.out.find(silent.address() + "  failed      5     wake-up: no answer within 30000 ms"),
              std::string::npos)
        << r.out;
}

// --quiet: the outcome lines alone, on stderr; one port exactly as -c, with
// exit status 5 when nothing answered the wake-up.
TEST(FleetUpdate, QuietShowsOnlyTheOutcomes) {
    // Three runs share one directory. Each block scopes its simulators so they are stopped before
    // the next run starts.
    test::TempWorkDir dir;
    writeBytes(dir.path() / "pkg.qxf", smallContainer());
    {
        Sim a(dir, "a"), b(dir, "b");
        ASSERT_FALSE(a.address().empty());
        ASSERT_FALSE(b.address().empty());
        const RunResult r = runUpdater(dir, {"--quiet", "--port", a.address(), "--port", b.address(), "pkg.qxf"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        // Either order: the devices end on their own.
        const std::string ab = a.address() + ": Update successful\n" + b.address() + ": Update successful\n";
        const std::string ba = b.address() + ": Update successful\n" + a.address() + ": Update successful\n";
        // Each device finishes on its own schedule, so both orders of the two lines are accepted.
        EXPECT_TRUE(r.err == ab || r.err == ba) << r.err;
    }
    {
        Sim a(dir, "single");
        ASSERT_FALSE(a.address().empty());
        const RunResult r = runUpdater(dir, {"--quiet", "--port", a.address(), "--report", "one.json", "pkg.qxf"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        // With a single port the status lines have no port prefix.
        EXPECT_EQ(r.err, "Update successful\n");
        EXPECT_EQ(checkReport(dir.path() / "one.json",
                              "len(r['updates']) == 1 and r['updates'][0]['outcome'] == 'successful' and "
                              "r['exit_status'] == 0"),
                  "");
    }
    {
        Sim silent(dir, "silent", {"--fault", "silent"});
        ASSERT_FALSE(silent.address().empty());
        // -c= names a single port, and the output comes out the same as with one --port.
        const RunResult r = runUpdater(dir, {"--quiet", "-c=" + silent.address(), "--report", "none.json", "pkg.qxf"});
        EXPECT_EQ(r.exitCode, 5);
        EXPECT_EQ(r.out, "");
        // The outcome line is followed by the reason, prefixed with the program name.
        EXPECT_EQ(r.err, "ERROR, update failed !!!\nkorvelupdate: wake-up: no answer within 30000 ms\n");
        EXPECT_EQ(checkReport(dir.path() / "none.json",
                              "r['updates'][0]['exit_status'] == 5 and r['exit_status'] == 5"),
                  "");
    }
}

// Ctrl-C stops every port cleanly: each is closed again, and the report is
// written with every update marked interrupted. One port ends with 130.
TEST(FleetUpdate, InterruptStopsEveryPortAndStillReports) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "pkg.qxf", smallContainer());
    // One port and three ports are both tested, because the exit status differs: 130 alone, 1 for
    // a fleet.
    for (const int ports : {1, 3}) {
        SCOPED_TRACE(ports);
        std::vector<std::unique_ptr<PortPty>> ptys;
        std::vector<std::string> args = {KORVEL_CLI_PATH, "--report", "int.json"};
        for (int i = 0; i < ports; ++i) {
            ptys.push_back(std::make_unique<PortPty>());
            // An empty name means the pty could not be set up, so the case cannot run.
            ASSERT_FALSE(ptys.back()->name().empty());
            args.push_back("--port");
            args.push_back(ptys.back()->name());
        }
        args.push_back("pkg.qxf");
        const fs::path err = dir.path() / "err.txt";
        const pid_t pid = spawn(args, dir.path() / "out.txt", err);
        ASSERT_GT(pid, 0);
        // Every port waits in its wake-up.
        const auto until = Clock::now() + std::chrono::seconds(60);
        // A lone port's lines carry no prefix, so then only the "power it up" prompt is checked.
        // With several ports, each port's "<name>: Connect" line must also have appeared.
        auto waiting = [&] {
            const std::string text = readAll(err);
            for (const auto& p : ptys) {
                if (ports > 1 && text.find(p->name() + ": Connect") == std::string::npos) return false;
            }
            return text.find("power it up") != std::string::npos;
        };
        while (!waiting() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(waiting()) << readAll(err);
        // SIGINT is what Ctrl-C sends, and it is sent only once every port is waiting in its
        // wake-up.
        kill(pid, SIGINT);
        // A single port passes 130 through. A fleet exits 1, by the same rule as the mixed run
        // above.
        EXPECT_EQ(waitExit(pid, std::chrono::seconds(60)), ports == 1 ? 130 : 1);
        for (const auto& p : ptys) EXPECT_TRUE(p->holdLocked()) << p->name();
        EXPECT_EQ(checkReport(dir.path() / "int.json",
                              "len(r['updates']) == " + std::to_string(ports) +
                                  " and all(u['exit_status'] == 130 and u['reason'] == 'interrupted' for u in "
                                  "r['updates']) and r['exit_status'] == " + (ports == 1 ? "130" : "1")),
                  "");
    }
}

TEST(ReportJson, StringsAreEscapedAndUtf8PassesThrough) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\""},
    };
    // The streamed expected text makes a failing case easy to pick out.
    for (const Case& c : cases) EXPECT_EQ(cli::JsonWriter::quote(c.in), c.out) << c.out;

    cli::JsonWriter w;
    // Each call returns the writer, so a whole document can be built in one chain.
    w.beginObject().key("a").beginArray().value(1).value("x").null().endArray().key("b").value(true);
    w.key("c").beginObject().endObject().key("d").value(1.5).endObject();
    // The double 1.5 is written with three decimals, as 1.500, while the integer 1 stays bare.
    EXPECT_EQ(w.text(), "{\"a\":[1,\"x\",null],\"b\":true,\"c\":{},\"d\":1.500}");
}

TEST(FleetView, SummaryAndQuietLinesNameEachPortsOutcome) {
    cli::PortResult ok;
    ok.port = "/dev/ttyUSB0";
    ok.exitStatus = 0;
    ok.outcome = "successful";
    cli::PortResult bad;
    bad.port = "10.0.0.5:2101";
    bad.exitStatus = 4;
    bad.outcome = "port not opened";
    bad.reason = "connection refused";
    EXPECT_EQ(cli::FleetView::summary({ok, bad}),
              "PORT           OUTCOME          EXIT  REASON\n"
              "/dev/ttyUSB0   successful       0\n"
              "10.0.0.5:2101  port not opened  4     connection refused\n");
    // The outcome and the reason each get a line of their own, both prefixed with the port.
    EXPECT_EQ(cli::FleetView::outcomeLines(bad), "10.0.0.5:2101: port not opened\n10.0.0.5:2101: connection refused\n");
    // The port goes in before the extension after a "-", with '/' and ':' turned into '_' and the
    // leading slash dropped. A name with no extension gets the port at the end, and the dots in an
    // IP address are kept.
    EXPECT_EQ(cli::portLogFile("update.log", "/dev/ttyUSB0"), "update-dev_ttyUSB0.log");
    EXPECT_EQ(cli::portLogFile("logs/trace", "10.0.0.5:2101"), "logs/trace-10.0.0.5_2101");
}

}  // namespace
}  // namespace korvel

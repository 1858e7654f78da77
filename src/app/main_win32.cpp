// KorvelUpdate.exe: reads the options, starts the update worker, runs the
// main dialog until the user closes it, and stops the worker again.
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/about_box_win32.h"
#include "app/settings.h"
#include "channel/channel.h"
#include "ports/port_list.h"
#include "protocol/update_worker.h"
#include "ui/main_dialog_win32.h"
#include "ui/status_mailbox.h"
#include "ui/win32/win32_host.h"

namespace {

using namespace korvel;

// The dialog's view of the update worker.
class WorkerForDialog final : public DialogWorker {
public:
    explicit WorkerForDialog(UpdateWorker& w) : w_(w) {}
    bool postCommand(int32_t command, int32_t argument) override { return w_.postCommand(command, argument); }
    int stop(uint32_t timeoutMs) override { return static_cast<int>(w_.stop(timeoutMs)); }
    void setRequestedPort(const std::string& port) override { w_.setRequestedPort(port); }
    bool textChanged() override { return w_.job().textChanged(); }
    std::string takeText(int lines) override { return w_.job().takeText(lines); }
    bool progressChanged() override { return w_.job().progressChanged(); }
    int32_t takeProgress() override { return w_.job().takeProgress(); }

private:
    UpdateWorker& w_;
};

void showUsageBox(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), "KorvelUpdate", MB_OK | MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND);
}

std::vector<std::string> commandLineArguments() {
    // The runtime has already split the command line by the system's
    // quoting rules.
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i) args.emplace_back(__argv[i]);
    return args;
}

// The traffic log of option "l", when the link is the real channel.
void attachTrafficLog(UpdateWorker& worker, const std::string& path) {
    if (path.empty()) return;
    if (auto* channel = dynamic_cast<ChannelBase*>(&worker.byteLink())) channel->openLog(path);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    static Win32Host win32Host;
    installHost(&win32Host);
    setUsageSink(showUsageBox);

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    // The worker and its channel live for the whole run; the channel's I/O
    // threads start here and wait idle.
    static UpdateWorker worker(nullptr, statusMailbox(), UpdateOptions{}, win32Host);

    Settings& s = settings();
    if (!loadSettings(s, commandLineArguments(), "-/")) return 0;
    worker.setOptions(updateOptions(s));
    attachTrafficLog(worker, s.logFile);
    if (!worker.start()) return 0;

    WorkerForDialog dialogWorker(worker);
    runMainDialog(dialogWorker, statusMailbox(), PortList::instance(), s.port,
                  [](HWND h) { win32Host.setMainWindow(h); }, [](HWND owner) { AboutBox().run(owner); });
    return 0;
}

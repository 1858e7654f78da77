// The program's one window: a modal dialog with the port drop-down, the
// Update button, the text area, the progress bar and the status line. It
// never does device work itself; it queues commands to the update worker
// and polls the worker's screen text and progress on a 100 ms timer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/color_edit_win32.h"
#include "ui/port_combo_box_win32.h"

namespace korvel {

class PortList;
class StatusMailbox;

// What the dialog needs of the update worker.
class DialogWorker {
public:
    virtual ~DialogWorker() = default;
    virtual bool postCommand(int32_t command, int32_t argument) = 0;
    virtual int stop(uint32_t timeoutMs) = 0;
    virtual void setRequestedPort(const std::string& port) = 0;
    // The worker's screen text and progress, each with its changed flag.
    virtual bool textChanged() = 0;
    virtual std::string takeText(int lines) = 0;
    virtual bool progressChanged() = 0;
    virtual int32_t takeProgress() = 0;
};

class MainDialog {
public:
    static constexpr UINT_PTR kTimerId = 0x5001;
    static constexpr UINT kTimerPeriodMs = 100;
    static constexpr int kScreenLines = 22;
    static constexpr uint32_t kStopWaitMs = 1000;
    static constexpr int32_t kCmdLoadPackage = 3;
    static constexpr int32_t kCmdUpdate = 4;

    // configuredPort: the Settings port (shown in the drop-down's field at
    // the start, offered again on every drop-down).
    MainDialog(DialogWorker& worker, StatusMailbox& mailbox, PortList& ports, std::string configuredPort);
    ~MainDialog();
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // Runs the dialog modally (template 102 of the program's resources);
    // returns how it ended (IDCANCEL, or -1 when it could not be created).
    INT_PTR run(HWND owner = nullptr);
    // The same dialog without a modal loop of its own (the caller pumps the
    // messages and destroys the window); for tests.
    HWND createModeless(HWND owner = nullptr);

    // Called with the dialog's window when it is created and with null when
    // it is destroyed (the application's main window).
    std::function<void(HWND)> onWindow;
    // Shows the About box modally over the dialog's window, for the system
    // menu's About entry. The program hands in its own; without one the
    // entry does nothing.
    std::function<void(HWND)> onAbout;

    HWND hwnd() const { return hwnd_; }
    ColorEdit& statusLine() { return statusLine_; }
    ColorEdit& textArea() { return textArea_; }
    PortComboBox& portComboBox() { return portCombo_; }
    HWND progressBar() const { return progress_; }
    UINT_PTR timerId() const { return timerId_; }

    // The handlers, public so that a test can drive them without waiting
    // for the timer or the user.
    void onStart();
    void onStatus();
    void onJobDone(int resultCode);
    void onTimerTick();
    void onUpdateClicked();

    // Process-wide: ticks so far (drives blinking), and the re-entry
    // counter of the tick handler.
    static unsigned tickCounter();
    static void setTickCounter(unsigned value);
    static int& tickReentry();

private:
    static INT_PTR CALLBACK dialogProc(HWND, UINT, WPARAM, LPARAM);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool onInitDialog();
    void onCommand(WORD id, WORD code);
    void onDestroy();
    bool paintMinimized();
    void stopWorker();

    DialogWorker& worker_;
    StatusMailbox& mailbox_;
    ColorEdit statusLine_;
    ColorEdit textArea_;
    HWND progress_ = nullptr;
    PortComboBox portCombo_;
    std::string configuredPort_;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    UINT_PTR timerId_ = 0;
    HWND hwnd_ = nullptr;
};

// The modal run of the program: constructs the dialog, runs it until it is
// closed, stops the worker (1000 ms) and only then destroys the dialog.
// onWindow, onAbout: see MainDialog::onWindow and MainDialog::onAbout.
INT_PTR runMainDialog(DialogWorker& worker, StatusMailbox& mailbox, PortList& ports, const std::string& configuredPort,
                      std::function<void(HWND)> onWindow, std::function<void(HWND)> onAbout = nullptr);

}  // namespace korvel

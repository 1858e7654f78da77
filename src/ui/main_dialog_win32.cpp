/*
 * Runs the main dialog from its template and routes its messages to member handlers. dialogProc
 * finds the object through DWLP_USER, which is set from the WM_INITDIALOG parameter. onInitDialog
 * attaches the controls and posts WM_APP_START, whose handler starts the timer, makes this window
 * the mailbox owner and queues the package load. After that, each tick pulls the worker's screen
 * text and progress, WM_APP_STATUS pulls the status line from the mailbox, and WM_APP_JOBDONE
 * colours the text area by result. On destruction the worker is stopped, the mailbox owner is
 * cleared and the timer is killed.
 */
#include "ui/main_dialog_win32.h"

#include <commctrl.h>

#include <utility>

#include "channel/channel.h"
#include "platform/host.h"
#include "ports/port_list.h"
#include "protocol/job_context.h"
#include "ui/markup.h"
#include "ui/status_mailbox.h"
#include "ui/win32/reflect.h"
#include "ui/win32/resource.h"

namespace korvel {
namespace {

// Shared by every dialog in the process: the tick count drives the blink phase, and the re-entry
// count makes a tick that starts while another is running return at once.
unsigned gTickCounter = 0;
int gTickReentry = 0;

HINSTANCE programInstance() { return GetModuleHandleA(nullptr); }

}  // namespace

unsigned MainDialog::tickCounter() { return gTickCounter; }
void MainDialog::setTickCounter(unsigned value) { gTickCounter = value; }
int& MainDialog::tickReentry() { return gTickReentry; }

MainDialog::MainDialog(DialogWorker& worker, StatusMailbox& mailbox, PortList& ports, std::string configuredPort)
    : worker_(worker),
      mailbox_(mailbox),
      portCombo_(ports, configuredPort),
      configuredPort_(std::move(configuredPort)),
      icon_(LoadIconA(programInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME))),
      // The icon file's own small image for the title bar and the task bar,
      // sharper than the large one shrunk.
      smallIcon_(static_cast<HICON>(LoadImageA(programInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_DEFAULTCOLOR))) {
    portCombo_.friendlyNames = true;
}

MainDialog::~MainDialog() {
    // The window is gone by now (the modal run has returned). The large icon
    // is shared (LoadIcon); the small one was loaded for this dialog alone.
    statusLine_.detach();
    textArea_.detach();
    if (smallIcon_) DestroyIcon(smallIcon_);
}

INT_PTR MainDialog::run(HWND owner) {
    return DialogBoxParamA(programInstance(), MAKEINTRESOURCEA(IDD_KORVELUPDATE_DIALOG), owner,
                           &MainDialog::dialogProc, reinterpret_cast<LPARAM>(this));
}

HWND MainDialog::createModeless(HWND owner) {
    return CreateDialogParamA(programInstance(), MAKEINTRESOURCEA(IDD_KORVELUPDATE_DIALOG), owner,
                              &MainDialog::dialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK MainDialog::dialogProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    MainDialog* self = nullptr;
    // WM_INITDIALOG carries the object pointer passed to DialogBoxParamA or CreateDialogParamA,
    // and later messages read it back from DWLP_USER.
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<MainDialog*>(lParam);
        self->hwnd_ = h;
        SetWindowLongPtrA(h, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<MainDialog*>(GetWindowLongPtrA(h, DWLP_USER));
    }
    // Messages that arrive before WM_INITDIALOG find no object and return FALSE for default
    // handling.
    if (!self) return FALSE;
    INT_PTR r = self->handle(message, wParam, lParam);
    // The pointer is cleared after the last message, so nothing later can reach a dialog object
    // that may already be destroyed.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(h, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return r;
}

INT_PTR MainDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return onInitDialog();
    case WM_APP_START:
        onStart();
        return TRUE;
    case WM_APP_STATUS:
        onStatus();
        return TRUE;
    case WM_APP_JOBDONE:
        onJobDone(int(wParam));
        return TRUE;
    case WM_TIMER:
        // Only this dialog's own timer is handled, and other timer ids fall to default processing.
        if (wParam != kTimerId) return FALSE;
        onTimerTick();
        return TRUE;
    case WM_COMMAND:
        onCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_SYSCOMMAND:
        // The low four bits of a system command are reserved for the system, so they are masked
        // off before comparing.
        if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
            if (onAbout) onAbout(hwnd_);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        // Close box, system menu, Alt+F4: the worker stops first.
        stopWorker();
        EndDialog(hwnd_, IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        onDestroy();
        return FALSE;
    case WM_PAINT:
        return paintMinimized();
    case WM_QUERYDRAGICON:
        // One of the few messages whose answer is the procedure's return
        // value itself, not DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(icon_);
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // Colour requests go back to the control; only the ColorEdits answer.
        return reinterpret_cast<INT_PTR>(reflectCtlColor(message, wParam, lParam));
    default:
        return FALSE;
    }
}

bool MainDialog::onInitDialog() {
    if (onWindow) onWindow(hwnd_);

    // Attach the controls, then show the configured port in the field.
    statusLine_.attach(hwnd_, IDC_STATUS_LINE);
    textArea_.attach(hwnd_, IDC_TEXT_AREA);
    // The screen texts are laid out in columns.
    textArea_.useFixedPitch();
    progress_ = GetDlgItem(hwnd_, IDC_PROGRESS);
    portCombo_.attach(hwnd_, IDC_PORT_COMBO);
    portCombo_.setEditPort(configuredPort_);

    if (HMENU systemMenu = GetSystemMenu(hwnd_, FALSE)) {
        char text[256] = {};
        // The About entry and its separator are added only when the string resource loads and is
        // non-empty.
        if (LoadStringA(programInstance(), IDS_ABOUTBOX, text, sizeof text) > 0 && text[0] != '\0') {
            AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(systemMenu, MF_STRING, IDM_ABOUTBOX, text);
        }
    }
    SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    // Without its own small icon, the title bar falls back to the large one.
    SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ ? smallIcon_ : icon_));

    // Posting the start instead of doing it here means the timer and the first command begin only
    // after WM_INITDIALOG has returned.
    PostMessageA(hwnd_, WM_APP_START, 0, 0);
    return true;  // focus to the first tab stop, the drop-down
}

void MainDialog::onStart() {
    timerId_ = SetTimer(hwnd_, kTimerId, kTimerPeriodMs, nullptr);
    // The mailbox gets this window as its owner before any job is queued.
    mailbox_.SetOwner(hwnd_);
    worker_.postCommand(kCmdLoadPackage, 0);
}

void MainDialog::onStatus() {
    // acquire gives null when there is no text, and release is called only after a non-null
    // acquire, so each acquire is paired with exactly one release.
    const char* text = mailbox_.acquire();
    statusLine_.SetMarkupText(text ? text : "");
    if (text) mailbox_.release();
}

void MainDialog::onJobDone(int resultCode) {
    switch (resultCode) {
    case kUpdateSuccessful: textArea_.SetBackground(kMarkupGreen); break;
    case kNoUpdatePossible: textArea_.SetBackground(kMarkupYellow); break;
    // A finished load leaves the text area's colour as it is, while any code not listed counts as
    // a failure and turns it red.
    case kPackageLoaded: break;
    default: textArea_.SetBackground(kMarkupRed); break;
    }
}

void MainDialog::onTimerTick() {
    if (gTickReentry != 0) return;
    ++gTickReentry;

    if (worker_.textChanged()) {
        std::string text = worker_.takeText(kScreenLines);
        textArea_.SetMarkupText(text.c_str());
    }
    if (worker_.progressChanged() && progress_) {
        int32_t value = worker_.takeProgress();
        // Progress is capped at 100. A negative value hides the bar and resets it to 0, so the
        // next job starts from an empty bar.
        if (value > 100) value = 100;
        if (value < 0) {
            ShowWindow(progress_, SW_HIDE);
            SendMessageA(progress_, PBM_SETPOS, 0, 0);
        } else {
            SendMessageA(progress_, PBM_SETPOS, WPARAM(value), 0);
            // The range of 0 to 100 is set again each time the hidden bar becomes visible.
            if (!IsWindowVisible(progress_)) {
                SendMessageA(progress_, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
                ShowWindow(progress_, SW_SHOW);
            }
        }
    }
    ++gTickCounter;
    // The phase changes every fourth tick: at tick 4, 4 & 4 is non-zero and phase 0 shows; at tick
    // 8 it is zero and phase 1 shows; at tick 12 phase 0 shows again. With 100 ms ticks, each
    // phase lasts 400 ms.
    if (gTickCounter % 4 == 0) statusLine_.SetBlinkPhase(int(gTickCounter & 4));

    --gTickReentry;
}

void MainDialog::onUpdateClicked() {
    // The previous result colour is cleared (0 is the button face) before the update is queued.
    textArea_.SetBackground(0);
    worker_.postCommand(kCmdUpdate, 0);
}

void MainDialog::onCommand(WORD id, WORD code) {
    switch (id) {
    case IDC_UPDATE:
        if (code == BN_CLICKED) onUpdateClicked();
        break;
    case IDCANCEL:
        // Escape: ends the dialog; the worker stops on destruction.
        EndDialog(hwnd_, IDCANCEL);
        break;
    case IDC_PORT_COMBO:
        if (code == CBN_DROPDOWN) {
            portCombo_.onDropDown();
        } else if (code == CBN_EDITUPDATE) {
            // While the user types, before the field is redrawn.
            std::string port = portCombo_.typedPort();
            // Only text that passes the serial-port name check becomes the requested port, and
            // other typing is ignored.
            if (ChannelBase::isSerialPortName(port.c_str())) worker_.setRequestedPort(port);
        } else if (code == CBN_SELENDOK ||
                   (code == CBN_SELCHANGE && !SendMessageA(portCombo_.hwnd(), CB_GETDROPPEDSTATE, 0, 0))) {
            // A pick in the open list ends in CBN_SELENDOK; with the list
            // closed, the arrow keys change the selection directly.
            std::string port = portCombo_.chosenPort();
            if (ChannelBase::isSerialPortName(port.c_str())) worker_.setRequestedPort(port);
        }
        break;
    default:
        break;
    }
}

void MainDialog::stopWorker() { worker_.stop(kStopWaitMs); }

void MainDialog::onDestroy() {
    // WM_DESTROY also arrives when the window is destroyed without WM_CLOSE, so the worker is
    // stopped here too, and stop may therefore be called more than once.
    stopWorker();
    mailbox_.SetOwner(nullptr);
    if (timerId_ != 0) {
        KillTimer(hwnd_, timerId_);
        timerId_ = 0;
    }
    if (onWindow) onWindow(nullptr);
}

bool MainDialog::paintMinimized() {
    if (!IsIconic(hwnd_)) return false;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    SendMessageA(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd_, &client);
    int cx = GetSystemMetrics(SM_CXICON);
    int cy = GetSystemMetrics(SM_CYICON);
    // The icon is centred, and the +1 rounds an odd gap up: a client 69 pixels wide with a
    // 32-pixel icon gives x = (37 + 1) / 2 = 19.
    int x = (client.right - client.left - cx + 1) / 2;
    int y = (client.bottom - client.top - cy + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(hwnd_, &ps);
    return true;
}

INT_PTR runMainDialog(DialogWorker& worker, StatusMailbox& mailbox, PortList& ports, const std::string& configuredPort,
                      std::function<void(HWND)> onWindow, std::function<void(HWND)> onAbout) {
    MainDialog dialog(worker, mailbox, ports, configuredPort);
    dialog.onWindow = std::move(onWindow);
    dialog.onAbout = std::move(onAbout);
    INT_PTR result = dialog.run();
    // The worker stops while the dialog object still exists: a job that is
    // still ending may yet report to it.
    worker.stop(MainDialog::kStopWaitMs);
    return result;
}

}  // namespace korvel

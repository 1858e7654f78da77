/*
 * Fills and reads the port drop-down through combo-box messages, converting between port names and
 * their shown forms with the port list's helpers. A port is added only when its shown form is
 * missing, and it is added at the end, so repeated drop-downs do not duplicate entries. The
 * configured port is added last and selected.
 */
#include "ui/port_combo_box_win32.h"

#include <utility>
#include <vector>

#include "ports/port_list.h"

namespace korvel {
namespace {

std::string windowText(HWND h) {
    int n = GetWindowTextLengthA(h);
    if (n <= 0) return {};
    std::vector<char> buffer(size_t(n) + 1);
    int got = GetWindowTextA(h, buffer.data(), n + 1);
    // got may be shorter than n if the text shrank between the two calls, so only the characters
    // actually copied are kept.
    return std::string(buffer.data(), got > 0 ? size_t(got) : 0);
}

}  // namespace

PortComboBox::PortComboBox(PortList& list, std::string configuredPort)
    : list_(list), configuredPort_(std::move(configuredPort)) {}

bool PortComboBox::attach(HWND dialog, int id) {
    hwnd_ = GetDlgItem(dialog, id);
    return hwnd_ != nullptr;
}

std::string PortComboBox::displayForm(const std::string& portText) const {
    return portDisplayForm(list_, portText, friendlyNames);
}

void PortComboBox::addPort(const std::string& portText, bool select) {
    if (!hwnd_) return;
    const std::string shown = displayForm(portText);
    // The exact search compares shown forms, and a start index of -1 searches the whole list from
    // the top.
    LRESULT index = SendMessageA(hwnd_, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(shown.c_str()));
    if (index == CB_ERR) {
        // Inserting at the end keeps the order of the port list although the
        // control carries the sort style.
        index = SendMessageA(hwnd_, CB_INSERTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(shown.c_str()));
    }
    // A failed insert returns CB_ERR or CB_ERRSPACE, which are both negative, so nothing is
    // selected in that case.
    if (select && index >= 0) SendMessageA(hwnd_, CB_SETCURSEL, WPARAM(index), 0);
}

void PortComboBox::onDropDown() {
    for (size_t i = 0; i < list_.count(); ++i) addPort(list_.comName(i), false);
    if (!configuredPort_.empty()) addPort(configuredPort_, true);
}

void PortComboBox::setEditPort(const std::string& portText) {
    if (hwnd_) SetWindowTextA(hwnd_, displayForm(portText).c_str());
}

std::string PortComboBox::typedPort() const {
    if (!hwnd_) return {};
    return korvel::typedPort(list_, windowText(hwnd_));
}

std::string PortComboBox::chosenPort() const {
    if (!hwnd_) return {};
    LRESULT index = SendMessageA(hwnd_, CB_GETCURSEL, 0, 0);
    // With no current selection the result is an empty string.
    if (index == CB_ERR) return {};
    LRESULT length = SendMessageA(hwnd_, CB_GETLBTEXTLEN, WPARAM(index), 0);
    if (length == CB_ERR) return {};
    std::vector<char> buffer(size_t(length) + 1);
    SendMessageA(hwnd_, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(buffer.data()));
    return korvel::chosenPort(list_, buffer.data());
}

}  // namespace korvel

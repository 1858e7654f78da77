// The port drop-down: an editable combo box whose list comes from PortList.
// It shows friendly names, and translates what the user typed or picked
// back to a COM name (or to the text itself, for a TCP address).
#pragma once

#include <windows.h>

#include <string>

namespace korvel {

class PortList;

class PortComboBox {
public:
    // list: the ports offered; configuredPort: the Settings port, offered and
    // selected again on every drop-down when not empty.
    PortComboBox(PortList& list, std::string configuredPort);

    bool attach(HWND dialog, int id);
    HWND hwnd() const { return hwnd_; }

    // Show friendly names (true) or COM names in the list and the field.
    bool friendlyNames = true;

    // The text the drop-down shows for a port text.
    std::string displayForm(const std::string& portText) const;
    // Adds the display form of portText unless an item with that text
    // exists (exact search, ignoring case); optionally selects it.
    void addPort(const std::string& portText, bool select);
    // The list is about to drop down: offer every known port, then the
    // configured one, selected.
    void onDropDown();
    // The edit field shows the display form of portText.
    void setEditPort(const std::string& portText);
    // The port the edit field's text stands for (the text when unknown).
    std::string typedPort() const;
    // The port of the selected item, "" when none or unknown.
    std::string chosenPort() const;

private:
    PortList& list_;
    std::string configuredPort_;
    HWND hwnd_ = nullptr;
};

}  // namespace korvel

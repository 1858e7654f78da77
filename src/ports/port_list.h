// The serial ports of the PC with the names the system shows for them, read
// once from the registry: the serial device map for the ports present, the
// device enumeration tree for friendly names. Translates whatever the user
// typed or picked back to a plain COM name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class RegistryReader;

// One entry of the enumeration table; number 0 marks an empty entry.
struct PortRecord {
    uint32_t number;
    char name[256];
};

inline constexpr size_t kMaxPorts = 128;

// Fills table (zeroed here) from the registry: stage A, the device map, then
// stage B, the enumeration tree (nt: the NT family's layout and presence
// test). Filled entries come first, sorted by number. Returns their count.
size_t enumeratePorts(RegistryReader& registry, bool nt, PortRecord (&table)[kMaxPorts]);

// Asks the registry's host for its platform family; false when not NT or
// when the system would not say.
bool queryNtFamily(RegistryReader& registry);

// The platform family found by the last PortList build (false before).
bool isNtFamily();

class PortList {
public:
    // The process's list, built from the system registry on the first call.
    static PortList& instance();

    // An empty list; build() fills it.
    PortList() = default;
    // Builds at once from registry (tests, and instance()).
    explicit PortList(RegistryReader& registry);

    void build(RegistryReader& registry);
    bool built() const { return built_; }

    size_t count() const { return comNames_.size(); }
    const std::string& comName(size_t i) const { return comNames_.at(i); }
    std::optional<std::string> friendlyName(size_t i) const;
    // Friendly name when it is not empty, else the COM name.
    std::optional<std::string> displayName(size_t i) const;

    // The index of the entry that text stands for (COM name, then friendly
    // name, then a COM name found inside the text), or count() when none.
    size_t FindPort(const std::string& text) const;
    std::optional<std::string> comNameOf(const std::string& text) const;

    // Appends a pair unless its COM name (ignoring case) is already listed.
    void add(const std::string& comName, const std::string& friendlyName);

    // Finds the first COM name inside text that names a port (blanks may
    // stand before its number; not followed by a letter, '@' or '_'),
    // ignoring case; on success text becomes "COM<n>".
    static bool NormalizeComName(std::string& text);

private:
    std::vector<std::string> comNames_;
    std::vector<std::string> friendlyNames_;
    bool built_ = false;
};

// What the port drop-down shows for a port text: the known entry's display
// name (friendly) or COM name (not friendly), else the text itself.
std::string portDisplayForm(const PortList& list, const std::string& text, bool friendly);
// The port a typed text means: a known entry's COM name, else the text.
std::string typedPort(const PortList& list, const std::string& text);
// The port a picked list item means: a known entry's COM name, else "".
std::string chosenPort(const PortList& list, const std::string& text);

}  // namespace korvel

/*
 * Reads the COM ports from the registry into a fixed table of 128 records. Ports come first from
 * the serial device map, then from the instance keys of the enumeration tree, which supply
 * PORTNAME and FriendlyName. The filled records are copied into PortList, whose two vectors hold
 * COM and friendly names at the same index. The lookups map a COM name, a friendly name or a text
 * containing a COM name back to an entry.
 */
#include "ports/port_list.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "channel/port_name.h"
#include "ports/registry.h"

namespace korvel {
namespace {

std::atomic<bool> ntFamily{false};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Copies at most 255 characters and always terminates, so a longer name is cut.
void setName(PortRecord& r, const std::string& name) {
    size_t n = std::min(name.size(), sizeof r.name - 1);
    std::memcpy(r.name, name.data(), n);
    r.name[n] = '\0';
}

void appendEntry(PortRecord (&table)[kMaxPorts], size_t& count, uint32_t number, const std::string& name) {
    table[count].number = number;
    setName(table[count], name);
    ++count;
}

// Zeroes the records past count, then sorts the filled ones by number; the stable sort keeps
// records with equal numbers in the order they were added.
void sortFilled(PortRecord (&table)[kMaxPorts], size_t count) {
    for (size_t i = count; i < kMaxPorts; ++i) table[i] = PortRecord{};
    std::stable_sort(table, table + count,
                     [](const PortRecord& a, const PortRecord& b) { return a.number < b.number; });
}

// Stage A: the ports the system lists in its serial device map.
void readDeviceMap(RegistryReader& registry, PortRecord (&table)[kMaxPorts], size_t& count) {
    auto key = registry.open("Hardware\\devicemap\\serialcomm");
    if (!key) return;
    const size_t before = count;
    // index is capped too, so at most 128 values are examined even when many are skipped.
    for (uint32_t index = 0; index < kMaxPorts && count < kMaxPorts; ++index) {
        std::string name;
        RegEnum e = key->valueName(index, name);
        if (e == RegEnum::NoMoreItems) break;
        if (e != RegEnum::Ok) continue;
        std::string data;
        if (key->readString(name, data) != RegRead::Ok) continue;
        // The data is the port's COM name; a leading zero is dropped (COM03 is COM3).
        const int number = comNameNumber(data);
        if (!isComPortNumber(number)) continue;
        appendEntry(table, count, static_cast<uint32_t>(number), comName(number));
    }
    key.reset();
    if (count > before) sortFilled(table, count);
}

// One instance key of the enumeration tree: a port with its friendly name.
void readInstance(RegistryReader& registry, RegistryReader::Key& instance, const std::string& path, bool nt,
                  PortRecord (&table)[kMaxPorts], size_t& count, bool& appended) {
    std::string portName;
    RegRead r;
    // The NT layout keeps PORTNAME in the instance's Device Parameters subkey, opened by full
    // path; otherwise it is a value of the instance key itself.
    if (nt) {
        auto params = registry.open(path + "\\Device Parameters");
        if (!params) return;
        r = params->readString("PORTNAME", portName);
    } else {
        r = instance.readString("PORTNAME", portName);
    }
    if (r != RegRead::Ok) return;
    const int number = comNameNumber(portName);
    if (!isComPortNumber(number)) return;

    bool present = true;
    // On NT a port counts as present only when the instance has a Control subkey; presence matters
    // only for new entries.
    if (nt) present = registry.open(path + "\\Control") != nullptr;

    std::string friendly;
    // An instance without a readable FriendlyName is skipped, even for a port already listed.
    if (instance.readString("FriendlyName", friendly) != RegRead::Ok) return;

    // A port already listed, e.g. COM3 from the device map, gets the friendly name in place of its
    // name; only the first record with that number is renamed.
    for (size_t i = 0; i < count; ++i) {
        if (table[i].number == static_cast<uint32_t>(number)) {
            setName(table[i], friendly);
            return;
        }
    }
    // Appended only when the port is present and room is left; an empty friendly name falls back
    // to the COM name.
    if (present && count < kMaxPorts) {
        appendEntry(table, count, static_cast<uint32_t>(number), friendly.empty() ? comName(number) : friendly);
        appended = true;
    }
}

// Calls visit(key, path) for every subkey of key that opens.
template <typename Visit>
void forEachSubkey(RegistryReader& registry, RegistryReader::Key& key, const std::string& path, size_t& count,
                   Visit visit) {
    // count is shared by reference, so once the table fills, every nesting level stops.
    for (uint32_t index = 0; count < kMaxPorts; ++index) {
        std::string name;
        RegEnum e = key.subkeyName(index, name);
        if (e == RegEnum::NoMoreItems) break;
        if (e != RegEnum::Ok) continue;
        std::string childPath = path + "\\" + name;
        auto child = registry.open(childPath);
        if (!child) continue;
        visit(*child, childPath);
    }
}

// Stage B: the device enumeration tree (enumerator, device, instance).
void readEnumTree(RegistryReader& registry, bool nt, PortRecord (&table)[kMaxPorts], size_t& count) {
    if (count >= kMaxPorts) return;
    const std::string rootPath = nt ? "System\\CurrentControlSet\\Enum" : "Enum";
    auto root = registry.open(rootPath);
    if (!root) return;
    bool appended = false;
    // The three levels are enumerator, device and instance. Only the third is read, and it is
    // given its full path so that readInstance can open subkeys below it.
    forEachSubkey(registry, *root, rootPath, count, [&](RegistryReader::Key& enumerator, const std::string& p1) {
        forEachSubkey(registry, enumerator, p1, count, [&](RegistryReader::Key& device, const std::string& p2) {
            forEachSubkey(registry, device, p2, count, [&](RegistryReader::Key& instance, const std::string& p3) {
                readInstance(registry, instance, p3, nt, table, count, appended);
            });
        });
    });
    // Renaming in place keeps the order, so only an append needs a new sort.
    if (appended) sortFilled(table, count);
}

}  // namespace

size_t enumeratePorts(RegistryReader& registry, bool nt, PortRecord (&table)[kMaxPorts]) {
    std::memset(table, 0, sizeof table);
    size_t count = 0;
    readDeviceMap(registry, table, count);
    readEnumTree(registry, nt, table, count);
    return count;
}

bool queryNtFamily(RegistryReader& registry) {
    uint32_t id = 0;
    // A platform id of 2 or more counts as NT; id 1 gives false.
    return registry.platformId(id) && id >= 2;
}

bool isNtFamily() { return ntFamily.load(); }

PortList& PortList::instance() {
    // Built once, on the first call; C++ runs this initialization once even when several threads
    // call.
    static PortList list(systemRegistry());
    return list;
}

PortList::PortList(RegistryReader& registry) { build(registry); }

void PortList::build(RegistryReader& registry) {
    const bool nt = queryNtFamily(registry);
    // Stored before enumerating, so isNtFamily reports this build's family even when no port is
    // found.
    ntFamily.store(nt);
    // On the heap: 128 records of 260 bytes are a lot for the stack of a
    // dialog handler.
    struct Table {
        PortRecord records[kMaxPorts];
    };
    auto table = std::make_unique<Table>();
    const size_t n = enumeratePorts(registry, nt, table->records);
    // Stops early at a record with number 0. The COM name is rebuilt from the number; the friendly
    // name is the record's name, which for a device-map port not renamed in stage B is its COM
    // name.
    for (size_t i = 0; i < n && table->records[i].number != 0; ++i)
        add(korvel::comName(static_cast<int>(table->records[i].number)), table->records[i].name);
    built_ = true;
}

void PortList::add(const std::string& comName, const std::string& friendlyName) {
    // Duplicates, compared ignoring case, are dropped together with their friendly name, which
    // keeps both vectors the same length.
    for (const auto& c : comNames_)
        if (equalNoCase(c, comName)) return;
    std::string up = comName;
    for (char& c : up) c = upper(c);
    comNames_.push_back(up);
    friendlyNames_.push_back(friendlyName);
}

std::optional<std::string> PortList::friendlyName(size_t i) const {
    if (i >= count()) return std::nullopt;
    return friendlyNames_[i];
}

std::optional<std::string> PortList::displayName(size_t i) const {
    if (i >= count()) return std::nullopt;
    return friendlyNames_[i].empty() ? comNames_[i] : friendlyNames_[i];
}

// Three passes, and the first match wins. 'com3' matches COM3 in the first; 'USB Serial Port
// (COM3)' matches the entry with that friendly name in the second; 'com 3' matches in the third
// once normalized to comName(3).
size_t PortList::FindPort(const std::string& text) const {
    for (size_t i = 0; i < count(); ++i)
        if (equalNoCase(comNames_[i], text)) return i;
    // An empty friendly name is no name: an emptied edit field must not
    // pick the first port that lacks one.
    for (size_t i = 0; i < count(); ++i)
        if (!friendlyNames_[i].empty() && equalNoCase(friendlyNames_[i], text)) return i;
    std::string normalized = text;
    if (NormalizeComName(normalized)) {
        for (size_t i = 0; i < count(); ++i)
            if (equalNoCase(comNames_[i], normalized)) return i;
    }
    return count();
}

std::optional<std::string> PortList::comNameOf(const std::string& text) const {
    size_t i = FindPort(text);
    if (i >= count()) return std::nullopt;
    return comNames_[i];
}

bool PortList::NormalizeComName(std::string& text) {
    std::string up = text;
    for (char& c : up) c = upper(c);
    // Tries each COM in turn, resuming after its three letters when one is rejected: in 'COM1A
    // COM2', COM1 is glued to A, so COM2 is taken.
    for (size_t at = up.find("COM"); at != std::string::npos; at = up.find("COM", at + 3)) {
        // In a friendly name or a typed text blanks may stand before the number.
        size_t digits = at + 3;
        while (digits < up.size() && isBlank(up[digits])) ++digits;
        size_t end = digits;
        while (end < up.size() && isDigit(up[end])) ++end;
        // Glued to a word or an address ("COM1A", "COM1@host", "COM1_x"): not a port.
        if (end < up.size() && (isAlpha(up[end]) || up[end] == '@' || up[end] == '_')) continue;
        // Rebuilt from COM and the digits alone, so the blanks between them never reach
        // comNameNumber.
        const int number = comNameNumber("COM" + up.substr(digits, end - digits));
        if (!isComPortNumber(number)) continue;
        text = korvel::comName(number);
        return true;
    }
    return false;
}

std::string portDisplayForm(const PortList& list, const std::string& text, bool friendly) {
    size_t i = list.FindPort(text);
    if (i >= list.count()) return text;
    return friendly ? *list.displayName(i) : list.comName(i);
}

std::string typedPort(const PortList& list, const std::string& text) {
    auto com = list.comNameOf(text);
    return com ? *com : text;
}

std::string chosenPort(const PortList& list, const std::string& text) {
    auto com = list.comNameOf(text);
    // Unlike typedPort, an unknown pick yields an empty string, not the text.
    return com ? *com : std::string();
}

}  // namespace korvel

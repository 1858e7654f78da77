#include "ports/port_list.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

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

// A port number from a text such as "COM3": up to three non-blank characters
// are skipped, then a decimal number follows (blanks before it allowed).
// Written out instead of sscanf("%*3s%d") so that an overlong number cannot
// overflow; a negative or overflowing number does not count as read.
bool scanPortNumber(const std::string& text, uint32_t& number) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t skipped = 0;
    while (i < text.size() && skipped < 3 && !isBlank(text[i])) ++i, ++skipped;
    if (skipped == 0) return false;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') return false;
        ++i;
    }
    if (i >= text.size() || !isDigit(text[i])) return false;
    uint64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > 0x7FFFFFFF) return false;
    }
    number = uint32_t(value);
    return true;
}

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

std::string comText(uint32_t number) {
    std::string s = "COM";
    s += std::to_string(number);
    return s;
}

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
    for (uint32_t index = 0; index < kMaxPorts && count < kMaxPorts; ++index) {
        std::string name;
        RegEnum e = key->valueName(index, name);
        if (e == RegEnum::NoMoreItems) break;
        if (e != RegEnum::Ok) continue;
        std::string data;
        if (key->readString(name, data) != RegRead::Ok) continue;
        uint32_t number = 0;
        if (!scanPortNumber(data, number) || number == 0) continue;
        appendEntry(table, count, number, comText(number));
    }
    key.reset();
    if (count > before) sortFilled(table, count);
}

// One instance key of the enumeration tree: a port with its friendly name.
void readInstance(RegistryReader& registry, RegistryReader::Key& instance, const std::string& path, bool nt,
                  PortRecord (&table)[kMaxPorts], size_t& count, bool& appended) {
    std::string portName;
    RegRead r;
    if (nt) {
        auto params = registry.open(path + "\\Device Parameters");
        if (!params) return;
        r = params->readString("PORTNAME", portName);
    } else {
        r = instance.readString("PORTNAME", portName);
    }
    if (r != RegRead::Ok) return;
    if (portName.size() < 3 || portName.size() > 6 || !equalNoCase(portName.substr(0, 3), "COM")) return;
    uint32_t number = 0;
    if (!scanPortNumber(portName, number)) return;

    bool present = true;
    if (nt) present = registry.open(path + "\\Control") != nullptr;

    std::string friendly;
    if (instance.readString("FriendlyName", friendly) != RegRead::Ok) return;

    for (size_t i = 0; i < count; ++i) {
        if (table[i].number == number) {
            setName(table[i], friendly);
            return;
        }
    }
    if (number != 0 && present && count < kMaxPorts) {
        appendEntry(table, count, number, friendly.empty() ? comText(number) : friendly);
        appended = true;
    }
}

// Calls visit(key, path) for every subkey of key that opens.
template <typename Visit>
void forEachSubkey(RegistryReader& registry, RegistryReader::Key& key, const std::string& path, size_t& count,
                   Visit visit) {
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
    forEachSubkey(registry, *root, rootPath, count, [&](RegistryReader::Key& enumerator, const std::string& p1) {
        forEachSubkey(registry, enumerator, p1, count, [&](RegistryReader::Key& device, const std::string& p2) {
            forEachSubkey(registry, device, p2, count, [&](RegistryReader::Key& instance, const std::string& p3) {
                readInstance(registry, instance, p3, nt, table, count, appended);
            });
        });
    });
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
    return registry.platformId(id) && id >= 2;
}

bool isNtFamily() { return ntFamily.load(); }

PortList& PortList::instance() {
    static PortList list(systemRegistry());
    return list;
}

PortList::PortList(RegistryReader& registry) { build(registry); }

void PortList::build(RegistryReader& registry) {
    const bool nt = queryNtFamily(registry);
    ntFamily.store(nt);
    // On the heap: 128 records of 260 bytes are a lot for the stack of a
    // dialog handler.
    struct Table {
        PortRecord records[kMaxPorts];
    };
    auto table = std::make_unique<Table>();
    const size_t n = enumeratePorts(registry, nt, table->records);
    for (size_t i = 0; i < n && table->records[i].number != 0; ++i)
        add(comText(table->records[i].number), table->records[i].name);
    built_ = true;
}

void PortList::add(const std::string& comName, const std::string& friendlyName) {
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
    for (size_t at = up.find("COM"); at != std::string::npos; at = up.find("COM", at + 3)) {
        size_t i = at + 3;
        while (i < up.size() && isBlank(up[i])) ++i;
        bool negative = false;
        if (i < up.size() && (up[i] == '+' || up[i] == '-')) negative = up[i++] == '-';
        if (i >= up.size() || !isDigit(up[i])) continue;
        uint64_t value = 0;
        for (; i < up.size() && isDigit(up[i]); ++i)
            if (value <= 256) value = value * 10 + uint64_t(up[i] - '0');
        if (i < up.size()) {
            char next = up[i];
            if (isAlpha(next) || isDigit(next) || next == '@' || next == '_') continue;
        }
        if (negative || value < 1 || value > 256) continue;
        text = comText(uint32_t(value));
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
    return com ? *com : std::string();
}

}  // namespace korvel

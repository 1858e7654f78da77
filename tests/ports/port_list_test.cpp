/*
 * Tests how the serial-port list is built from a registry and then used. PortList and
 * enumeratePorts read a FakeRegistry that helpers fill with device-map values and with instance
 * keys in either enumeration layout. Each BuildCase gives the expected list of COM names and
 * friendly names in list order. Further tests cover the table limit and friendly names at the read
 * limit. Others cover lookup by COM name or friendly text, COM-name normalization and the forms
 * shown in, typed into and chosen from the port drop-down. On Windows one test runs the real
 * registry reader against the running system.
 */
#include "ports/port_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_registry.h"

namespace korvel {
namespace {

using test::FakeRegistry;

const char* const kMap = "Hardware\\devicemap\\serialcomm";
const char* const kNtEnum = "System\\CurrentControlSet\\Enum";

// The value name is free and only enumerated; the data is what is parsed as the COM name.
void mapPort(FakeRegistry& r, const std::string& valueName, const std::string& data, bool isString = true) {
    r.value(kMap, valueName, data, isString);
}

// An NT-layout instance key: PORTNAME under "Device Parameters", presence by
// the "Control" subkey, FriendlyName on the instance itself.
void ntInstance(FakeRegistry& r, const std::string& where, const std::string& portName,
                std::optional<std::string> friendly, bool present = true) {
    // The caller supplies the rest of the path; every case below passes three components below the
    // Enum root.
    const std::string path = std::string(kNtEnum) + "\\" + where;
    r.value(path + "\\Device Parameters", "PORTNAME", portName);
    if (friendly) r.value(path, "FriendlyName", *friendly);
    // Only the existence of the Control subkey matters, so it gets no values.
    if (present) r.key(path + "\\Control");
}

// The older layout: everything on the instance key, no presence test.
void legacyInstance(FakeRegistry& r, const std::string& where, const std::string& portName,
                    const std::string& friendly) {
    // No CurrentControlSet prefix; the cases below have this layout read only when the platform id
    // is 1 or cannot be read.
    const std::string path = "Enum\\" + where;
    r.value(path, "PORTNAME", portName);
    r.value(path, "FriendlyName", friendly);
}

// Avoids "literal" + std::string&&, which trips a false -Wrestrict in GCC 12.
std::string numbered(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entriesOf(const PortList& list) {
    Entries e;
    // Dereferences friendlyName(i) without a check, so every index below count() is expected to
    // carry one; map-only ports carry their COM name there.
    for (size_t i = 0; i < list.count(); ++i) e.emplace_back(list.comName(i), *list.friendlyName(i));
    return e;
}

// name becomes the gtest parameter suffix, setup fills the fake registry, and expected holds (COM
// name, friendly name) pairs in list order.
struct BuildCase {
    const char* name;
    std::function<void(FakeRegistry&)> setup;
    Entries expected;
};

class PortListBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(PortListBuild, ListsPortsWithFriendlyNames) {
    FakeRegistry r;
    GetParam().setup(r);
    // Constructing from the reader runs the whole enumeration; built() must be true even when the
    // registry is empty.
    PortList list(r);
    EXPECT_TRUE(list.built());
    EXPECT_EQ(entriesOf(list), GetParam().expected);
}

const BuildCase kBuildCases[] = {
    {"NoRegistryKeys", [](FakeRegistry&) {}, {}},
    {"MapAndTreeMerge",
     [](FakeRegistry& r) {
         // The value name is a device path, but only the data COM3 counts; the tree instance for
         // the same port supplies the friendly name, so one merged entry results.
         mapPort(r, "\\Device\\Serial2", "COM3");
         ntInstance(r, "USB\\VID_1\\5&1", "COM3", "USB Serial Port (COM3)");
     },
     {{"COM3", "USB Serial Port (COM3)"}}},
    {"NumericOrder",
     [](FakeRegistry& r) {
         // Sorting is by port number, not by text, so COM10 ends up after COM2.
         mapPort(r, "a", "COM10");
         mapPort(r, "b", "COM2");
         mapPort(r, "c", "COM1");
     },
     {{"COM1", "COM1"}, {"COM2", "COM2"}, {"COM10", "COM10"}}},
    {"MapValueWithoutNumberSkipped",
     [](FakeRegistry& r) {
         mapPort(r, "a", "CNCA0");
         mapPort(r, "b", "COM4");
     },
     {{"COM4", "COM4"}}},
    {"MapValueZeroNegativeOrHugeSkipped",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM0");
         mapPort(r, "b", "COM-5");
         // A zero, a minus sign and a number too large to parse each drop only their own value;
         // COM6 still loads.
         mapPort(r, "c", "COM99999999999");
         mapPort(r, "d", "COM6");
     },
     {{"COM6", "COM6"}}},
    {"MapDataIsNotKeptLeadingZeroDropped", [](FakeRegistry& r) { mapPort(r, "a", "COM03"); }, {{"COM3", "COM3"}}},
    {"MapNonStringAndOverlongSkipped",
     [](FakeRegistry& r) {
         // A non-string value, an overlong value name and overlong data each lose only their own
         // entry; enumeration goes on and still finds ok.
         mapPort(r, "bin", "COM7", false);
         mapPort(r, std::string(300, 'n'), "COM8");  // name too long: that index only
         mapPort(r, "long", "COM9" + std::string(300, ' '));
         mapPort(r, "ok", "COM2");
     },
     {{"COM2", "COM2"}}},
    {"DuplicateMapValuesGiveOneEntry",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM5");
         mapPort(r, "b", "COM5");
     },
     {{"COM5", "COM5"}}},
    {"AbsentDeviceLendsNameButAddsNothing",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM1");
         // Instances without a Control subkey add nothing, but their friendly name still replaces
         // the map's for a port the map lists: COM1 is renamed and COM2 never appears.
         ntInstance(r, "ACPI\\PNP0501\\0", "COM1", "Communications Port (COM1)", false);
         ntInstance(r, "ACPI\\PNP0501\\1", "COM2", "Communications Port (COM2)", false);
     },
     {{"COM1", "Communications Port (COM1)"}}},
    {"PresentTreeOnlyPortsAppendedSorted",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM4");
         // A present tree-only port is appended and the whole list is sorted by number, giving 1,
         // 4, 12.
         ntInstance(r, "FTDIBUS\\X\\0000", "COM12", "USB Serial Port (COM12)");
         ntInstance(r, "ACPI\\PNP0501\\0", "COM1", "");  // empty friendly name: shown as COM1
     },
     {{"COM1", "COM1"}, {"COM4", "COM4"}, {"COM12", "USB Serial Port (COM12)"}}},
    {"EmptyFriendlyNameReplacesMapName",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM3");
         // The tree's empty friendly name overrides the map's COM3 here, unlike a tree-only port
         // with an empty name, which is shown as its COM name.
         ntInstance(r, "X\\Y\\Z", "COM3", "");
     },
     {{"COM3", ""}}},
    {"PortNameRules",
     [](FakeRegistry& r) {
         // PORTNAME must be COM plus a non-zero number, case-insensitive and stored upper case;
         // COM1234, LPT1, COMx and COM0 are rejected, and an instance without FriendlyName is
         // dropped.
         ntInstance(r, "A\\B\\1", "COM1234", "too long");
         ntInstance(r, "A\\B\\2", "LPT1", "printer");
         ntInstance(r, "A\\B\\3", "com7", "lower case (COM7)");
         ntInstance(r, "A\\B\\4", "COMx", "no number");
         ntInstance(r, "A\\B\\5", "COM8", std::nullopt);  // no FriendlyName: skipped
         ntInstance(r, "A\\B\\6", "COM0", "zero");
     },
     {{"COM7", "lower case (COM7)"}}},
    {"UnopenableKeysAreSkipped",
     [](FakeRegistry& r) {
         ntInstance(r, "A\\B\\1", "COM1", "one");
         ntInstance(r, "A\\C\\1", "COM2", "two");
         // Locking the A\B device key hides its instance, and locking one instance's Device
         // Parameters hides COM3; the A\C branch still yields COM2.
         r.locked(std::string(kNtEnum) + "\\A\\B");
         ntInstance(r, "D\\E\\1", "COM3", "three");
         r.locked(std::string(kNtEnum) + "\\D\\E\\1\\Device Parameters");
     },
     {{"COM2", "two"}}},
    {"LockedDeviceMapStillWalksTree",
     [](FakeRegistry& r) {
         mapPort(r, "a", "COM1");
         // The map exists but cannot be opened, so its COM1 is lost, yet the tree walk still runs
         // and supplies COM2.
         r.locked(kMap);
         ntInstance(r, "A\\B\\1", "COM2", "two");
     },
     {{"COM2", "two"}}},
    {"OtherFamilyReadsInstanceKeyWithoutPresenceTest",
     [](FakeRegistry& r) {
         // Platform id 1 selects the older layout under Enum with no presence test; the legacy
         // COM2 lends its friendly name to the map's COM2, and the NT-layout instance is not read.
         r.setPlatform(true, 1);
         mapPort(r, "a", "COM2");
         legacyInstance(r, "BIOS\\*PNP0501\\0", "COM1", "Communications Port (COM1)");
         legacyInstance(r, "BIOS\\*PNP0501\\1", "COM2", "Modem port (COM2)");
         ntInstance(r, "A\\B\\1", "COM9", "NT layout is not read");
     },
     {{"COM1", "Communications Port (COM1)"}, {"COM2", "Modem port (COM2)"}}},
    {"UnknownPlatformCountsAsOtherFamily",
     [](FakeRegistry& r) {
         // When the platform id cannot be read, the older layout is used as well.
         r.setPlatform(false, 0);
         legacyInstance(r, "BIOS\\*PNP0501\\0", "COM1", "legacy");
         ntInstance(r, "A\\B\\1", "COM9", "nt");
     },
     {{"COM1", "legacy"}}},
};

// Each instantiation is named after BuildCase::name, so a failure reads as
// Cases/PortListBuild.<name>.
INSTANTIATE_TEST_SUITE_P(Cases, PortListBuild, testing::ValuesIn(kBuildCases),
                         [](const testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(PortListBuild, FullDeviceMapSkipsTreeAndCapsTable) {
    FakeRegistry r;
    // Value vi maps COM(141 - i), so v1 is COM140 and v140 is COM1; 140 values are more than the
    // table holds.
    for (int i = 1; i <= 140; ++i) mapPort(r, numbered("v", i), numbered("COM", 141 - i));
    ntInstance(r, "A\\B\\1", "COM3", "never read");
    // The helpers never call open, so after this reset only the enumeration's opens are counted.
    r.opens = 0;
    PortRecord table[kMaxPorts];
    // The caller's table has kMaxPorts records and the return value is how many were filled; once
    // the map fills it, the tree is not opened at all.
    EXPECT_EQ(enumeratePorts(r, true, table), kMaxPorts);
    EXPECT_EQ(r.opens, 1);  // only the device map
    // Only the first 128 values are looked at (COM140 down to COM13), sorted.
    EXPECT_EQ(table[0].number, 13u);
    EXPECT_EQ(table[127].number, 140u);
    EXPECT_STREQ(table[0].name, "COM13");
}

TEST(PortListBuild, TreeStopsWhenTableFills) {
    FakeRegistry r;
    // 127 map ports leave exactly one free slot: COM200 takes it and COM201 is never added.
    for (int i = 1; i <= 127; ++i) mapPort(r, numbered("v", i), numbered("COM", i));
    ntInstance(r, "A\\B\\1", "COM200", "first new");
    ntInstance(r, "A\\B\\2", "COM201", "second new");
    PortList list(r);
    ASSERT_EQ(list.count(), kMaxPorts);
    // Index 127 is the last slot, held by the first tree-only port.
    EXPECT_EQ(list.comName(127), "COM200");
}

// A friendly name reaches the 256-byte record only through the 255-byte
// value read: 254 characters and the terminator come through whole, a longer
// value fails the read and its instance is skipped, so no name is ever cut
// short or runs past the record.
TEST(PortListBuild, FriendlyNameAtTheReadLimit) {
    struct Case {
        size_t length;
        size_t entries;    // without a device-map entry for the port
        const char* name;  // with one: the name the entry ends up with (null: the friendly name)
    };
    // 254 characters plus the terminator fit the read, so the instance is listed and its name
    // kept; at 255 or 300 the read fails, so without a map entry nothing is listed and with one
    // the entry keeps COM1.
    const Case cases[] = {{254, 1, nullptr}, {255, 0, "COM1"}, {300, 0, "COM1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string friendly(c.length, 'x');
        {
            FakeRegistry r;
            ntInstance(r, "A\\B\\1", "COM1", friendly);
            PortRecord table[kMaxPorts];
            EXPECT_EQ(enumeratePorts(r, true, table), c.entries);
        }
        FakeRegistry r;
        mapPort(r, "v", "COM1");
        ntInstance(r, "A\\B\\1", "COM1", friendly);
        PortRecord table[kMaxPorts];
        ASSERT_EQ(enumeratePorts(r, true, table), 1u);
        EXPECT_EQ(std::string(table[0].name), c.name ? std::string(c.name) : friendly);
    }
}

// A list as the drop-down sees it.
PortList sampleList() {
    // Filled by hand with add, no registry: com3 is stored upper case, the second COM3 is ignored
    // as a duplicate, and COM10 gets an empty friendly name.
    PortList list;
    list.add("COM1", "Communications Port (COM1)");
    list.add("com3", "USB Serial Port (COM3)");
    list.add("COM3", "duplicate ignored");
    list.add("COM10", "");
    return list;
}

TEST(PortListLookup, Accessors) {
    PortList list = sampleList();
    ASSERT_EQ(list.count(), 3u);
    EXPECT_EQ(list.comName(1), "COM3");  // stored upper case
    EXPECT_EQ(*list.friendlyName(1), "USB Serial Port (COM3)");
    EXPECT_EQ(*list.displayName(2), "COM10");  // no friendly name
    // Index 3 is past the end, and both accessors return a value that tests false instead of a
    // name.
    EXPECT_FALSE(list.friendlyName(3));
    EXPECT_FALSE(list.displayName(3));
}

TEST(PortListLookup, FindPort) {
    PortList list = sampleList();
    const struct {
        const char* text;
        size_t index;
    } cases[] = {
        {"COM1", 0},
        {"com1", 0},
        {"usb serial port (com3)", 1},
        {"COM10", 2},
        {"my adapter on COM3 here", 1},  // a COM name inside the text
        {"COM7", 3},
        {"device at COM7", 3},
        {"", 3},  // not the entry without a friendly name
        {"COM1A", 3},
    };
    // FindPort returns count(), 3 here, when nothing matches; it compares COM and friendly names
    // case-insensitively and also finds a COM name inside longer text.
    for (const auto& c : cases) EXPECT_EQ(list.FindPort(c.text), c.index) << c.text;
    EXPECT_EQ(*list.comNameOf("Communications Port (COM1)"), "COM1");
    // comNameOf maps text back to a COM name only for listed ports, and COM7 is not listed.
    EXPECT_FALSE(list.comNameOf("COM7"));
}

TEST(PortListLookup, NormalizeComName) {
    const struct {
        const char* text;
        const char* result;  // null: no COM name found
    } cases[] = {
        {"Communications Port (COM1)", "COM1"},
        {"com5", "COM5"},
        {"COM 7", "COM7"},
        {"COM256", "COM256"},
        {"COM12-3", "COM12"},
        {"COM007", "COM7"},
        {"COMMAND", nullptr},
        {"COM1A", nullptr},
        {"COM1@host", nullptr},
        {"COM1_x", nullptr},
        {"COM0", nullptr},
        {"COM257", nullptr},
        {"COM-1", nullptr},
        {"COM99999999999999999999", nullptr},
        {"COM0005", nullptr},  // more than three digits is no COM name
        {"COM+5", nullptr},
        {"COMMON COM2", "COM2"},
        {"COM300 then COM4)", "COM4"},
        {"", nullptr},
    };
    // Numbers must be 1 to 256 with at most three digits, and a space may follow COM; a letter, @
    // or _ right after the digits voids the match, while - or ) ends it. A rejected candidate does
    // not stop the search, so COM300 then COM4) yields COM4.
    for (const auto& c : cases) {
        std::string text = c.text;
        bool ok = PortList::NormalizeComName(text);
        if (c.result) {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_EQ(text, c.result) << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(text, c.text) << "text changed although nothing was found";
        }
    }
}

TEST(PortDropDownForms, DisplayTypedAndChosen) {
    PortList list = sampleList();
    const struct {
        const char* text;
        const char* friendlyForm;
        const char* comForm;
        const char* typed;
        const char* chosen;
    } cases[] = {
        {"COM3", "USB Serial Port (COM3)", "COM3", "COM3", "COM3"},
        {"com3", "USB Serial Port (COM3)", "COM3", "COM3", "COM3"},
        {"USB Serial Port (COM3)", "USB Serial Port (COM3)", "COM3", "COM3", "COM3"},
        {"COM10", "COM10", "COM10", "COM10", "COM10"},
        {"com5", "com5", "com5", "com5", ""},  // unknown port: kept as typed, not a choice
        {"10.0.0.2:2101", "10.0.0.2:2101", "10.0.0.2:2101", "10.0.0.2:2101", ""},
    };
    // For a listed port every form but the friendly one is its upper-case COM name; unlisted text,
    // such as com5 or a network address, passes through unchanged, and chosenPort gives an empty
    // string for it.
    for (const auto& c : cases) {
        EXPECT_EQ(portDisplayForm(list, c.text, true), c.friendlyForm) << c.text;
        EXPECT_EQ(portDisplayForm(list, c.text, false), c.comForm) << c.text;
        EXPECT_EQ(typedPort(list, c.text), c.typed) << c.text;
        EXPECT_EQ(chosenPort(list, c.text), c.chosen) << c.text;
    }
}

#ifdef _WIN32
// The real registry reader against the running system (Wine in the build):
// it must run through the device map and the enumeration tree and return a
// list that makes sense.
TEST(SystemRegistry, ListsPortsOfRunningSystem) {
    // The system reader must report a platform that counts as the NT family, and isNtFamily is
    // expected to agree after the list is built.
    EXPECT_TRUE(queryNtFamily(systemRegistry()));
    PortList list(systemRegistry());
    EXPECT_TRUE(isNtFamily());
    ASSERT_LE(list.count(), kMaxPorts);
    for (size_t i = 0; i < list.count(); ++i) {
        std::string com = list.comName(i);
        std::printf("  %s  \"%s\"\n", com.c_str(), list.friendlyName(i)->c_str());
        std::string n = com;
        // Names over six characters are let through without the NormalizeComName check; shorter
        // ones must pass it.
        EXPECT_TRUE(PortList::NormalizeComName(n) || com.size() > 6) << com;
        // Each listed port must be found again at its own index, both by its COM name and by its
        // display name.
        EXPECT_EQ(list.FindPort(com), i);
        EXPECT_EQ(list.FindPort(*list.displayName(i)), i);
    }
    // KORVEL_EXPECT_COM names a port the test environment mapped (e.g. COM5).
    if (const char* expected = std::getenv("KORVEL_EXPECT_COM")) {
        // FindPort returns count() for an absent port, so anything below count() means the port is
        // listed.
        EXPECT_LT(list.FindPort(expected), list.count()) << expected << " not listed";
    }
}
#endif

}  // namespace
}  // namespace korvel

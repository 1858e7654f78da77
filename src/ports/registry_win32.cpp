// The system registry, read only, through the ANSI registry calls.
#include "ports/registry.h"

#include <windows.h>

namespace korvel {
namespace {

// Owns an open HKEY and closes it when destroyed, so releasing the KeyPtr closes the key.
class Win32Key final : public RegistryReader::Key {
public:
    explicit Win32Key(HKEY key) : key_(key) {}
    ~Win32Key() override { RegCloseKey(key_); }

    RegEnum valueName(uint32_t index, std::string& name) override {
        // Room for a 255-character name plus its terminator. The call takes the length in
        // characters including the terminator and returns it without; a longer name makes the call
        // fail, which maps to Error.
        char buffer[RegistryReader::kMaxName + 1];
        DWORD length = sizeof buffer;
        LONG r = RegEnumValueA(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
        return finish(r, buffer, length, name);
    }

    RegEnum subkeyName(uint32_t index, std::string& name) override {
        char buffer[RegistryReader::kMaxName + 1];
        DWORD length = sizeof buffer;
        LONG r = RegEnumKeyExA(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
        return finish(r, buffer, length, name);
    }

    RegRead readString(const std::string& valueName, std::string& data) override {
        // Data longer than 255 bytes makes the call fail, which is reported as Error.
        BYTE buffer[RegistryReader::kMaxData];
        DWORD type = 0;
        DWORD size = sizeof buffer;
        LONG r = RegQueryValueExA(key_, valueName.c_str(), nullptr, &type, buffer, &size);
        if (r != ERROR_SUCCESS) return RegRead::Error;
        // Only REG_SZ counts; REG_EXPAND_SZ and every other type give NotString.
        if (type != REG_SZ) return RegRead::NotString;
        // The stored string need not carry its terminator: never read past
        // the bytes the call returned.
        DWORD n = 0;
        while (n < size && n < sizeof buffer && buffer[n] != 0) ++n;
        data.assign(reinterpret_cast<const char*>(buffer), n);
        return RegRead::Ok;
    }

private:
    static RegEnum finish(LONG r, const char* buffer, DWORD length, std::string& name) {
        if (r == ERROR_NO_MORE_ITEMS) return RegEnum::NoMoreItems;
        if (r != ERROR_SUCCESS) return RegEnum::Error;
        // The clamp keeps the copy inside the buffer whatever length reports.
        name.assign(buffer, length <= RegistryReader::kMaxName ? length : RegistryReader::kMaxName);
        return RegEnum::Ok;
    }
    HKEY key_;
};

class Win32Registry final : public RegistryReader {
public:
    KeyPtr open(const std::string& path) override {
        HKEY key = nullptr;
        // Paths are relative to HKEY_LOCAL_MACHINE and opened with read access only.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
        return std::make_unique<Win32Key>(key);
    }

    bool platformId(uint32_t& id) override {
        // Tries the extended structure first and, if the call refuses that size, the basic one;
        // either one gives the platform id.
        OSVERSIONINFOEXA ex{};
        ex.dwOSVersionInfoSize = sizeof ex;
        if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex))) {
            id = ex.dwPlatformId;
            return true;
        }
        OSVERSIONINFOA basic{};
        basic.dwOSVersionInfoSize = sizeof basic;
        if (GetVersionExA(&basic)) {
            id = basic.dwPlatformId;
            return true;
        }
        return false;
    }
};

}  // namespace

RegistryReader& systemRegistry() {
    // One instance for the process, made on first use.
    static Win32Registry registry;
    return registry;
}

}  // namespace korvel

// The little of the system registry that port discovery reads: keys under
// the local-machine root, opened read-only by full path, enumerated by index,
// and string values. An interface so that the discovery algorithm can be
// exercised against a table of keys instead of a live registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvel {

// Result of one enumeration step, in the registry's own terms.
enum class RegEnum {
    Ok,          // the item exists and fitted the buffer
    NoMoreItems, // index past the last item (ERROR_NO_MORE_ITEMS)
    Error,       // anything else (name too long, access denied, ...): skip the index
};

// Result of reading a value's data.
enum class RegRead {
    Ok,        // a string that fitted the buffer
    NotString, // read, but of another type
    Error,     // absent, too long, unreadable
};

class RegistryReader {
public:
    // Buffer limits of the reads: names up to 255 characters, data up to
    // 255 bytes (a string of 254 characters plus its terminator).
    static constexpr uint32_t kMaxName = 255;
    static constexpr uint32_t kMaxData = 255;

    class Key {
    public:
        virtual ~Key() = default;
        // Name of the value at index (enumeration order of the registry).
        virtual RegEnum valueName(uint32_t index, std::string& name) = 0;
        // Name of the subkey at index.
        virtual RegEnum subkeyName(uint32_t index, std::string& name) = 0;
        // The string data of a value of this key ("" names the default value).
        virtual RegRead readString(const std::string& valueName, std::string& data) = 0;
    };
    using KeyPtr = std::unique_ptr<Key>;  // closing the key = destroying it

    virtual ~RegistryReader() = default;
    // Opens "path" below the local-machine root for reading; null when it
    // cannot be opened.
    virtual KeyPtr open(const std::string& path) = 0;
    // The operating system's platform id (2 and up: NT family); false when
    // the system would not say.
    virtual bool platformId(uint32_t& id) = 0;
};

// The registry of the running system. On systems without one, an empty
// registry (no key opens, no platform id).
RegistryReader& systemRegistry();

}  // namespace korvel

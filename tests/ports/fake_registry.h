// A registry held in a table: keys by full path (case-insensitive, as the
// real one), values in insertion order, subkeys derived from the paths.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ports/registry.h"

namespace korvel::test {

class FakeRegistry final : public RegistryReader {
public:
    struct Value {
        std::string name;
        std::string data;
        bool isString = true;
    };

    // Creates path and every key above it.
    FakeRegistry& key(const std::string& path) {
        std::string p = path;
        // Walks from the given path up to the root by cutting at the last backslash and registers
        // each level once; order_ keeps the casing of the first spelling, which subkeyName
        // reports.
        while (true) {
            if (!keys_.count(lower(p))) {
                // operator[] creates an empty value list, which is all a key needs in order to
                // exist.
                keys_[lower(p)];
                order_.push_back(p);
            }
            auto cut = p.rfind('\\');
            if (cut == std::string::npos) break;
            p = p.substr(0, cut);
        }
        return *this;
    }
    FakeRegistry& value(const std::string& path, const std::string& name, const std::string& data,
                        bool isString = true) {
        key(path);
        // Values are appended, so a repeated name is kept twice and readString returns the first
        // match.
        keys_[lower(path)].push_back({name, data, isString});
        return *this;
    }
    // The key exists (it is enumerated) but opening it fails.
    FakeRegistry& locked(const std::string& path) {
        key(path);
        // Only open consults locked_, so a locked key still shows up when its parent's subkeys are
        // enumerated.
        locked_.insert(lower(path));
        return *this;
    }
    // With known false, platformId() fails and leaves id untouched.
    void setPlatform(bool known, uint32_t id) {
        platformKnown_ = known;
        platformId_ = id;
    }

    KeyPtr open(const std::string& path) override {
        // Counts every attempt, failed opens included.
        ++opens;
        if (!keys_.count(lower(path)) || locked_.count(lower(path))) return nullptr;
        // The key holds a reference to this registry and rereads its tables on each call, so it
        // must not outlive the registry.
        return std::make_unique<FakeKey>(*this, path);
    }
    bool platformId(uint32_t& id) override {
        if (!platformKnown_) return false;
        id = platformId_;
        return true;
    }

    int opens = 0;

private:
    class FakeKey final : public Key {
    public:
        FakeKey(FakeRegistry& r, std::string path) : r_(r), path_(std::move(path)) {}
        RegEnum valueName(uint32_t index, std::string& name) override {
            const auto& values = r_.keys_[lower(path_)];
            if (index >= values.size()) return RegEnum::NoMoreItems;
            // An overlong name fails only this index; the caller can still go on to index + 1.
            if (values[index].name.size() > kMaxName) return RegEnum::Error;  // ERROR_MORE_DATA
            name = values[index].name;
            return RegEnum::Ok;
        }
        RegEnum subkeyName(uint32_t index, std::string& name) override {
            // Children are rebuilt on every call from order_: paths exactly one level below this
            // key, in creation order, with their stored casing.
            std::vector<std::string> children;
            const std::string prefix = lower(path_) + "\\";
            for (const auto& p : r_.order_) {
                std::string lp = lower(p);
                if (lp.size() > prefix.size() && lp.compare(0, prefix.size(), prefix) == 0 &&
                    lp.find('\\', prefix.size()) == std::string::npos)
                    children.push_back(p.substr(prefix.size()));
            }
            if (index >= children.size()) return RegEnum::NoMoreItems;
            if (children[index].size() > kMaxName) return RegEnum::Error;
            name = children[index];
            return RegEnum::Ok;
        }
        RegRead readString(const std::string& valueName, std::string& data) override {
            for (const auto& v : r_.keys_[lower(path_)]) {
                if (lower(v.name) != lower(valueName)) continue;
                // Data plus a terminator must fit in kMaxData, checked before the type, so an
                // overlong non-string value also gives Error.
                if (v.data.size() + 1 > kMaxData) return RegRead::Error;  // ERROR_MORE_DATA
                if (!v.isString) return RegRead::NotString;
                data = v.data;
                return RegRead::Ok;
            }
            // A value that does not exist reads as Error, not NotString.
            return RegRead::Error;
        }

    private:
        FakeRegistry& r_;
        std::string path_;
    };

    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    }

    // Lower-cased path to its values; an empty vector still marks an existing key.
    std::map<std::string, std::vector<Value>> keys_;
    // Every key in creation order and original case, including the intermediate levels key()
    // added.
    std::vector<std::string> order_;
    std::set<std::string> locked_;
    bool platformKnown_ = true;
    // With these defaults platformId() succeeds with 2, the id under which the tests expect the NT
    // layout to be read.
    uint32_t platformId_ = 2;
};

}  // namespace korvel::test

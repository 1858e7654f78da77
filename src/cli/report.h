// The results of a run as JSON a script can read: a small writer with exact
// string escaping, the record of one port's update, and the report file,
// written under a temporary name and renamed so no reader sees half of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
struct UpdatePackage;
}

namespace korvel::cli {

// Builds one JSON text. Values are appended in order; the writer places the
// commas. Strings are taken as UTF-8 and passed through, with quotes,
// backslash and control characters escaped.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The name of the next member of an object.
    JsonWriter& key(const std::string& name);
    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text) { return value(std::string(text)); }
    JsonWriter& value(bool b);
    JsonWriter& value(int64_t n);
    JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(uint32_t n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(double x);
    JsonWriter& null();
    JsonWriter& valueOrNull(const std::optional<std::string>& text) { return text ? value(*text) : null(); }
    const std::string& text() const { return out_; }

    // text as a JSON string literal, quotes included.
    static std::string quote(const std::string& text);

private:
    void separate();
    std::string out_;
    bool needComma_ = false;
};

// One component of an update: what the device had, what the package holds,
// how many block frames went out for it.
struct ComponentResult {
    std::string name;
    std::optional<std::string> from;  // none: not installed or not reported
    std::string to;
    uint32_t blocks = 0;
};

// The end of one port's update, as the report and the summary show it.
struct PortResult {
    std::string port;
    int exitStatus = 1;
    std::string outcome;  // "successful", "failed", "no update possible", "no update data", "port not opened"
    std::optional<std::string> reason;
    std::optional<std::string> deviceType;  // "206B"
    bool relayed = false;
    std::vector<ComponentResult> components;
    uint32_t blocksSent = 0;  // block frames, every component
    uint64_t bytesSent = 0;   // block data in them: 1024 bytes a frame
    double seconds = 0;
};

// "3.24": a version as hexadecimal major.minor.
std::string versionText(uint16_t version);

// The package as --summary shows it, as data; file "" for the package the
// program file carries.
void writePackage(JsonWriter& w, const UpdatePackage& pkg, const std::string& file);

// The whole report. package null: none was loaded.
std::string reportJson(const std::string& program, const UpdatePackage* package, const std::string& packageFile,
                       const std::vector<PortResult>& updates, int exitStatus);

// Writes text to path through a temporary file in the same directory and a
// rename. "" on success, else what went wrong.
std::string writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace korvel::cli

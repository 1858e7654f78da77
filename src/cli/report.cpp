/*
 * Turns a run's results into one JSON report and writes it to disk. JsonWriter appends to a single
 * string and uses needComma_ to track whether the last thing written was a complete value, so
 * callers only state the structure. writePackage and reportJson drive the writer member by member
 * in a fixed key order, with helpers that turn versions into text and trim fixed-width names.
 * writeFileAtomically then puts the finished text at its path through a temporary file and a
 * rename, so the path holds either the old file or the complete new one.
 */
#include "cli/report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "package/package_text.h"
#include "package/update_package.h"

namespace korvel::cli {

// Every opener, key and value starts here. A comma goes out only when a complete value or a closed
// container came just before, and the flag is then cleared.
void JsonWriter::separate() {
    if (needComma_) out_ += ',';
    needComma_ = false;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_ += '{';
    return *this;
}

// No separate() call: a closing bracket follows the last member directly. Setting the flag gives
// the next sibling its comma.
JsonWriter& JsonWriter::endObject() {
    out_ += '}';
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_ += '[';
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_ += ']';
    needComma_ = true;
    return *this;
}

// needComma_ stays false after the colon, so the value that follows attaches without a comma.
JsonWriter& JsonWriter::key(const std::string& name) {
    separate();
    out_ += quote(name) + ':';
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
    separate();
    out_ += quote(text);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
    separate();
    out_ += std::to_string(n);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(double x) {
    separate();
    // JSON has no NaN or infinity.
    if (!std::isfinite(x)) {
        out_ += "null";
    } else {
        char buf[40];
        // Fixed notation with three decimals: 1.5 becomes 1.500, and 12.3456 becomes 12.346.
        std::snprintf(buf, sizeof buf, "%.3f", x);
        out_ += buf;
    }
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    needComma_ = true;
    return *this;
}

std::string JsonWriter::quote(const std::string& text) {
    std::string q = "\"";
    for (const char ch : text) {
        // The cast keeps bytes above 0x7F from being negative, so UTF-8 bytes are never taken for
        // control characters.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\b': q += "\\b"; break;
            case '\f': q += "\\f"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    q += buf;
                } else {
                    q += ch;  // UTF-8 sequences pass through unchanged
                }
        }
    }
    return q + "\"";
}

std::string versionText(uint16_t version) {
    char buf[16];
    // High byte in hex, then low byte as two hex digits: 0x0324 gives 3.24, and 0x0A05 gives A.05.
    std::snprintf(buf, sizeof buf, "%X.%02X", version >> 8, version & 0xFF);
    return buf;
}

namespace {

const char* familyName(PackageFamily family) {
    switch (family) {
        case PackageFamily::OrbisClock: return "orbis";
        case PackageFamily::ClubStation: return "club station";
        case PackageFamily::ClubStationAndOrbis: return "club station and orbis";
        case PackageFamily::TavinaClock: return "tavina";
        default: return "any";
    }
}

// Strips trailing spaces, CR and LF, then leading spaces only. An all-space text becomes empty.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
}

}  // namespace

void writePackage(JsonWriter& w, const UpdatePackage& pkg, const std::string& file) {
    w.beginObject();
    w.key("file");
    if (file.empty()) {
        w.null();
    } else {
        w.value(file);
    }
    w.key("banner").value(trimmed(familyBanner(pkg.family)));
    w.key("family").value(familyName(pkg.family));
    w.key("blocks").value(static_cast<int>(pkg.blockCount));
    w.key("components").beginArray();
    // Walks every kind from WexProgramV1 to ZmsProgram in order. Kinds the package does not mark
    // present leave no entry, so the array can be empty.
    for (uint8_t k = WexProgramV1; k <= ZmsProgram; ++k) {
        const auto kind = static_cast<ComponentKind>(k);
        if (!pkg.isPresent(kind)) continue;
        const PackageComponent c = pkg.component(kind);
        w.beginObject();
        w.key("name").value(trimmed(componentProgramName(k)));
        w.key("version").value(versionText(c.version));
        w.key("minimum_bios").value(versionText(c.minimumBios));
        w.key("bytes").value(c.size);
        w.key("blocks").value(pkg.componentBlocks(kind));
        w.key("description").value(componentDescription(k, c.minimumBios));
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

std::string reportJson(const std::string& program, const UpdatePackage* package, const std::string& packageFile,
                       const std::vector<PortResult>& updates, int exitStatus) {
    JsonWriter w;
    w.beginObject();
    w.key("program").value(program);
    // The key is written before the branch, so either the package object or null becomes its
    // value.
    w.key("package");
    if (package) {
        writePackage(w, *package, packageFile);
    } else {
        w.null();
    }
    w.key("updates").beginArray();
    for (const PortResult& r : updates) {
        w.beginObject();
        w.key("port").value(r.port);
        w.key("exit_status").value(r.exitStatus);
        w.key("outcome").value(r.outcome);
        // Optional fields are written as null rather than left out, so every port object has the
        // same keys.
        w.key("reason").valueOrNull(r.reason);
        w.key("device_type").valueOrNull(r.deviceType);
        w.key("relayed").value(r.relayed);
        w.key("components").beginArray();
        for (const ComponentResult& c : r.components) {
            w.beginObject();
            w.key("name").value(c.name);
            w.key("from").valueOrNull(c.from);
            w.key("to").value(c.to);
            w.key("blocks").value(c.blocks);
            w.endObject();
        }
        w.endArray();
        w.key("blocks_sent").value(r.blocksSent);
        w.key("bytes_sent").value(static_cast<int64_t>(r.bytesSent));
        w.key("seconds").value(r.seconds);
        w.endObject();
    }
    w.endArray();
    w.key("exit_status").value(exitStatus);
    w.endObject();
    return w.text() + "\n";
}

std::string writeFileAtomically(const std::string& path, const std::string& text) {
    namespace fs = std::filesystem;
    // In the same directory, so the rename never crosses file systems.
    const std::string temp = path + ".tmp" + std::to_string(std::random_device{}() % 1000000);
    {
        // trunc empties any leftover file of the same name. The enclosing block closes the stream
        // before the rename, so the data is complete and the file is no longer open when it is
        // moved.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot create '" + temp + "'";
        out << text;
        out.flush();
        // The flush makes write errors such as a full disk show in the stream state here, and the
        // partial temporary is then deleted.
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(temp, ec);
            return "cannot write '" + temp + "'";
        }
    }
    std::error_code ec;
    // rename replaces an existing file at path. On failure the temporary is removed and any old
    // file stays as it was.
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "cannot rename '" + temp + "' to '" + path + "': " + ec.message();
    }
    return "";
}

}  // namespace korvel::cli

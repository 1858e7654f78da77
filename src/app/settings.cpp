/*
 * Parses the run options from the settings file and the command line. `loadSettings` first feeds
 * each settings-file line, then each argument, to `OptionParser::parseParameter`. That method
 * strips an option mark, sends options to the virtual `parseOption` and plain words to
 * `acceptPackageFile`, and shows the usage text through the installed sink when an option is
 * refused. `Settings` overrides those hooks with its own option table. Later values overwrite
 * earlier ones, so the command line wins. Every matcher reads `current_`, which `parseParameter`
 * sets before it dispatches.
 */
#include "app/settings.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/program_path.h"
#include "channel/port_name.h"

namespace korvel {

// Opens a text file for reading while keeping other writers out where the
// platform can (settings_posix.cpp / settings_win32.cpp).
std::FILE* openTextDenyWriters(const std::string& path);

namespace {

// The value part after name and one optional ':' or '='; false when the text
// does not begin with name.
bool valueAfter(const std::string& text, const char* name, std::string_view& value) {
    // Only a prefix is checked: for name "baud", "baud=38400" gives "38400", "baud38400" gives the
    // same, and "baudrate" gives "rate", which the number parsers then refuse.
    std::string_view t(text);
    if (!t.starts_with(name)) {
        return false;
    }
    t.remove_prefix(std::string_view(name).size());
    if (!t.empty() && (t.front() == ':' || t.front() == '=')) {
        t.remove_prefix(1);
    }
    value = t;
    return true;
}

int digitValue(char c, unsigned base) {
    // Returns -1 for anything that is not a digit of base, so base 10 refuses 'a'..'f' and no base
    // takes a sign or a blank.
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v;
}

// The whole of text as an unsigned number no larger than max. Digits only:
// no sign, no blanks, no prefix, nothing after the number. A value that does
// not fit is refused rather than wrapped.
bool parseUnsigned(std::string_view text, unsigned base, uint64_t max, uint32_t& out) {
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        int d = digitValue(c, base);
        if (d < 0) {
            return false;
        }
        value = value * base + static_cast<unsigned>(d);
        // Checking after every digit keeps value at most max before the next multiply, so value *
        // base cannot wrap in 64 bits. For example, base 16 with max 0xFFFF refuses "65536" at its
        // fifth digit, where 0x65536 > 0xFFFF.
        if (value > max) {
            return false;
        }
    }
    out = static_cast<uint32_t>(value);
    return true;
}

void writeToStderr(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void (*usageSink)(const std::string&) = writeToStderr;

std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = line.find_first_not_of(blanks);
    // A line of blanks only becomes empty, so the settings reader skips it like an empty line.
    if (first == std::string::npos) {
        return {};
    }
    size_t last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

}  // namespace

// ---- OptionParser ----

bool OptionParser::matchExact(const char* name) const {
    return current_ == name;
}

bool OptionParser::matchNumber(const char* name, uint32_t& out) const {
    std::string_view value;
    return valueAfter(current_, name, value) && parseUnsigned(value, 10, 0xFFFFFFFFu, out);
}

bool OptionParser::matchHex16(const char* name, uint16_t& out) const {
    std::string_view value;
    uint32_t v = 0;
    if (!valueAfter(current_, name, value) || !parseUnsigned(value, 16, 0xFFFFu, v)) {
        return false;
    }
    out = static_cast<uint16_t>(v);
    return true;
}

bool OptionParser::matchText(const char* name, std::string& out) const {
    std::string_view value;
    if (!valueAfter(current_, name, value)) {
        return false;
    }
    out.assign(value);
    return true;
}

bool OptionParser::matchNumberOrDefault(const char* name, uint32_t& out, uint32_t def) const {
    if (matchExact(name)) {
        out = def;
        return true;
    }
    return matchNumber(name, out);
}

bool OptionParser::matchTextOrDefault(const char* name, std::string& out, const std::string& def) const {
    if (matchExact(name)) {
        out = def;
        return true;
    }
    return matchText(name, out);
}

void OptionParser::parseParameter(const std::string& text, bool isOption, bool isLast) {
    current_ = text;
    // An unmarked parameter that still begins with '-' counts as an option, so a settings-file
    // line or an argument whose mark was not listed still reaches parseOption.
    if (!isOption && !current_.empty() && current_.front() == '-') {
        current_.erase(0, 1);
        isOption = true;
    }
    if (!isOption) {
        if (!acceptPackageFile()) {
            // Any plain word that is not taken as the package file is kept here; the last of them
            // becomes commandFileName when the last argument arrives.
            extraParameters.push_back(current_);
        }
    } else if (current_ == "?") {
        showUsage();
    } else if (!parseOption()) {
        // "v" is also understood by parsers that do not list it themselves.
        uint32_t level = 0;
        if (!matchNumberOrDefault("v", level, 1)) {
            // Only the first refusal is recorded, though the usage text is still requested for
            // later ones (and shown only once).
            if (refusedParameter.empty()) {
                refusedParameter = current_;
                refusedInSettingsFile = readingSettingsFile_;
            }
            showUsage();
        }
    }
    // validate runs only when the caller marks an argument as last, so with no arguments at all it
    // is never called.
    if (isLast) {
        if (!extraParameters.empty()) {
            commandFileName = extraParameters.back();
        }
        validate();
    }
}

void OptionParser::showUsage() {
    if (usageShown) {
        return;
    }
    usageShown = true;
    usageSink(usageText());
}

bool OptionParser::readSettingsFile(const std::string& path) {
    std::FILE* f = openTextDenyWriters(path);
    if (!f) {
        return false;
    }
    // Each line is applied as an option, whether or not it carries a mark. '#', ';' and "//" lines
    // are comments, and the trim removes a '\r' before the '\n'.
    auto apply = [this](const std::string& raw) {
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line.starts_with("//")) {
            return;
        }
        if (line[0] == '-' || line[0] == '/') {
            line.erase(0, 1);
        }
        parseParameter(line, true, false);
    };
    std::string line;
    bool ok = true;
    // While set, a refused line is recorded as coming from the settings file.
    readingSettingsFile_ = true;
    for (;;) {
        int ch = std::getc(f);
        if (ch == EOF) {
            // A line cut short by a read error is not applied.
            if (std::ferror(f)) {
                ok = false;
            } else if (!line.empty()) {
                // A last line with no line feed is still applied at end of file.
                apply(line);
            }
            break;
        }
        if (ch == '\n') {
            apply(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    readingSettingsFile_ = false;
    std::fclose(f);
    return ok;
}

// ---- Settings ----

// Sixteen lines joined by line feeds: two empty lines at each end, no line
// feed after the last.
std::string Settings::usageText() const {
    return "\n"
           "\n"
           "command line:\n"
           "  korvelupdate [-options] filename\n"
           "\n"
           "Options:\n"
           "  -?         print this screen\n"
           "  -v[level]  produce verbose output\n"
           "\n"
           "  -c=COM2         COM-Port festlegen\n"
           "  -baud=38400     Baudrate fuer die Kommunikation\n"
           "  -echo=1         ECHO Unterdrueckung falls PC seine eigenen Zeichen sieht\n"
           "  -pc=0200        Version that PC Programm simulates\n"
           "  -devtyp=206B    device type (Umschaltung zwischen 96k/256k)\n"
           "\n";
}

bool Settings::parseOption() {
    // Names match by prefix, so the order decides between them.
    uint32_t number = 0;
    if (matchNumberOrDefault("v", number, 1)) {
        verboseLevel = static_cast<int32_t>(number);
        return true;
    }
    if (matchTextOrDefault("l", logFile, "update.log")) {
        return true;
    }
    // The usage text shows "-echo=1"; "-echo" alone and "-echo=0" work too.
    if (matchExact("echo") || matchExact("echo=1")) {
        echo = true;
        return true;
    }
    if (matchExact("echo=0")) {
        echo = false;
        return true;
    }
    if (matchHex16("pc", pcVersion)) {
        return true;
    }
    if (matchHex16("devtyp", deviceType)) {
        return true;
    }
    // A number that isComPortNumber refuses falls to the next test, which keeps the text after "c"
    // as the port name as written.
    if (matchNumber("c", number) && isComPortNumber(number)) {
        port = comName(static_cast<int>(number));
        return true;
    }
    // Any parameter beginning with 'c' ends here, so "c" must stay after every other name that
    // could begin with 'c'.
    if (matchText("c", port)) {
        return true;
    }
    // "-baud" alone sets 9600.
    if (matchNumberOrDefault("baud", baudRate, 9600)) {
        return true;
    }
    return false;
}

bool Settings::acceptPackageFile() {
    // Only the first existing path is taken; later ones, and any word that is not an existing
    // path, go to extraParameters.
    if (!packageFile.empty() || current_.empty()) {
        return false;
    }
    std::error_code ec;
    auto status = std::filesystem::status(current_, ec);
    if (ec || !std::filesystem::exists(status)) {
        return false;
    }
    packageFile = current_;
    return true;
}

// ---- process-wide ----

UpdateOptions updateOptions(const Settings& s) {
    UpdateOptions o;
    o.port = s.port;
    o.echo = s.echo;
    o.pcVersion = s.pcVersion;
    o.deviceType = s.deviceType;
    o.verboseLevel = s.verboseLevel;
    // Asks the system on first use and may come back empty.
    o.programPath = programFilePath();
    o.packageFile = s.packageFile;
    return o;
}

Settings& settings() {
    static Settings instance;
    return instance;
}

void setUsageSink(void (*sink)(const std::string& text)) {
    // A null sink restores the stderr default.
    usageSink = sink ? sink : writeToStderr;
}

bool loadSettings(Settings& s, const std::vector<std::string>& args, const char* optionMarks) {
    // A missing settings file is normal; the defaults and the command line apply.
    s.readSettingsFile(kSettingsFileName);
    std::string_view marks(optionMarks ? optionMarks : "");
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool isLast = i + 1 == args.size();
        // On Windows "/x" and "-x" both become option "x"; an empty argument is passed on as a
        // plain word.
        if (!arg.empty() && marks.find(arg[0]) != std::string_view::npos) {
            s.parseParameter(arg.substr(1), true, isLast);
        } else {
            s.parseParameter(arg, false, isLast);
        }
    }
    // False after "?" as well as after a refused option.
    return !s.usageShown;
}

}  // namespace korvel

// The run options: read once at start-up from the settings file and the
// command line (the command line wins), read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/update_options.h"

namespace korvel {

// Parses option texts one parameter at a time. The matchers work on the
// current parameter text and write their output only on success.
class OptionParser {
public:
    virtual ~OptionParser() = default;

    // One command-line argument or settings-file line. isOption: the splitter
    // removed a leading option mark.
    virtual void parseParameter(const std::string& text, bool isOption, bool isLast);
    // Shows the usage text once; later calls do nothing.
    virtual void showUsage();
    // Applies every option line of a settings file. False when it could not
    // be opened or a read failed.
    virtual bool readSettingsFile(const std::string& path);
    virtual std::string usageText() const = 0;
    virtual bool parseOption() { return false; }
    virtual bool acceptPackageFile() { return false; }
    virtual bool validate() { return true; }

    bool matchExact(const char* name) const;
    bool matchNumber(const char* name, uint32_t& out) const;
    bool matchHex16(const char* name, uint16_t& out) const;
    bool matchText(const char* name, std::string& out) const;
    bool matchNumberOrDefault(const char* name, uint32_t& out, uint32_t def) const;
    bool matchTextOrDefault(const char* name, std::string& out, const std::string& def) const;

    bool usageShown = false;
    std::vector<std::string> extraParameters;
    // The last extra parameter, handed over at the last argument (unused).
    std::string commandFileName;
    // The first parameter that led to the usage text ("?" excepted), so a
    // front-end can name it; and whether it came from the settings file.
    std::string refusedParameter;
    bool refusedInSettingsFile = false;

protected:
    std::string current_;
    bool readingSettingsFile_ = false;
};

class Settings : public OptionParser {
public:
    std::string usageText() const override;
    bool parseOption() override;
    bool acceptPackageFile() override;

    int32_t verboseLevel = 0;
    std::string logFile;
    std::string port = "COM1";
    uint32_t baudRate = 9600;
    bool echo = false;
    uint16_t pcVersion = 0x0200;
    uint16_t deviceType = 0x0000;
    std::string packageFile;
};

// The process's one Settings record.
Settings& settings();

// What the update worker needs of s: the port, the protocol options, the
// package file and this program's own file.
UpdateOptions updateOptions(const Settings& s);

// How the usage text reaches the user (message box, or stderr on the
// command line). Installed by the front-end; the default writes to stderr,
// and null restores it.
void setUsageSink(void (*sink)(const std::string& text));

// Settings file name, looked up in the current working directory.
inline constexpr const char* kSettingsFileName = "korvelupdate.ini";

// Reads the settings file, then hands every argument to parseParameter.
// optionMarks: the characters that mark an option on the command line
// ("-/" on Windows, "-" on Linux where paths begin with '/'). False when
// the usage text was shown.
bool loadSettings(Settings& s, const std::vector<std::string>& args, const char* optionMarks);

}  // namespace korvel

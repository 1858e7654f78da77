// The usage text as the user sees it, written out once: the settings tests
// and the command-line tests compare against it, not against the code that
// builds it.
#pragma once

namespace korvel::test {

inline constexpr char kUsageText[] =
    "\n"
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

}  // namespace korvel::test

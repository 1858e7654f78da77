// libFuzzer target: arbitrary bytes as a program file with appended blocks
// and as a package file.
#include <cstdlib>

#include "package_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!korvel::fuzzPackageInput(data, size)) std::abort();
    return 0;
}

// libFuzzer target: arbitrary device bytes through the PC's frame reader.
#include <cstdlib>

#include "protocol_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!korvel::fuzz::fuzzFrameReaderInput(data, size)) std::abort();
    return 0;
}

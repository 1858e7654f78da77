// libFuzzer target: arbitrary device bytes through one whole update job on
// the real update worker.
#include <cstdlib>

#include "protocol_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!korvel::fuzz::fuzzUpdateJobInput(data, size)) std::abort();
    return 0;
}

// Linked with -Wl,--wrap for korvel::sleepMs: while a script link's fake
// clock runs, the protocol's short pauses (3 ms before each frame, the 20 ms
// steps of the completion animation) move that clock instead of sleeping, so
// a fuzz input costs no real time for them. Otherwise the real sleep runs.
#include <cstdint>

#include "script_link.h"

extern "C" void __real__ZN6korvel7sleepMsEj(uint32_t ms);

extern "C" void __wrap__ZN6korvel7sleepMsEj(uint32_t ms) {
    if (korvel::fuzz::fakeTimeActive().load()) {
        korvel::fuzz::advanceMs(ms);
        return;
    }
    __real__ZN6korvel7sleepMsEj(ms);
}

// Replays every input the protocol fuzz targets were once kept for through
// both entry functions, and checks that the fuzz harness itself reaches the
// outcomes it is meant to explore (a harness that never gets past the
// wake-up would fuzz nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>

#include "protocol_fuzz_input.h"
#include "scripted_device.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// KORVEL_FUZZ_CORPUS=dir replays a fuzzing corpus as well and prints how
// many of its inputs ended in each outcome (how deep the fuzzer got).
TEST(ProtocolFuzzRegressions, SavedInputsPass) {
    const fs::path dir(KORVEL_PROTOCOL_REGRESSIONS);
    ASSERT_TRUE(fs::exists(dir));
    std::vector<fs::path> dirs{dir};
    if (const char* corpus = std::getenv("KORVEL_FUZZ_CORPUS")) dirs.emplace_back(corpus);
    size_t n = 0;
    std::map<int, size_t> outcomes;
    for (const fs::path& d : dirs) {
        for (const auto& e : fs::directory_iterator(d)) {
            if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
            const std::vector<uint8_t> in = readAll(e.path());
            SCOPED_TRACE(e.path().filename().string());
            EXPECT_TRUE(fuzz::fuzzFrameReaderInput(in.data(), in.size()));
            int outcome = -1;
            EXPECT_TRUE(fuzz::fuzzUpdateJobInput(in.data(), in.size(), &outcome));
            ++outcomes[outcome];
            ++n;
        }
    }
    std::printf("replayed %zu inputs; outcomes:", n);
    for (const auto& [o, count] : outcomes) std::printf(" %d: %zu", o, count);
    std::printf("\n");
}

// Script tokens (see script_link.h) for a loft clock that takes one TQD
// program of three blocks: wake-up answer, identify replies, state, requests.
std::vector<uint8_t> clockTokens() {
    return {0xC0, 0x80, 0xC1, 0x80, 0xC1, 0x80, 0xC1, 0x80, 0xC5, 0x80, 0xC9, 0xF4, 0x02, 0x80, 0xC9,
            0xF4, 0x01, 0x80, 0xC9, 0xF4, 0x00, 0x80, 0xC1, 0x80, 0xC1, 0x80, 0xC5, 0x80, 0xC8};
}

TEST(ProtocolFuzzHarness, ScriptsReachEveryOutcome) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        int outcome;
    };
    std::vector<uint8_t> clock{0x00};
    for (uint8_t b : clockTokens()) clock.push_back(b);
    std::vector<uint8_t> echoing = clock;
    echoing[0] = 0x04;  // echoing line
    // A club station (320-block station package) that asks for its two blocks.
    const std::vector<uint8_t> station{0x03, 0xC0, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC5, 0x80,
                                       0xC9, 0xF7, 0x01, 0x80, 0xC9, 0xF7, 0x00, 0x80, 0xC8};
    // The same station wanting nothing, with a station-only package.
    const std::vector<uint8_t> nothing{0x03, 0xC0, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC5, 0x80, 0xC8};
    const Case cases[] = {
        {"loft clock", clock, kUpdateSuccessful},
        {"loft clock on an echoing line", echoing, kUpdateSuccessful},
        {"club station", station, kUpdateSuccessful},
        {"club station wanting nothing", nothing, kNoUpdatePossible},
        {"silent device", {0x00}, kUpdateFailed},
        {"line dropped at once", {0x00, 0xCC}, kUpdateFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int outcome = -1;
        uint64_t ms = 0;
        EXPECT_TRUE(fuzz::fuzzUpdateJobInput(c.input.data(), c.input.size(), &outcome, &ms));
        EXPECT_EQ(outcome, c.outcome);
    }
    // The silent device costs the 30 s wake-up on the fake clock, not in real time.
    int outcome = -1;
    uint64_t ms = 0;
    const uint8_t silent[] = {0x00};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(fuzz::fuzzUpdateJobInput(silent, 1, &outcome, &ms));
    EXPECT_GE(ms, kConnectTimeoutMs);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

TEST(ProtocolFuzzHarness, FrameReaderRoundTrip) {
    // Mode 1: the script is one frame the reader must return as it was;
    // mode 3: the same with a damaged check value.
    std::vector<uint8_t> in{0x01, 0x00, 0x9E};
    for (int i = 0; i < 300; ++i) in.push_back(static_cast<uint8_t>(i * 37));  // includes 0xDE
    EXPECT_TRUE(fuzz::fuzzFrameReaderInput(in.data(), in.size()));
    in[0] = 0x03;
    EXPECT_TRUE(fuzz::fuzzFrameReaderInput(in.data(), in.size()));
    // Ops on a stream: await (500 ms), finishFrame on an over-long frame.
    std::vector<uint8_t> ops{0x00, 0x02, 0x28, 0x04, 0x47, 0x9E, 0xFF, 0x11};
    EXPECT_TRUE(fuzz::fuzzFrameReaderInput(ops.data(), ops.size()));
}

}  // namespace

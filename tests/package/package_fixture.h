// Shared helpers of the package tests: temporary files, a job context that
// records what it posts, and small package specs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "platform/host.h"
#include "protocol/job_context.h"
#include "protocol/package_job.h"
#include "support/recording_host.h"
#include "ui/status_mailbox.h"

namespace korvel::test {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so every byte, CR and LF included, comes back unchanged.
inline std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so a path reused inside a test loop holds only the latest bytes and never the
// tail of a longer earlier file.
inline void writeAll(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The left operand is taken by value and extended, so expressions such as fakeProgram() + block
// build a new image and leave both inputs untouched.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes that differ per position and per seed, so misplaced blocks show.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The seed is spread by a multiply before the congruential steps, so nearby seeds start far
    // apart; each byte is bits 16 to 23 of the state.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// A fresh directory per test, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        // The shared counter and the clock reading keep names distinct for several TempDirs in one
        // test and across runs; outside a running test the name part is "x".
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("korvel-pkg-") + (info ? info->name() : "x") + "-" +
                           std::to_string(counter++) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        path = fs::temp_directory_path() / name;
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& n) const { return path / n; }
};

struct JobFixture : ::testing::Test {
    StatusMailbox mailbox;
    JobContext job{mailbox};
    RecordingHost recorder;
    // Every test of this fixture reports results to the recorder, and the host is cleared again so
    // later tests start without it.
    void SetUp() override { installHost(&recorder); }
    void TearDown() override { installHost(nullptr); }
    std::string text() { return job.takeText(100000); }
};

inline ComponentSpec comp(ComponentKind kind, uint16_t version, uint16_t minimumBios, size_t size, uint32_t seed) {
    ComponentSpec c;
    c.kind = kind;
    c.version = version;
    c.minimumBios = minimumBios;
    c.image = pattern(size, seed);
    return c;
}

}  // namespace korvel::test

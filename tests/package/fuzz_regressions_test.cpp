// Replays the inputs the package fuzzer once failed on, and a few seeds.
#include <gtest/gtest.h>

#include <filesystem>

#include "package_fixture.h"
#include "package_fuzz_input.h"

using namespace korvel;
using namespace korvel::test;

TEST(PackageFuzzRegressions, SavedInputsPass) {
    const fs::path dir(KORVEL_PACKAGE_REGRESSIONS);
    std::vector<std::vector<uint8_t>> inputs;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') inputs.push_back(readAll(e.path()));
    // Seeds that reach the loading paths.
    PackageSpec s;
    s.components = {comp(TqdProgramV2, 0x0324, 0x0215, 5000, 1)};
    inputs.push_back(pattern(100, 1) + wrapAppendedBlock(buildContainer(s), kTagQxf2));
    inputs.push_back(buildContainer(s));
    inputs.push_back({});
    for (const auto& in : inputs) EXPECT_TRUE(fuzzPackageInput(in.data(), in.size())) << in.size() << " bytes";
}

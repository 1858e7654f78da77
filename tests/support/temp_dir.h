// A fresh directory that is the current directory while the object lives.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korvel::test {

class TempWorkDir {
public:
    // Taken before the directory changes, so the destructor can go back there.
    TempWorkDir() : previous_(std::filesystem::current_path()) {
        static std::atomic<int> counter{0};
        auto base = std::filesystem::temp_directory_path();
        std::string stem = "korvel-app-test-" + std::to_string(std::random_device{}()) + "-";
        // The name mixes a random number with a process-wide counter; create_directory returns
        // false when the name exists, so the loop tries the next number until a new directory is
        // made.
        for (;;) {
            dir_ = base / (stem + std::to_string(counter++));
            if (std::filesystem::create_directory(dir_)) {
                break;
            }
        }
        std::filesystem::current_path(dir_);
    }
    ~TempWorkDir() {
        // The error_code overloads keep the destructor from throwing; it leaves the directory
        // before removing it.
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

    // Writes name (relative to this directory) with exactly these bytes.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << content;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

}  // namespace korvel::test

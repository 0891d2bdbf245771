// Helpers of the tests that check a folder of damaged inputs, each file named
// after the refusal it must produce.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace golden {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the folder's files, which must all be .bin.
inline std::set<std::string> stems(const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
        found.insert(entry.path().stem().string());
    }
    return found;
}

// A file name as a test name: dashes become underscores.
template <class Info>
std::string test_name(const Info& info) {
    std::string name = info.param.first;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

}  // namespace golden

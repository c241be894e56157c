#pragma once
// The texts of the start-up log under a data root, without their timestamps.
#include "scratch_dir.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace shell::testing {

inline std::vector<std::string> log_texts(const std::filesystem::path& root) {
    std::vector<std::string> texts;
    std::istringstream lines(platform::testing::file_content(root / "State" / "startup.log"));
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(line.find(' ') + 1));
    return texts;
}

}  // namespace shell::testing

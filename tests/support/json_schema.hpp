// Validates velk-cli --json output against the published schema with an independent
// validator (Python's jsonschema): every line one document.
#pragma once

#include "support/files.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velk::test {

// Empty when `output` is valid; otherwise the validator's findings.
inline std::string schema_problems(const std::string& output) {
  const auto file =
      std::filesystem::temp_directory_path() / ("velk-json-" + std::to_string(::getpid()) + ".out");
  std::ofstream(file, std::ios::binary) << output;
  const std::string cmd = std::string("/usr/bin/python3 '") + VELK_SOURCE_DIR +
                          "/tests/support/validate_json.py' '" + VELK_SOURCE_DIR +
                          "/docs/velk-1.schema.json' '" + file.string() + "' 2>&1";
  std::string found;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) found += buf;
    const int status = ::pclose(p);
    if (status != 0 && found.empty()) found = "validator failed to run";
  } else {
    found = "validator failed to start";
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return found;
}

}  // namespace velk::test

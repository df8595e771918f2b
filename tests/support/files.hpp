// Small file helpers shared by the tests: a scratch directory removed with its contents (or
// kept for the secrets canary), and reading a whole file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace velk::test {

// Where the end-to-end tests leave what velk-cli wrote for the canary scan (set by ctest;
// see support/canary.hpp), or nothing.
inline std::optional<std::filesystem::path> canary_dir() {
  const char* dir = std::getenv("VELK_CANARY_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

// A fresh directory. Under a canary directory it is made in its scratch/ and kept, so the
// scan reads the configs, logs and recordings left in it; elsewhere it is removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk-test") {
    const auto kept = canary_dir();
    std::filesystem::path parent = std::filesystem::temp_directory_path();
    if (kept) {
      parent = *kept / "scratch";
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
    }
    std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    keep_ = kept.has_value();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The whole file, or the empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velk::test

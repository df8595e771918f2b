// The push decoder's debug switch read from the real environment: the test runs its own
// binary as a child with VELK_DEBUG set, unset or not UTF-8, and reads the child's stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dxtrade/types.hpp"

namespace velk::dxtrade {
namespace {

constexpr const char* kChildFlag = "VELK_PUSH_DEBUG_CHILD";

std::string self_path() {
  std::array<char, 4096> buffer{};
  const auto n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Runs the child with `env_prefix` before the command and returns what it wrote to stderr.
std::string child_stderr(const std::string& env_prefix) {
  const std::string command = env_prefix + " " + kChildFlag + "=1 '" + self_path() +
                              "' --gtest_filter=PushDebugEnv.* 2>&1 >/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::array<char, 512> chunk{};
  while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

TEST(PushDebugEnv, LinesReachStderrOnlyWhenVelkDebugIsSet) {
  if (std::getenv(kChildFlag) != nullptr) {
    auto parsed = parse_atmosphere_frame(R"(7|   |{"type":"quote","accountId":5,"body":[]})");
    for (auto& message : parsed.messages) (void)into_broker_events(std::move(message));
    return;
  }
  const std::string on =
      "[ws] Non-JSON frame part (3 chars):    \n"
      "[ws] Got message type=quote accountId=5\n"
      "[ws] Unhandled message type=quote body=[]\n";
  struct Case {
    const char* name;
    const char* env;
    std::string expected;
  } cases[] = {
      {"EmptyValue", "VELK_DEBUG=", on},
      {"AnyValue", "VELK_DEBUG=0", on},
      {"Absent", "env -u VELK_DEBUG", ""},
      {"NotUtf8", "VELK_DEBUG=\"$(printf '\\377')\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_stderr(c.env), c.expected);
  }
}

}  // namespace
}  // namespace velk::dxtrade

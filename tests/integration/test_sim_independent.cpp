// The simulator checked by tools that are not ours: tests/sim/check_dxtrade.py drives the built
// velk-sim with curl and Python's websockets client (Debian's /usr/bin/python3), one case each.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

class SimIndependentCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(SimIndependentCheck, Passes) {
  const std::string cmd = std::string("/usr/bin/python3 '") + VELK_SOURCE_DIR +
                          "/tests/sim/check_dxtrade.py' --sim '" + VELK_SIM_BIN + "' " +
                          GetParam() + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
    output += chunk.data();
  }
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimIndependentCheck,
                         ::testing::Values("login_flow", "push_channel", "push_rejects", "tls",
                                           "http_faults", "push_faults", "misbehaviour",
                                           "scenarios", "load"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace

#include <cstdio>

#include <velk/sim/entry.hpp>

namespace velk::sim {
int dxtrade_main(int, char**) {
  std::fputs("velk-sim: DXtrade mode not built yet\n", stderr);
  return 1;
}
}  // namespace velk::sim

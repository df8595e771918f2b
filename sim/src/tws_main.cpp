#include <cstdio>

#include <velk/sim/entry.hpp>

namespace velk::sim {
int tws_main(int, char**) {
  std::fputs("velk-sim: TWS mode not built yet\n", stderr);
  return 1;
}
}  // namespace velk::sim

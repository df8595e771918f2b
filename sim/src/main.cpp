// velk-sim: `velk-sim [dxtrade] [options]` plays a DXtrade platform, `velk-sim tws [options]`
// a TWS / IB Gateway. Each mode parses its own options.
#include <string_view>

#include <velk/sim/entry.hpp>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "tws") return velk::sim::tws_main(argc - 1, argv + 1);
  if (argc > 1 && std::string_view(argv[1]) == "dxtrade") {
    return velk::sim::dxtrade_main(argc - 1, argv + 1);
  }
  return velk::sim::dxtrade_main(argc, argv);
}

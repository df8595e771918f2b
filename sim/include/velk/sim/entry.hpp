// Entry points of the two simulator modes; velk-sim's main() picks one by its first argument.
#pragma once

namespace velk::sim {

// `velk-sim dxtrade [options]` (also the default when no mode is given).
int dxtrade_main(int argc, char** argv);
// `velk-sim tws [options]`.
int tws_main(int argc, char** argv);

}  // namespace velk::sim

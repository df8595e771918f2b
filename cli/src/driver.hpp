// The velk-cli session driver: parse the command line, load the configuration, connect the
// configured broker and run one subcommand.
#pragma once

#include <ostream>

namespace velk::cli {

// Runs the program with the given arguments. Reports go to `out`; help and version texts
// too. Progress lines, usage errors and failures go to `err`. Returns the exit status:
// 0 done, 1 configuration or connection failure, 2 usage error.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace velk::cli

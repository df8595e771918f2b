#include "probe.hpp"

namespace velk::cli {

// Placeholder until the probe lands: reports nothing and succeeds.
int run_probe(BrokerSession&, std::ostream&, std::ostream&) { return 0; }

}  // namespace velk::cli

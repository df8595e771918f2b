// Each connection of the DXtrade connector owns an io_context that the thread using the
// connection runs, a handler at a time, until what it waits for is done or time is up.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace velk::dxtrade {

// Runs handlers until `done` or the deadline. False on timeout.
inline bool drive(boost::asio::io_context& ioc, const bool& done,
                  std::chrono::steady_clock::time_point deadline) {
  ioc.restart();
  while (!done) {
    if (ioc.run_one_until(deadline) == 0 &&
        (ioc.stopped() || std::chrono::steady_clock::now() >= deadline)) {
      break;
    }
  }
  return done;
}

}  // namespace velk::dxtrade

// probe-history: shows what the handshake delivered, asks the broker to replay today's orders
// (from midnight New York time) and dumps every order pushed back within ten seconds.
#include "probe.hpp"

#include "stream_run.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velk::cli {

namespace {

// Used both as the length of the listening loop in run_probe and, written out as "10s", in its
// closing message, so change the two together.
constexpr auto kListenTime = std::chrono::seconds(10);

// Returns a copy, so the result does not depend on how long the order it was read from lives.
std::string or_unknown(const std::optional<std::string>& text) { return text.value_or("?"); }

// "2025-03-14 15:02:11.123456789 +01:00" in the C library's local zone, so TZ counts.
std::string local_time_text(std::chrono::system_clock::time_point now, const std::tm& local) {
  // The date and time part comes to 19 characters for a four-digit year, well within the buffer.
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Flooring to the second below keeps this between 0 and 999,999,999, even for a time before
  // 1970, where a plain cast would round towards zero and give a negative rest.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          now.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()))
          .count();
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives
  // ".120", 123,456,000 ns gives ".123456", and a whole second gives no fraction at all.
  std::string fraction;
  if (ns % 1'000'000 == 0 && ns != 0) {
    fraction = fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0 && ns != 0) {
    fraction = fmt::format(".{:06}", ns / 1'000);
  } else if (ns != 0) {
    fraction = fmt::format(".{:09}", ns);
  }
  // Seconds east of UTC. The sign is taken off first, because dividing a negative offset would put
  // a minus into the minutes too: -12600 becomes 12600, then 12600 / 3600 = 3 and 210 % 60 = 30,
  // shown as "-03:30".
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{} {}{:02}:{:02}", stamp, fraction, offset < 0 ? '-' : '+',
                     magnitude / 3600, magnitude / 60 % 60);
}

// The range sent to the broker in milliseconds since 1970 UTC, with the same two instants as text
// for the log line in run_probe.
struct Window {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::string midnight_text;
  std::string now_text;
};

// Midnight of today's local calendar date, read as a New York wall-clock time. Empty when
// that time is not exactly one instant.
std::optional<Window> history_window() {
  const auto now = std::chrono::system_clock::now();
  // Floored to the second so that the calendar fields and the nanoseconds local_time_text works
  // out from the same `now` belong together.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so both are shifted before they become
  // calendar types.
  const date::year_month_day day{date::year{local.tm_year + 1900},
                                 date::month{static_cast<unsigned>(local.tm_mon + 1)},
                                 date::day{static_cast<unsigned>(local.tm_mday)}};
  try {
    const date::time_zone* new_york = date::locate_zone("America/New_York");
    const date::local_seconds midnight{date::local_days{day}};
    const date::local_info info = new_york->get_info(midnight);
    // A wall-clock time can be skipped or occur twice when the clocks change; there is then no
    // single offset to subtract in the next step.
    if (info.result != date::local_info::unique) return std::nullopt;
    // UTC is local time minus the offset. For 2025-03-14 New York is at -4 h, so midnight becomes
    // 04:00 UTC and from_ms is 1741924800000.
    const date::sys_seconds instant{midnight.time_since_epoch() - info.first.offset};
    Window window;
    window.from_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    window.to_ms = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
    window.midnight_text =
        date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(new_york, instant));
    window.now_text = local_time_text(now, local);
    return window;
  } catch (const std::exception&) {
    // locate_zone throws when the time zone data or the zone itself cannot be found; the caller
    // sees that as an empty window, like the other failures here.
    return std::nullopt;
  }
}

// An order that cannot be written as JSON gives an empty text, which print_lines shows as one
// blank line, so the dump goes on with the next order.
std::string pretty(const Order& order) {
  try {
    return order_to_json(order).dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

// Line by line: the driver's text streams show a newline written inside a text as part of
// that text, escaped.
void print_lines(std::ostream& out, std::string_view text) {
  // For "{\n}" the loop writes "{" and moves start to 2, and the last statement writes "}". Text
  // without a newline skips the loop and is written whole.
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', start)) {
    out << text.substr(start, end - start) << '\n';
    start = end + 1;
  }
  out << text.substr(start) << '\n';
}

}  // namespace

// Progress and diagnostics go to `err`, and only the replayed orders with their total go to `out`.
// Status 1 means the stream, the window or the request failed; once the request is accepted the
// result is 0, whether or not orders arrive.
int run_probe(BrokerSession& session, std::ostream& out, std::ostream& err) {
  const auto& handshake = session.state.orders;
  err << fmt::format("Orders from WS handshake: {}", handshake.size()) << '\n';
  for (const Order& order : handshake) {
    err << fmt::format("  [handshake] {} {} chain={}", or_unknown(order.instrument),
                       or_unknown(order.status), or_unknown(order.orderChainId))
        << '\n';
  }
  err.flush();

  // The stream has to run before the request is sent, since the replayed orders come back as
  // stream events and not in the reply to the request.
  auto started = session.streamer->start();
  if (!started) {
    err << fmt::format("Failed to start WS stream: {}", started.error().message()) << std::endl;
    return 1;
  }
  // From here on each return ends and joins the stream through StreamRun's destructor.
  StreamRun stream(std::move(*started));
  auto& events = stream.events();

  // Empties the queue without waiting, so order events already there are reported apart and do not
  // count towards the total below.
  for (;;) {
    auto waiting = events.try_recv();
    if (waiting.status != RecvStatus::Value) break;
    if (const auto* orders = std::get_if<event::Orders>(&*waiting.value)) {
      err << fmt::format("[pre-POST ws] got {} orders", orders->orders.size()) << '\n';
    }
  }

  const auto window = history_window();
  if (!window) {
    err << "failed to compute midnight ET" << std::endl;
    return 1;
  }
  err << fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})", window->from_ms,
                     window->to_ms, window->midnight_text, window->now_text)
      << std::endl;

  auto requested = session.handle->request_order_history(window->from_ms, window->to_ms);
  if (!requested) {
    err << fmt::format("POST failed: {}", requested.error().message()) << std::endl;
    return 1;
  }
  err << "POST sent, listening for WS response..." << std::endl;

  std::size_t total = 0;
  // A steady clock keeps the listening time right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kListenTime;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = events.recv_until(deadline);
    // The loop condition decides whether time is really up, so an early timeout only leads to
    // another wait.
    if (got.status == RecvStatus::Timeout) continue;
    if (got.status == RecvStatus::Disconnected) {
      err << "[ws] disconnected" << std::endl;
      break;
    }
    if (got.status != RecvStatus::Value) continue;
    const BrokerEvent& event = *got.value;
    if (const auto* orders = std::get_if<event::Orders>(&event)) {
      out << fmt::format("=== ORDERS event: account={} count={} ===", orders->account_id,
                         orders->orders.size())
          << '\n';
      // Counts orders, not events, so an order pushed twice counts twice.
      total += orders->orders.size();
      for (const Order& order : orders->orders) print_lines(out, pretty(order));
      out.flush();
    } else if (!std::holds_alternative<event::Tick>(event)) {
      // Ticks are passed over in silence; other kinds of event are named by their number only, to
      // show that the stream is alive.
      err << fmt::format("[ws] other event: Discriminant({})", event_ordinal(event)) << std::endl;
    }
  }

  if (total > 0) {
    out << fmt::format("Total orders received: {}", total) << '\n';
  } else {
    out << "No ORDERS events received within 10s after POST." << '\n';
  }
  out.flush();
  return 0;
}

}  // namespace velk::cli

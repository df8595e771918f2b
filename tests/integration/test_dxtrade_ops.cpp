// The DXtrade trading operations of the core library against an in-process velk-sim over
// TLS: what goes out on the wire (bodies byte for byte, URLs, header order), what the
// platform pushes back, and how failures come back as errors.
#include "dxtrade/auth.hpp"
#include "dxtrade/session.hpp"

#include <velk/debug.hpp>
#include <velk/sim/dx_server.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velk;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The account the handle is built for, and so the one expected in bodies and URLs unless a test
// passes another.
const std::string kAccount = "D-10042";

// One simulator playing the demo scenario plus `extra` TOML, and a logged-in handle with
// a started push stream.
class Ops {
 public:
  // Builds the pieces in the order they depend on each other: server, certificate variable, login,
  // push handshake, handle, stream. GoogleTest's ASSERT macros cannot be used in a constructor, so
  // each step records a failure with EXPECT and returns; tests then check ready() before they
  // touch the handle.
  explicit Ops(const std::string& extra = "") {
    // The extra text follows the demo scenario, so it should consist of whole tables; a bare key
    // would fall into the last table of the demo text.
    auto scenario = sim::parse_dx_scenario(
        std::string(sim::dx_demo_scenario_text()) + "\n" + extra + "\n", "test");
    EXPECT_TRUE(scenario) << (scenario ? "" : scenario.error().message());
    if (!scenario) return;
    scenario->quote_interval_ms = 0;  // only pushes the tests cause
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's certificate.
    ca_ = fs::temp_directory_path() / ("velk-ops-ca-" + std::to_string(::getpid()) + ".pem");
    sim::DxServerOptions options;
    options.scenario = std::move(*scenario);
    options.tls = true;
    options.ca_out = ca_.string();
    // The server exists before the client is built because both its URL and the certificate file
    // named in SSL_CERT_FILE are needed for the login.
    auto server = sim::DxServer::create(std::move(options));
    EXPECT_TRUE(server);
    if (!server) return;
    server_ = std::move(*server);
    // run() occupies its thread until stop() is called, so the server gets a thread of its own
    // while the test talks to it.
    runner_ = std::thread([this] { server_->run(); });
    ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);

    // Held by unique_ptr because it logs in first and is then handed over to the handle.
    auto client = std::make_unique<dxtrade::http::Client>();
    dxtrade::CookieJar jar;
    // Login fills `jar` with the session's cookies and returns the CSRF token. The handshake and
    // the handle need both, so nothing below works without this step.
    auto csrf = dxtrade::auth::login(*client, base(), "demo", "demo-password", jar);
    EXPECT_TRUE(csrf) << (csrf ? "" : csrf.error().message());
    if (!csrf) return;
    dxtrade::ws::Timings timings;
    timings.window = 3s;
    timings.after_accounts = 300ms;
    // This also limits teardown: the stream thread notices that nobody listens at its next read
    // timeout, so the join in the destructor waits about 200 ms.
    timings.stream_read_timeout = 200ms;
    auto opened = dxtrade::ws::handshake(base(), jar.to_header_string(), timings);
    EXPECT_TRUE(opened);
    if (!opened) return;
    // The id given out on the push channel is kept for the tests, which look for it in request
    // ids, and is passed to the handle for its headers.
    tracking_ = opened->tracking_id;
    // The client and cookie jar move into the handle here, so the locals must not be used after
    // this line.
    handle_ = std::make_shared<dxtrade::DxTradeHandle>(base(), *csrf, tracking_, std::move(client),
                                                       std::move(jar), kAccount);
    // The streamer takes over the socket the handshake opened, so pushes continue on the same
    // channel and no second one is needed.
    dxtrade::DxTradeStreamer streamer(std::move(opened->socket), timings.stream_read_timeout);
    auto started = streamer.start();
    EXPECT_TRUE(started);
    if (!started) return;
    // start() returns both the reading thread and the receiving end of its events. The fixture
    // keeps both, since dropping the receiver is what ends the thread.
    stream_ = std::move(started->thread);
    events_.emplace(std::move(started->events));
  }

  ~Ops() {
    // The stream ends once nobody listens (at its next read timeout); joined before the
    // server goes, and above all before the process tears OpenSSL down.
    events_.reset();
    // The joinable() checks cover a constructor that returned early, when the threads were not
    // started.
    if (stream_.joinable()) stream_.join();
    // stop() has to come before the join, because run() would otherwise not return and the join
    // would wait forever.
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    // The error_code overload does not throw on a filesystem error, which matters in a destructor,
    // and a file that is not there is no problem.
    std::error_code ec;
    fs::remove(ca_, ec);
  }

  // False if setup stopped before the handle was made. handle() and base() dereference their
  // pointers unchecked, so tests assert this first.
  bool ready() const { return handle_ != nullptr; }
  std::string base() const { return server_->base_url(); }
  dxtrade::DxTradeHandle& handle() { return *handle_; }
  const std::string& tracking() const { return tracking_; }

  // Every recorded HTTP request whose target starts with `prefix`, oldest first.
  std::vector<Json> requests(const std::string& prefix) {
    // Asks the simulator itself over HTTPS, with a separate client so that the handle's session is
    // not involved. If the query fails the list is empty, so tests check its size or use at()
    // before reading from it.
    dxtrade::http::Client client;
    auto answer = client.send({dxtrade::http::Method::Get, base() + "/__sim/requests", {}, {}});
    std::vector<Json> out;
    if (!answer) return out;
    std::istringstream lines(answer->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      Json entry = Json::parse(line);
      // The prefix is matched from the start of the target: "/api/orders/single" does not pick up
      // "/api/prospectiveMetrics/orders/single", while a path without its query finds requests
      // with any parameters.
      if (entry["event"] == "request" && entry["target"].get<std::string>().starts_with(prefix)) {
        out.push_back(std::move(entry));
      }
    }
    return out;
  }

  // Events (ticks left out) until `done` says stop or two seconds pass.
  template <class Done>
  std::vector<BrokerEvent> collect(Done done) {
    std::vector<BrokerEvent> got;
    // One deadline is set for the whole call and not renewed per event, so a steady flow of events
    // cannot keep a test waiting.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // `done` sees the list before each wait, also while it is empty, so it must cope with no
    // events. Once it is satisfied nothing more is taken, and later events stay queued for the
    // next collect().
    while (!done(got)) {
      auto r = events_->recv_until(deadline);
      // A timeout or a closed stream ends the loop without an error. The caller gets what has
      // arrived and has to check that it is enough.
      if (r.status != RecvStatus::Value) break;
      if (!std::holds_alternative<event::Tick>(*r.value)) got.push_back(std::move(*r.value));
    }
    return got;
  }

 private:
  fs::path ca_;
  std::unique_ptr<sim::DxServer> server_;
  std::thread runner_;
  std::shared_ptr<dxtrade::DxTradeHandle> handle_;
  std::string tracking_;
  std::optional<Receiver<BrokerEvent>> events_;
  std::thread stream_;
};

// Names come back in sent order with duplicates kept, so comparing with kApiHeaders checks order
// as well as presence.
std::vector<std::string> header_names(const Json& entry) {
  std::vector<std::string> names;
  for (const auto& h : entry["headers"]) names.push_back(h[0].get<std::string>());
  return names;
}

// The API header set after Host, then what the client adds for a body.
const std::vector<std::string> kApiHeaders = {
    "Host", "User-Agent", "Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
    "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA",
    "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
    "Sec-Fetch-Site", "Origin", "Referer", "Cookie"};

// Takes the list by value, so the shared constant stays as it is. It applies to the POST and PUT
// requests here, even one with an empty body; the GET and DELETE requests are compared with the
// plain list.
std::vector<std::string> with_length(std::vector<std::string> names) {
  names.push_back("Content-Length");
  return names;
}

// `lines` is declared before `capture`, so it exists before the first callback and outlives the
// last one. The lambda holds `this`, so an object must stay where it was built; capturing ends
// with its scope.
struct Lines {
  std::vector<std::string> lines;
  debug::CaptureLines capture{[this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(DxTradeOps, OrderBodiesAreByteExact) {
  Ops ops;
  ASSERT_TRUE(ops.ready());
  // One call of place_order and the body it must produce. The expected texts show the fixed parts
  // too: one leg with ratioQuantity 1, and keys in alphabetical order.
  struct Case {
    std::string side;
    // The sign on the wire depends on the side: SELL with 100 is sent as -100, and "sell" with -7
    // as 7, while BUY with 3 stays 3. Whole numbers lose their decimals, but zero goes out as 0.0
    // and 1.5 stays 1.5.
    double quantity;
    std::string type;
    // limitPrice is sent only if the order type uses it and a price is given: MARKET with 250.0
    // drops it, and LIMIT without a price leaves the key out. Unlike the quantity, a whole price
    // keeps its decimal, 250.0.
    std::optional<double> limit;
    // Without a value the leg is sent as OPENING; a given value such as CLOSING goes out as it is.
    std::optional<std::string> effect;
    // Sent as a JSON number if the whole text is an integer: "12345" and "-42" are converted.
    // "12a45" and a lone "+" are not numbers, and the key is then left out without failing the
    // order.
    std::optional<std::string> instrument_id;
    std::string expected;  // with REQ for the request id
  };
  // The start that the expected bodies share, up to the opening brace of the single leg.
  const std::string a = R"({"accountId":"D-10042","directExchange":false,"legs":[{)";
  const std::vector<Case> cases = {
      {"SELL", 100, "MARKET", 250.0, std::nullopt, std::nullopt,
       a + R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"REQ","timeInForce":"DAY"})"},
      {"BUY", 1.5, "LIMIT", std::nullopt, "CLOSING", "12345",
       a + R"("instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":1.5,"requestId":"REQ","timeInForce":"DAY"})"},
      {"BUY", 0, "LIMIT", 250.0, std::nullopt, "12a45",
       a + R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":250.0,"orderSide":"BUY","orderType":"LIMIT","quantity":0.0,"requestId":"REQ","timeInForce":"DAY"})"},
      {"sell", -7, "STOP_LIMIT", 99.5, std::nullopt, "+",
       a + R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":99.5,"orderSide":"sell","orderType":"STOP_LIMIT","quantity":7,"requestId":"REQ","timeInForce":"DAY"})"},
      {"BUY", 3, "MARKET", std::nullopt, std::nullopt, "-42",
       a + R"("instrumentId":-42,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":3,"requestId":"REQ","timeInForce":"DAY"})"},
  };
  // The request id is a prefix, a number from 1000 to 9999 and the push channel's tracking id,
  // which ties an order to the session that sent it.
  const std::regex id_form("gwt-uid-[1-9][0-9]{3}-" + ops.tracking());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expected);
    Lines lines;
    auto reply = ops.handle().place_order("AAPL", c.side, c.quantity, c.type, c.limit, "DAY",
                                          c.effect, c.instrument_id);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_NE(reply->find("orderId"), std::string::npos);
    const auto checks = ops.requests("/api/prospectiveMetrics/orders/single");
    const auto orders = ops.requests("/api/orders/single");
    // The simulator's record grows over the loop, so the count is i + 1 and the newest request is
    // the last. This also shows that each call sends one pre-check and one order.
    ASSERT_EQ(checks.size(), i + 1);
    ASSERT_EQ(orders.size(), i + 1);
    const std::string body = orders.back()["body"];
    // The pre-check must carry the same bytes as the order, request id included; two separately
    // built bodies would differ in that random part.
    EXPECT_EQ(checks.back()["body"], body);
    const Json parsed = Json::parse(body);
    const std::string request_id = parsed["requestId"];
    EXPECT_TRUE(std::regex_match(request_id, id_form)) << request_id;
    std::string expected = c.expected;
    // The id is random, so the one that was sent is put in place of REQ, after its form has been
    // checked above. The rest can then be compared byte for byte.
    expected.replace(expected.find("REQ"), 3, request_id);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(orders.back()["method"], "POST");
    EXPECT_EQ(header_names(orders.back()), with_length(kApiHeaders));
    // The order of these lines is the order of the steps: payload, pre-check request, pre-check
    // answer, order request.
    ASSERT_EQ(lines.lines.size(), 4U);
    EXPECT_EQ(lines.lines[0], "[order] payload: " + body);
    EXPECT_EQ(lines.lines[1],
              "[order] POST " + ops.base() + "/api/prospectiveMetrics/orders/single (pre-check)");
    EXPECT_TRUE(lines.lines[2].starts_with("[order] pre-check response: {")) << lines.lines[2];
    EXPECT_EQ(lines.lines[3], "[order] POST " + ops.base() + "/api/orders/single (order)");
  }
}

TEST(DxTradeOps, PreCheckFailureDoesNotStopTheOrderButAnOrderFailureIsAnError) {
  // The pre-check route has no `times` key, while the order route fails once, so the first order
  // is refused and the second is accepted.
  Ops ops(R"(
[[routes]]
path = "/api/prospectiveMetrics/orders/single"
status = 404
body = "no metrics"

[[routes]]
path = "/api/orders/single"
status = 500
body = "order engine down"
times = 1
)");
  ASSERT_TRUE(ops.ready());
  {
    // The capture is confined to this block, so the lines counted are those of the refused order
    // alone.
    Lines lines;
    auto refused = ops.handle().place_order("AAPL", "BUY", 1, "MARKET", {}, "DAY", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(refused.error().detail(),
              "HTTP 500 from " + ops.base() + "/api/orders/single: order engine down");
    ASSERT_EQ(lines.lines.size(), 4U);
    // The failed pre-check shows up only as a debug line. The error returned to the caller is that
    // of the order request.
    EXPECT_EQ(lines.lines[2], "[order] pre-check failed (continuing): HTTP 404 from " +
                                  ops.base() + "/api/prospectiveMetrics/orders/single: no metrics");
  }

  // The second order gets through; the platform pushes it as a working order.
  auto placed = ops.handle().place_order("MSFT", "BUY", 2, "MARKET", {}, "GTC", {}, {});
  ASSERT_TRUE(placed) << placed.error().message();
  // The reply gives orderId as a JSON number, whereas pushed orders hold the chain id as text, so
  // it is converted once for the comparisons and the cancel call.
  const auto chain = std::to_string(Json::parse(*placed)["orderId"].get<std::int64_t>());
  const auto pushed = ops.collect([](const auto& got) { return !got.empty(); });
  ASSERT_EQ(pushed.size(), 1U);
  // The account's whole list, the new order in it.
  const auto in_list = [&chain](const BrokerEvent& e) -> const Order* {
    // The returned pointer refers to an element of the event passed in, so that event must outlive
    // it. std::get throws if the event is not an order list, which fails the test.
    for (const Order& o : std::get<event::Orders>(e).orders) {
      if (o.orderChainId == chain) return &o;
    }
    return nullptr;
  };
  const Order* order = in_list(pushed[0]);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->instrument, "MSFT");
  EXPECT_EQ(order->status, "WORKING");

  // Cancelling it: DELETE with both parameters, then the canceled order is pushed.
  auto cancelled = ops.handle().cancel_order(kAccount, chain);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  const auto cancels = ops.requests("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1U);
  EXPECT_EQ(cancels[0]["method"], "DELETE");
  EXPECT_EQ(cancels[0]["target"], "/api/orders/cancel?accountId=D-10042&orderChainId=" + chain);
  // The DELETE has no body, so the list is compared without Content-Length.
  EXPECT_EQ(header_names(cancels[0]), kApiHeaders);
  const auto after = ops.collect([](const auto& got) { return !got.empty(); });
  ASSERT_EQ(after.size(), 1U);
  order = in_list(after[0]);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->status, "CANCELED");
}

// The platform's ORDERS message is the account's whole list, which replaces the one held:
// an order placed or cancelled must not make the other working orders disappear.
TEST(DxTradeOps, EveryOrdersPushCarriesTheAccountsWholeList) {
  Ops ops;
  ASSERT_TRUE(ops.ready());
  using Statuses = std::map<std::string, std::string>;  // order chain id -> status
  // Keyed by chain id, so the platform's order of entries does not matter. A missing id or status
  // shows up as "?" and makes the comparison fail visibly.
  const auto statuses = [](const std::vector<Order>& orders) {
    Statuses out;
    for (const Order& o : orders) out[o.orderChainId.value_or("?")] = o.status.value_or("?");
    return out;
  };
  // Skips other kinds of events and stops at the next order list. If none arrives in time it
  // returns an empty map, so the comparison fails without std::get throwing.
  const auto next_orders = [&] {
    const auto got = ops.collect([](const auto& events) {
      return !events.empty() && std::holds_alternative<event::Orders>(events.back());
    });
    return got.empty() || !std::holds_alternative<event::Orders>(got.back())
               ? Statuses{}
               : statuses(std::get<event::Orders>(got.back()).orders);
  };

  auto placed = ops.handle().place_order("MSFT", "BUY", 2, "LIMIT", 300.0, "GTC", {}, {});
  ASSERT_TRUE(placed) << placed.error().message();
  const auto chain = std::to_string(Json::parse(*placed)["orderId"].get<std::int64_t>());
  // 780011 and 780012 are the demo scenario's own orders; they must still be listed next to the
  // new one.
  EXPECT_EQ(next_orders(),
            (Statuses{{"780011", "WORKING"}, {"780012", "WORKING"}, {chain, "WORKING"}}));

  ASSERT_TRUE(ops.handle().cancel_order(kAccount, "780011"));
  // The cancelled order stays in the list with a new status, and the other two keep theirs.
  EXPECT_EQ(next_orders(),
            (Statuses{{"780011", "CANCELED"}, {"780012", "WORKING"}, {chain, "WORKING"}}));

  // A channel opened now starts from the same list.
  std::string cookie;
  // The Cookie header is taken from the handle's login, so the second channel belongs to the same
  // session and needs no new login.
  for (const auto& [name, value] : ops.handle().auth_headers()) {
    if (name == "Cookie") cookie = value;
  }
  dxtrade::ws::Timings timings;
  timings.window = 3s;
  timings.after_accounts = 300ms;
  auto opened = dxtrade::ws::handshake(ops.base(), cookie, timings);
  ASSERT_TRUE(opened) << opened.error().message();
  // Here the list comes from the handshake's own snapshot and not from a streamed event, so both
  // ways of learning the orders agree.
  EXPECT_EQ(statuses(opened->state.orders),
            (Statuses{{"780011", "CANCELED"}, {"780012", "WORKING"}, {chain, "WORKING"}}));
}

TEST(DxTradeOps, QueryValuesFromArgumentsAreEncoded) {
  Ops ops;
  ASSERT_TRUE(ops.ready());
  // A cancel in the name of an account that is not the session's goes nowhere.
  auto elsewhere = ops.handle().cancel_order("A&x=1", "7");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().detail().ends_with("nothing was sent"))
      << elsewhere.error().detail();
  // The record confirms what the error says: the account is compared before a request is made.
  EXPECT_TRUE(ops.requests("/api/orders/cancel").empty());
  (void)ops.handle().cancel_order(kAccount, "7 8/9");  // no such order: only the URL matters
  // In a query value the space becomes %20 and the slash %2F. Unescaped, they would break the
  // request line or change the value.
  EXPECT_EQ(ops.requests("/api/orders/cancel").at(0)["target"],
            "/api/orders/cancel?accountId=D-10042&orderChainId=7%208%2F9");
  auto found = ops.handle().search_symbol("a&b c");
  ASSERT_TRUE(found);
  // An unescaped "&" would end the value after "a" and start a new parameter, so it must arrive as
  // %26.
  EXPECT_EQ(ops.requests("/api/suggest").at(0)["target"], "/api/suggest?text=a%26b%20c");
  // The lookup fails for this symbol, but its URL is still recorded. The dot stays as it is, while
  // "#" becomes %23; left alone it would start a fragment and cut off the rest of the query.
  EXPECT_FALSE(ops.handle().get_instrument_info("BRK.B#"));
  EXPECT_EQ(ops.requests("/api/instruments/info").at(0)["target"],
            "/api/instruments/info?symbol=BRK.B%23&timezoneOffset=-300&withExDividends=true");
}

TEST(DxTradeOps, ClosePositionSendsTheKeyAndItsOwnRequestId) {
  Ops ops;
  ASSERT_TRUE(ops.ready());
  auto closed = ops.handle().close_position("AAPL-LONG", "AAPL");
  ASSERT_TRUE(closed) << closed.error().message();
  const auto sent = ops.requests("/api/positions/close");
  ASSERT_EQ(sent.size(), 1U);
  // The id here ends in a random version 4 UUID and not in the tracking id that orders use: the
  // pattern fixes the 4 that starts the third group and one of 8, 9, a or b at the start of the
  // fourth.
  const std::regex form(
      R"(\{"positionKey":\{"accountId":"D-10042","positionCode":"AAPL-LONG","symbol":"AAPL"\},)"
      R"("requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  const std::string body = sent[0]["body"];
  EXPECT_TRUE(std::regex_match(body, form)) << body;
  EXPECT_EQ(header_names(sent[0]), with_length(kApiHeaders));
  // A position the platform does not know comes back as an HTTP error and not as a success with
  // nothing closed.
  auto unknown = ops.handle().close_position("NOPE", "NOPE");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::HttpError);
}

TEST(DxTradeOps, SearchAndInstrumentDetails) {
  Ops ops;
  ASSERT_TRUE(ops.ready());
  auto found = ops.handle().search_symbol("MS");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1U);
  // The id is text on this side, so the expected value is "3002" in quotes.
  EXPECT_EQ((*found)[0], (SymbolSuggest{"3002", "MSFT", "Microsoft Corporation", "STOCK"}));
  auto info = ops.handle().get_instrument_info("TSLA");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->symbol, "TSLA");
  EXPECT_EQ(info->description, "Tesla, Inc.");
  EXPECT_EQ(ops.requests("/api/instruments/info").at(0)["target"],
            "/api/instruments/info?symbol=TSLA&timezoneOffset=-300&withExDividends=true");
  EXPECT_EQ(header_names(ops.requests("/api/suggest").at(0)), kApiHeaders);
}

TEST(DxTradeOps, MalformedRepliesAreReadErrors) {
  // One faulty reply and the error it must cause. An empty `prefix` marks the row that must
  // succeed, and `kind` is not looked at there.
  struct Case {
    std::string path;
    std::string body;
    int status;
    ErrorKind kind;
    std::string prefix;
  };
  // A missing "suggests" key counts as no hits, but a null one, a number where text is expected, a
  // fractional precision and plain text are read errors. A status such as 503 or 410 is reported
  // as an HTTP error before the body is parsed as JSON.
  const std::vector<Case> cases = {
      {"/api/suggest", "{}", 200, ErrorKind::IoError, ""},  // no hits, no error
      {"/api/suggest", R"({"suggests":null})", 200, ErrorKind::IoError, "Failed to read JSON: "},
      {"/api/suggest", R"({"suggests":[{"id":1,"type":7}]})", 200, ErrorKind::IoError,
       "Failed to read JSON: "},
      {"/api/suggest", "not json", 200, ErrorKind::IoError, "Failed to read JSON: "},
      {"/api/suggest", "busy", 503, ErrorKind::HttpError, "HTTP 503 from "},
      {"/api/instruments/info", R"({"symbol":"X","currencyPrecision":2.5})", 200,
       ErrorKind::IoError, "Failed to read JSON: "},
      {"/api/instruments/info", "gone", 410, ErrorKind::HttpError, "HTTP 410 from "},
  };
  // Each row becomes a route used once, so the loop below must make its calls in the same order as
  // this one. The bodies stand in TOML literal strings, which keep JSON quotes unescaped, so a
  // body must not contain a single quote.
  std::string routes;
  for (const auto& c : cases) {
    routes += "[[routes]]\npath = \"" + c.path + "\"\nstatus = " + std::to_string(c.status) +
              "\nbody = '" + c.body + "'\ntimes = 1\n";
  }
  Ops ops(routes);
  ASSERT_TRUE(ops.ready());
  // Route faults apply in table order, one request each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.path == "/api/suggest") {
      auto got = ops.handle().search_symbol("A");
      if (c.prefix.empty()) {
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_TRUE(got.error().detail().starts_with(c.prefix)) << got.error().detail();
    } else {
      auto got = ops.handle().get_instrument_info("AAPL");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_TRUE(got.error().detail().starts_with(c.prefix)) << got.error().detail();
    }
  }
}

TEST(DxTradeOps, SubscriptionsSendBothPutsAndStartQuotes) {
  Ops ops(R"(
[[routes]]
path = "/api/instruments/subscribeInstrumentSymbols"
status = 500
times = 1

[[routes]]
path = "/api/marketdata"
status = 500
times = 1
)");
  ASSERT_TRUE(ops.ready());
  EXPECT_TRUE(ops.handle().subscribe_quotes({}));  // both refused: still success
  EXPECT_TRUE(ops.handle().subscribe_quotes({"NVDA", "AAPL"}));
  const auto instruments = ops.requests("/api/instruments/subscribeInstrumentSymbols");
  const auto market = ops.requests("/api/marketdata");
  // Two requests on each path show that the refused first PUT did not keep the second one from
  // being sent.
  ASSERT_EQ(instruments.size(), 2U);
  ASSERT_EQ(market.size(), 2U);
  EXPECT_EQ(instruments[0]["body"], R"({"instruments":[]})");
  EXPECT_EQ(market[0]["body"], R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  // The symbols keep the caller's order, NVDA before AAPL, and are not sorted.
  EXPECT_EQ(instruments[1]["body"], R"({"instruments":["NVDA","AAPL"]})");
  EXPECT_EQ(market[1]["body"], R"({"symbolsToAdd":["NVDA","AAPL"],"symbolsToRemove":[]})");
  EXPECT_EQ(market[1]["method"], "PUT");
  EXPECT_EQ(header_names(market[1]), with_length(kApiHeaders));
  // Quote pushes on a timer are off in this fixture, so a price for NVDA can only follow from the
  // subscription. Other events may come before it, hence the search through the list.
  const auto pushed = ops.collect([](const auto& got) {
    for (const auto& e : got) {
      if (const auto* p = std::get_if<event::PriceUpdate>(&e); p && p->quote.symbol == "NVDA") {
        return true;
      }
    }
    return false;
  });
  ASSERT_FALSE(pushed.empty());
  EXPECT_TRUE(std::holds_alternative<event::PriceUpdate>(pushed.back()));
}

TEST(DxTradeOps, ShortLocateRoundTrip) {
  Ops ops(R"(
[[routes]]
path = "/api/shortlocate/issue"
status = 500
body = "no locates today"
times = 1
)");
  ASSERT_TRUE(ops.ready());
  auto refused = ops.handle().request_short_locate("XYZ", 300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
  // The platform's error is kept whole behind a prefix naming the step that failed, so the status,
  // URL and body are still there.
  EXPECT_EQ(refused.error().detail(), "Short locate issue failed: HTTP 500 from " + ops.base() +
                                          "/api/shortlocate/issue?accountId=D-10042&symbol=XYZ"
                                          "&quantity=300: no locates today");

  ASSERT_TRUE(ops.handle().request_short_locate("XYZ", 300));
  const auto issue = ops.requests("/api/shortlocate/issue");
  // The refused request is on record as well, so the accepted one is at index 1.
  ASSERT_EQ(issue.size(), 2U);
  EXPECT_EQ(issue[1]["target"], "/api/shortlocate/issue?accountId=D-10042&symbol=XYZ&quantity=300");
  EXPECT_EQ(issue[1]["body"], "");
  // A successful request is answered over the push channel with three events: the destinations
  // first and the quoted offer last.
  const auto offered = ops.collect([](const auto& got) { return got.size() >= 3; });
  ASSERT_EQ(offered.size(), 3U);
  EXPECT_EQ(std::get<event::ShortLocateDestinations>(offered[0]).destinations,
            (std::vector<std::string>{"LOCATE-A", "LOCATE-B"}));
  const auto& offer = std::get<event::ShortLocateUpdate>(offered[2]).request;
  EXPECT_EQ(offer.status, ShortLocateStatus::Quoted);
  // The quote is optional, so it is checked before its quantity is read. The quantity matches the
  // 300 asked for.
  ASSERT_TRUE(offer.quote);
  EXPECT_EQ(offer.quote->available_quantity, 300);

  ASSERT_TRUE(ops.handle().accept_short_locate(offer.id));
  // Accepting names its parameter shortLocateOrderId, while declining below sends the same id as
  // locateId.
  EXPECT_EQ(ops.requests("/api/shortlocate/accept").at(0)["target"],
            "/api/shortlocate/accept?accountId=D-10042&shortLocateOrderId=" + offer.id);
  const auto accepted = ops.collect([](const auto& got) { return got.size() >= 2; });
  // Accepting pushes two updates, both with status Accepted. Both are collected here, so that
  // neither is left in the queue to be mistaken for the decline's answer.
  ASSERT_EQ(accepted.size(), 2U);
  for (const auto& e : accepted) {
    EXPECT_EQ(std::get<event::ShortLocateUpdate>(e).request.status, ShortLocateStatus::Accepted);
  }

  // Declining still works after the offer was accepted, since the simulator keeps the id until it
  // is declined.
  ASSERT_TRUE(ops.handle().decline_short_locate(offer.id));
  EXPECT_EQ(ops.requests("/api/shortlocate/decline").at(0)["target"],
            "/api/shortlocate/decline?accountId=D-10042&locateId=" + offer.id);
  const auto declined = ops.collect([](const auto& got) { return !got.empty(); });
  ASSERT_EQ(declined.size(), 1U);
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(declined[0]).request.status,
            ShortLocateStatus::Declined);

  // The platform no longer knows the declined id.
  auto again = ops.handle().accept_short_locate(offer.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().detail().starts_with("Short locate accept failed: HTTP 404 from "));
}

// A switch the platform refuses is a failure with its status and body, and requests stay on
// the account they were on; the history trigger's error status is not a failure.
TEST(DxTradeOps, ARefusedSwitchFailsAndTheHistoryTriggerDoesNot) {
  Ops ops(R"(
[[routes]]
path = "/api/accounts/switch"
status = 403
body = "forbidden"

[[routes]]
path = "/api/orders/historyToOrders"
status = 500
)");
  ASSERT_TRUE(ops.ready());
  EXPECT_EQ(ops.handle().broker_name(), "dxtrade");
  // Remembered before the switch, to show below that a refusal leaves the handle's account
  // unchanged.
  const auto before = ops.handle().account_id();
  ASSERT_TRUE(before);
  auto switched = ops.handle().switch_account("20077");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().kind(), velk::ErrorKind::HttpError);
  EXPECT_TRUE(switched.error().detail().starts_with("HTTP 403 from ")) << switched.error().detail();
  EXPECT_TRUE(
      switched.error().detail().ends_with("/api/accounts/switch?accountId=20077: forbidden"))
      << switched.error().detail();
  EXPECT_EQ(ops.handle().account_id(), before);
  // The reply to this trigger has status 500, yet the call succeeds. The times are passed through
  // unchanged, a negative start included.
  ASSERT_TRUE(ops.handle().request_order_history(-5, 1700000000000));
  const auto history = ops.requests("/api/orders/historyToOrders");
  // A count of one shows that the error status did not lead to a retry.
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0]["target"], "/api/orders/historyToOrders?from=-5&to=1700000000000");
  EXPECT_EQ(history[0]["body"], "");
  EXPECT_EQ(header_names(history[0]), with_length(kApiHeaders));
  // Later requests stay on the account that was confirmed.
  ASSERT_TRUE(ops.handle().request_short_locate("XYZ", 1));
  // The account goes into the URL from the handle's own state, so this shows that the refused
  // 20077 was not adopted.
  EXPECT_EQ(ops.requests("/api/shortlocate/issue").at(0)["target"],
            "/api/shortlocate/issue?accountId=" + *before + "&symbol=XYZ&quantity=1");
}

}  // namespace

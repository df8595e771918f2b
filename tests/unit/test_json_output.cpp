// The --json record forms and documents: what a script can rely on whatever the broker sent
// (non-finite numbers, numeric-looking identifiers, absent fields), and the line each
// document is printed as.
#include "json_output.hpp"
#include "support/json_schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace velk::cli {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Goes through the same print function as the program's output, so the returned text includes the
// line break that ends a document.
std::string printed(const json::Doc& doc) {
  std::ostringstream out;
  json::print(out, doc);
  return out.str();
}

// JSON has no spelling for NaN or infinity, so each record function must turn them into null. The
// finite 12.5 is the counter-check: without it, a function that made all its numbers null would
// pass.
TEST(JsonOutput, NonFiniteNumbersBecomeNull) {
  AccountMetrics metrics;
  metrics.equity = kNaN;
  metrics.openPl = -kInf;
  metrics.availableFunds = 12.5;
  Position position;
  position.quantity = kInf;
  position.cost = kNaN;
  Instrument instrument;
  instrument.pipsSize = kNaN;
  instrument.lotSize = kInf;
  PriceQuote quote{"AAPL", kNaN, kInf, -kInf, std::nullopt, false};
  ShortLocateRequest locate;
  locate.quote = ShortLocateQuote{"", 100, kNaN, kInf};
  Order order;
  order.limitPrice = kNaN;
  order.legs = std::vector<OrderLeg>{OrderLeg{}};
  order.legs->front().price = kInf;

  const json::Doc m = json::metrics_json(metrics);
  EXPECT_TRUE(m["equity"].is_null());
  EXPECT_TRUE(m["openPl"].is_null());
  EXPECT_EQ(m["availableFunds"], 12.5);
  const json::Doc p = json::position_json(position);
  EXPECT_TRUE(p["quantity"].is_null());
  EXPECT_TRUE(p["cost"].is_null());
  const json::Doc i = json::instrument_json(instrument);
  EXPECT_TRUE(i["pipsSize"].is_null());
  EXPECT_TRUE(i["lotSize"].is_null());
  const json::Doc q = json::quote_json(quote);
  // Bid, ask and last are null because they are not finite, time because it is absent. A reader
  // sees the same null for both.
  for (const char* key : {"bid", "ask", "last", "time"}) EXPECT_TRUE(q[key].is_null()) << key;
  const json::Doc l = json::short_locate_json(locate);
  EXPECT_TRUE(l["quote"]["rate_per_share"].is_null());
  EXPECT_TRUE(l["quote"]["total_cost"].is_null());
  const json::Doc o = json::order_json(order);
  EXPECT_TRUE(o["limitPrice"].is_null());
  EXPECT_TRUE(o["legs"][0]["price"].is_null());

  // The printed line is JSON a strict reader takes: no NaN or Infinity tokens anywhere.
  json::Doc doc = json::document("quote");
  doc["quote"] = q;
  // This value is put in directly and not through a record function, so the null in the printed
  // line has to come from the document type or from printing.
  doc["raw"] = kNaN;
  const std::string line = printed(doc);
  EXPECT_EQ(line.find("NaN"), std::string::npos) << line;
  EXPECT_EQ(line.find("Infinity"), std::string::npos) << line;
  EXPECT_NE(line.find("\"raw\":null"), std::string::npos) << line;
}

// These ids look like numbers but must stay quoted. As a number "00042" would lose its leading
// zeros and no longer match the broker's id.
TEST(JsonOutput, IdentifiersStayStrings) {
  Instrument instrument;
  instrument.id = "3001";
  Order order;
  order.orderId = "780011";
  order.orderChainId = "00042";
  ShortLocateRequest locate;
  locate.id = "-42";
  Account account;
  account.id = "20077";
  Position position;
  position.positionKey = PositionKey{"3003", "TSLA-SHORT"};

  EXPECT_EQ(json::instrument_json(instrument)["id"], "3001");
  EXPECT_EQ(json::order_json(order)["orderId"], "780011");
  EXPECT_EQ(json::order_json(order)["orderChainId"], "00042");
  EXPECT_EQ(json::short_locate_json(locate)["id"], "-42");
  EXPECT_EQ(json::account_json(account)["id"], "20077");
  EXPECT_EQ(json::position_json(position)["positionKey"]["instrumentId"], "3003");
}

// The schema key must come first in the text, so the document has to keep the order in which keys
// were added. Line breaks inside a broker's message must be escaped, because readers take one
// document per line.
TEST(JsonOutput, EveryDocumentStartsWithSchemaAndIsOneLine) {
  json::Doc info = json::document("info");
  info["instrument"] = json::instrument_json(Instrument{});
  json::Doc locate = json::document("locate");
  locate["event"] = "locate_update";
  locate["locate"] = json::short_locate_json(ShortLocateRequest{});
  // Texts from a broker may be invalid UTF-8 or carry line breaks.
  const json::Doc cases[] = {
      info,
      locate,
      json::error_document(Error::http("bad \xff byte\nsecond line")),
      json::usage_error_document("the symbol is empty"),
      // Every error kind's name is one the schema knows.
      json::error_document(Error::config("c")),
      json::error_document(Error::login_failed("l")),
      json::error_document(Error::websocket("w")),
      json::error_document(Error::json("j")),
      json::error_document(Error::io("i")),
      json::error_document(Error::live_account_guard("U1", false)),
  };
  // Gathers the printed documents, one to a line, so that the schema check below runs over all of
  // them in a single call.
  std::string all;
  for (const json::Doc& doc : cases) {
    const std::string line = printed(doc);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("{\"schema\":\"velk/1\",", 0), 0u);
    // Must come before the next check: for an empty line, size() - 1 wraps round to the same value
    // as npos, and the comparison would pass.
    ASSERT_FALSE(line.empty());
    // The first line break has to be the last character, which shows both that the line is ended
    // and that it holds no other break.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    all += line;
  }
  // An empty record is still a valid document: every absent field is null, not missing.
  EXPECT_EQ(test::schema_problems(all), "");
  // The kind is printed as a name, so scripts can branch on it without reading the message. Usage
  // errors are built from plain text and not from an Error, and carry a kind name of their own.
  EXPECT_EQ(json::error_document(Error::http("x"))["error"]["kind"], "HttpError");
  EXPECT_EQ(json::usage_error_document("x")["error"]["kind"], "UsageError");
}

}  // namespace
}  // namespace velk::cli

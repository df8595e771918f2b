// Short-locate push bodies: destinations, the order-style list and the four update types,
// with their two state vocabularies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dxtrade/types.hpp"
#include "test_dxtrade_support.hpp"

namespace velk::dxtrade {
namespace {

using test::DebugCapture;
using test::envelope;
using test::expect_lines;
using test::unhandled;

// Feeds hand-written JSON bodies to the push decoder and compares the decoded message, and in the
// failure tests also its debug lines, with fixed expectations. The two request helpers wrap a body
// in an envelope, decode it and give back the request or nullopt, so the tables only need to hold
// JSON. The list and the updates have separate tests because they read different keys and treat
// null, zero and state words differently. A body that cannot be read must come back whole as
// Unhandled. Tests that compare lines keep a DebugCapture alive while they decode.
const char* const kUpdateTypes[] = {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE",
                                    "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"};

// The request of a one-element SHORT_LOCATE_ORDER body, or of an update body.
std::optional<ShortLocateRequest> order_request(const std::string& element) {
  // Callers pass a bare object; the brackets make it the array this message type needs.
  auto message = test::decode_single(envelope("SHORT_LOCATE_ORDER", "[" + element + "]"));
  const auto* orders = std::get_if<msg::ShortLocateOrders>(&message);
  // Any other message kind or list length gives nullopt, so callers assert on the optional before
  // they read through it.
  if (orders == nullptr || orders->requests.size() != 1) return std::nullopt;
  return orders->requests.front();
}

// The type can be chosen because the update types in kUpdateTypes all decode to the same
// ShortLocateUpdate alternative.
std::optional<ShortLocateRequest> update_request(const std::string& body,
                                                 const char* type = "SHORT_LOCATE_UPDATE") {
  auto message = test::decode_single(envelope(type, body));
  const auto* update = std::get_if<msg::ShortLocateUpdate>(&message);
  if (update == nullptr) return std::nullopt;
  return update->request;
}

// now_iso() brackets: the decoder's "now" must fall between two readings taken around it.
bool is_now(const std::string& text, const std::string& before, const std::string& after) {
  // Twenty characters is the length of "2023-11-14T22:13:20Z". Its fields have fixed width and run
  // from year to second, so text order is time order. Both bounds are inclusive because all three
  // readings can fall in the same second.
  return text.size() == 20 && before <= text && text <= after;
}

// Goes through epoch_ms_to_iso so that the brackets have the same text form as the timestamps
// is_now compares with them.
std::string now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A missing key means an empty list, but an explicit null or a single non-string entry rejects the
// whole body, which Unhandled then keeps as it was sent.
TEST(ShortLocateDestinations, DecodeByTable) {
  struct Case {
    const char* name;
    const char* body;
    DxTradeMessage expected;
    std::vector<std::string> lines;
  } cases[] = {
      {"EmptyObject", "{}", msg::ShortLocateDestinations{}, {}},
      {"Codes", R"({"destinationCodes":["LOC1","LOC2"]})", msg::ShortLocateDestinations{{"LOC1", "LOC2"}}, {}},
      {"CodesNull", R"({"destinationCodes":null})",
       unhandled("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})"),
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: key 'destinationCodes': *"}},
      {"NumberInList", R"({"destinationCodes":["A",1]})",
       unhandled("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A",1]})"),
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: key 'destinationCodes': *"}},
      {"BodyArray", R"(["A"])", unhandled("SHORT_LOCATE_DESTINATIONS", R"(["A"])"),
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: expected an object, found array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so lines from one body cannot count towards the next.
    DebugCapture capture;
    EXPECT_EQ(test::decode_single(envelope("SHORT_LOCATE_DESTINATIONS", c.body)), c.expected);
    // An empty expectation is a check too: a body that decodes must add no line besides the
    // per-envelope one that decoder_lines drops.
    expect_lines(test::decoder_lines(capture.lines), c.lines);
  }
}

TEST(ShortLocateOrders, FullElementMapsEveryField) {
  DebugCapture capture;
  const std::string body =
      R"([{"orderId":42,"accountId":"A1","accountCode":"C1","createdTime":1700000000000,)"
      R"("state":"LOCATE_OFFER_RECEIVED","symbol":"GME","requestedQuantity":500,)"
      R"("offerQuantity":300,"filledQuantity":0,"offerPrice":0.05,"fillPrice":0,)"
      R"("totalPrice":15.5,"provider":"LOC1","expiresIn":1700000060000,"rejectReason":null}])";
  // The numeric orderId becomes text. The requested 500 stays on the request while the offered 300
  // goes into the quote, and the total is the 15.5 that was sent, not 300 x 0.05 = 15. The expiry
  // is 60000 ms after creation, hence 22:14:20 against 22:13:20.
  ShortLocateRequest expected{"42",  "GME", "LOC1", "2023-11-14T22:13:20Z",
                              ShortLocateQuote{"2023-11-14T22:14:20Z", 300, 0.05, 15.5},
                              500, ShortLocateStatus::Quoted};
  EXPECT_EQ(test::decode_single(envelope("SHORT_LOCATE_ORDER", body)),
            DxTradeMessage(msg::ShortLocateOrders{{expected}}));
  ASSERT_EQ(test::decoder_lines(capture.lines).size(), 1u);
  // rfind with position 0 is a prefix test. The logged body has its keys sorted, accountCode
  // before accountId, although orderId was sent first.
  EXPECT_EQ(test::decoder_lines(capture.lines)[0].rfind(
                R"([ws] SHORT_LOCATE_ORDER raw body: [{"accountCode":"C1","accountId":"A1",)", 0),
            0u);
}

TEST(ShortLocateOrders, DefaultsNullsAndFailures) {
  DebugCapture capture(/*enabled=*/false);
  // orderId alone is enough for an element; the other fields fall back to empty, zero, Pending or
  // no quote.
  auto negative = order_request(R"({"orderId":-42})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->id, "-42");
  EXPECT_EQ(negative->symbol, "");
  EXPECT_EQ(negative->destination, "");
  EXPECT_EQ(negative->requested_quantity, 0);
  EXPECT_EQ(negative->status, ShortLocateStatus::Pending);
  EXPECT_FALSE(negative->quote);

  // In the list a createdTime of 0 counts as not given and becomes the present time, whereas an
  // update renders 0 as 1970.
  const std::string before = now_text();
  auto no_created = order_request(R"({"orderId":1,"createdTime":0})");
  const std::string after = now_text();
  ASSERT_TRUE(no_created);
  EXPECT_TRUE(is_now(no_created->created_at, before, after)) << no_created->created_at;

  // The offered quantity decides whether there is a quote: zero gives none even with a price,
  // while 100 without price or expiry gives one with zeros and an empty expiry.
  auto offer_without_quantity = order_request(R"({"orderId":1,"offerQuantity":0,"offerPrice":0.1})");
  ASSERT_TRUE(offer_without_quantity);
  EXPECT_FALSE(offer_without_quantity->quote);

  auto offer_without_expiry = order_request(R"({"orderId":1,"offerQuantity":100})");
  ASSERT_TRUE(offer_without_expiry && offer_without_expiry->quote);
  EXPECT_EQ(*offer_without_expiry->quote, (ShortLocateQuote{"", 100, 0.0, 0.0}));

  // A key that may be missing may still refuse null: without symbol the element decodes with "",
  // but symbol null fails. rejectReason takes null, as the full element shows, but not a number,
  // and expiresIn refuses 1e12 although its value is whole.
  struct Failure {
    const char* element;
    const char* line;
  } failures[] = {
      {R"({"symbol":"GME"})", "*missing field 'orderId'"},
      {R"({"orderId":null})", "*key 'orderId': *"},
      {R"({"orderId":1.5})", "*key 'orderId': *"},
      {R"({"orderId":1,"symbol":null})", "*key 'symbol': *"},
      {R"({"orderId":1,"offerPrice":null})", "*key 'offerPrice': *"},
      {R"({"orderId":1,"expiresIn":1e12})", "*key 'expiresIn': *"},
      {R"({"orderId":1,"rejectReason":5})", "*key 'rejectReason': *"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.element);
    // Needs its own capture with the switch on, because the outer one forced it off.
    DebugCapture lines;
    // The good element comes first, so the reported index is 1 and the test shows that one bad
    // element discards the entire list.
    const std::string body = std::string(R"([{"orderId":7},)") + f.element + "]";
    EXPECT_EQ(test::decode_single(envelope("SHORT_LOCATE_ORDER", body)),
              unhandled("SHORT_LOCATE_ORDER", body));
    expect_lines(test::decoder_lines(lines.lines),
                 {"[ws] SHORT_LOCATE_ORDER raw body: *",
                  std::string("[ws] Failed to parse SHORT_LOCATE_ORDER body: element 1: ") + f.line});
  }
}

TEST(ShortLocateStatuses, TwoVocabularies) {
  // Each word is sent through both paths. Only REJECTED and EXPIRED mean the same non-pending
  // state in both; DECLINED, for instance, is Pending in the list but Declined in an update.
  // Unknown words, lower-case spellings and the empty string give Pending instead of an error.
  struct Case {
    const char* name;
    ShortLocateStatus from_order_state;
    ShortLocateStatus from_update_status;
  } cases[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted, ShortLocateStatus::Pending},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted, ShortLocateStatus::Pending},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted, ShortLocateStatus::Pending},
      {"REJECTED", ShortLocateStatus::Failed, ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired, ShortLocateStatus::Expired},
      {"DECLINED", ShortLocateStatus::Pending, ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Pending, ShortLocateStatus::Declined},
      {"PENDING", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Pending, ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Pending, ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Pending, ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Pending, ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Pending, ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Pending, ShortLocateStatus::Accepted},
      {"TIMEOUT", ShortLocateStatus::Pending, ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Pending, ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Pending, ShortLocateStatus::Failed},
      {"expired", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"locate_filled", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending, ShortLocateStatus::Pending},
  };
  DebugCapture capture(/*enabled=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dumping through Json adds the quotes and any escapes, so the empty name also becomes a valid
    // JSON string.
    const std::string state = Json(c.name).dump();
    auto order = order_request(R"({"orderId":1,"state":)" + state + "}");
    auto update = update_request(R"({"id":"r1","status":)" + state + "}");
    ASSERT_TRUE(order && update);
    EXPECT_EQ(order->status, c.from_order_state);
    EXPECT_EQ(update->status, c.from_update_status);
  }
  // A null status in an update is treated as absent, not as a wrong type.
  auto absent = update_request(R"({"id":"r1","status":null})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, ShortLocateStatus::Pending);
}

TEST(ShortLocateUpdates, BuildRequestsByTable) {
  // The rows fix which key wins: id over requestId, ratePerShare over rate, requestedQuantity over
  // quantity, and availableQuantity over both for the quote. Without totalCost the total is
  // quantity times rate, 100 x 0.05 = 5.0 or 10 x 0.5 = 5.0; a totalCost of 99 stays although 50 x
  // 0.1 is 5. A createdTime of -1000 is one second before 1970, while -1 gives empty text.
  struct Case {
    const char* name;
    const char* body;
    ShortLocateRequest expected;  // created_at "now" is checked apart
  } cases[] = {
      {"RequestIdWhenNoId", R"({"requestId":"q9","symbol":"GME","createdTime":0})",
       {"q9", "GME", "", "1970-01-01T00:00:00Z", std::nullopt, 0, ShortLocateStatus::Pending}},
      {"IdWinsOverRequestId", R"({"id":"i1","requestId":"q9","createdTime":1000})",
       {"i1", "", "", "1970-01-01T00:00:01Z", std::nullopt, 0, ShortLocateStatus::Pending}},
      {"RateAndQuantityMakeAQuote",
       R"({"id":"r","rate":0.05,"quantity":100,"createdTime":-1000,"destination":"LOC1"})",
       {"r", "", "LOC1", "1969-12-31T23:59:59Z", ShortLocateQuote{"", 100, 0.05, 5.0}, 100,
        ShortLocateStatus::Pending}},
      {"RequestedQuantityBeforeQuantity",
       R"({"id":"r","requestedQuantity":10,"quantity":20,"ratePerShare":0.5,"rate":9,"createdTime":0})",
       {"r", "", "", "1970-01-01T00:00:00Z", ShortLocateQuote{"", 10, 0.5, 5.0}, 10,
        ShortLocateStatus::Pending}},
      {"TotalCostKeptWhenItDisagrees",
       R"({"id":"r","availableQuantity":50,"ratePerShare":0.1,"totalCost":99,"quantity":80,)"
       R"("expiresAt":"tomorrow","expirationTime":0,"createdTime":0,"status":"QUOTED"})",
       {"r", "", "", "1970-01-01T00:00:00Z", ShortLocateQuote{"tomorrow", 50, 0.1, 99.0}, 80,
        ShortLocateStatus::Quoted}},
      {"ExpirationTimeRendered",
       R"({"id":"r","availableQuantity":5,"expirationTime":1700000000000,"createdTime":0})",
       {"r", "", "", "1970-01-01T00:00:00Z", ShortLocateQuote{"2023-11-14T22:13:20Z", 5, 0.0, 0.0},
        0, ShortLocateStatus::Pending}},
      {"ExpiryAloneMakesNoQuote", R"({"id":"r","expiresAt":"tomorrow","totalCost":5,"createdTime":0})",
       {"r", "", "", "1970-01-01T00:00:00Z", std::nullopt, 0, ShortLocateStatus::Pending}},
      {"NullsAreAbsent",
       R"({"id":"r","requestId":null,"symbol":null,"rate":null,"message":null,"createdTime":0})",
       {"r", "", "", "1970-01-01T00:00:00Z", std::nullopt, 0, ShortLocateStatus::Pending}},
      {"UnrepresentableCreatedTimeIsEmpty", R"({"id":"r","createdTime":-1})",
       {"r", "", "", "", std::nullopt, 0, ShortLocateStatus::Pending}},
  };
  DebugCapture capture(/*enabled=*/false);
  for (const auto& c : cases) {
    // The same body must give the same request under each type, so the type name may not influence
    // the mapping.
    for (const char* type : kUpdateTypes) {
      SCOPED_TRACE(std::string(c.name) + " " + type);
      auto request = update_request(c.body, type);
      ASSERT_TRUE(request);
      // Compares the whole struct, which is why the rows carry a createdTime: without one the
      // result would depend on the clock.
      EXPECT_EQ(*request, c.expected);
    }
  }
  const std::string before = now_text();
  auto without_created = update_request(R"({"id":"r"})");
  const std::string after = now_text();
  ASSERT_TRUE(without_created);
  EXPECT_TRUE(is_now(without_created->created_at, before, after)) << without_created->created_at;
}

TEST(ShortLocateUpdates, FailuresBecomeUnhandledWithTheirLines) {
  // Two failure wordings are kept apart: "convert" when the body reads well but has neither id nor
  // requestId, and "parse" when a value has the wrong type, a key is doubled or the body is no
  // object.
  struct Case {
    const char* body;
    std::vector<std::string> lines;  // after the raw-body line; {} is the type
  } cases[] = {
      {R"({"symbol":"GME"})", {"[ws] Failed to convert {} body to ShortLocateRequest"}},
      {R"({"id":null,"requestId":null})", {"[ws] Failed to convert {} body to ShortLocateRequest"}},
      {R"({"id":7})", {"[ws] Failed to parse {} body: key 'id': expected a string, found number 7"}},
      {R"({"id":"r","availableQuantity":1.5})", {"[ws] Failed to parse {} body: key 'availableQuantity': *"}},
      {R"({"id":"r","rate":"0.05"})", {"[ws] Failed to parse {} body: key 'rate': *"}},
      {R"({"id":"r","message":1})", {"[ws] Failed to parse {} body: key 'message': *"}},
      {R"({"id":"r","id":"s"})", {"[ws] Failed to parse {} body: duplicate key 'id'"}},
      {"[]", {"[ws] Failed to parse {} body: expected an object, found array"}},
  };
  for (const auto& c : cases) {
    for (const std::string type : kUpdateTypes) {
      SCOPED_TRACE(std::string(c.body) + " " + type);
      DebugCapture capture;
      auto message = test::decode_single(envelope(type, c.body));
      // Must stop the test here on another kind, since std::get on the wrong alternative throws.
      ASSERT_TRUE(std::holds_alternative<msg::Unhandled>(message));
      EXPECT_EQ(std::get<msg::Unhandled>(message).type, type);
      // The raw body is logged first, even for bodies that then fail.
      std::vector<std::string> want{"[ws] " + type + " raw body: *"};
      // Taken by copy because replace changes the line and the template is used again for the next
      // type. Each template needs the {} marker; without it find returns npos and replace throws.
      for (std::string line : c.lines) {
        want.push_back(line.replace(line.find("{}"), 2, type));
      }
      expect_lines(test::decoder_lines(capture.lines), want);
    }
  }
}

}  // namespace
}  // namespace velk::dxtrade

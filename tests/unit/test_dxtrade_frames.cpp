// Frame grammar, envelope reading, identifier rendering, message-to-event conversion and the
// frame-level debug lines of the push decoder.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/messages_internal.hpp"
#include "dxtrade/types.hpp"
#include "test_dxtrade_support.hpp"

namespace velk::dxtrade {
namespace {

using test::DebugCapture;
using test::envelope;
using test::expect_lines;

// Both ids have 36 characters. This one mixes lower and upper case, so the cases using it also
// show that either case of hex digit is accepted.
constexpr std::string_view kId = "0a1b2c3d-0000-4000-8000-00000000ABCD";
constexpr std::string_view kId2 = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// The account sits in the body, not beside the type, so the envelope line for these prints
// accountId=null while the message carries A or B.
const std::string kSwitchA = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})";
const std::string kSwitchB = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})";

// One frame with the tracking id, messages and debug lines expected from it. Two tests share the
// table, one with debugging on and one with it off, so decoding is shown not to depend on the
// switch.
struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<DxTradeMessage> messages;
  std::vector<std::string> lines;  // "*" stands for the JSON reader's error text
};

std::vector<FrameCase> frame_cases() {
  const std::string id(kId);
  const std::string id2(kId2);
  // Pieces made of digits are skipped whatever number they hold, which is why the prefixes 999 and
  // 3 do no harm. The first id becomes the tracking id and a second one is reported as non-JSON.
  // Malformed text starting with a brace is reported as a failed envelope; with a space before the
  // brace it is reported as non-JSON, although a sound envelope after a space still decodes.
  return {
      {"PrefixIdAndTrailingBar", "12|" + id + "|", id, {}, {}},
      {"OnlyDigitsAndBars", "5|12|345||", std::nullopt, {}, {}},
      {"EmptyFrame", "", std::nullopt, {}, {}},
      {"TwoEnvelopesWithWrongPrefixes",
       "999|" + kSwitchA + "|3|" + kSwitchB,
       std::nullopt,
       {msg::AccountSwitched{"A"}, msg::AccountSwitched{"B"}},
       {"[ws] Got message type=ACCOUNT_SWITCHED accountId=null", "[ws] ACCOUNT_SWITCHED to A",
        "[ws] Got message type=ACCOUNT_SWITCHED accountId=null", "[ws] ACCOUNT_SWITCHED to B"}},
      {"SecondIdIsReadAsJson",
       id + "|" + id2,
       id,
       {},
       {"[ws] Non-JSON frame part (36 chars): " + id2}},
      {"IdShapedPieceWithNonHexIsJson",
       "0a1b2c3d-0000-4000-8000-00000000abcg",
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (36 chars): 0a1b2c3d-0000-4000-8000-00000000abcg"}},
      {"ThirtySevenCharacterPieceIsJson",
       id + "0",
       std::nullopt,
       {},
       {"[ws] Non-JSON frame part (37 chars): " + id + "0"}},
      {"BarInsideStringStaysInTheString",
       R"({"type":"QUOTE","body":[{"symbol":"A|B"}]})",
       std::nullopt,
       {msg::Quotes{{test::price("A|B")}}},
       {"[ws] Got message type=QUOTE accountId=null"}},
      {"BarOutsideStringsInsideEnvelopeSplits",
       R"({"type":"QUOTE","body":[1|2]})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: *parse error* | raw: {"type":"QUOTE","body":[1)",
        R"([ws] Non-JSON frame part (3 chars): 2]})"}},
      {"LeadingSpaceBeforeEnvelope",
       " " + kSwitchA + " \n",
       std::nullopt,
       {msg::AccountSwitched{"A"}},
       {"[ws] Got message type=ACCOUNT_SWITCHED accountId=null", "[ws] ACCOUNT_SWITCHED to A"}},
      {"LeadingSpaceBeforeBadEnvelopeIsNonJson",
       R"( {"type":})",
       std::nullopt,
       {},
       {R"([ws] Non-JSON frame part (10 chars):  {"type":})"}},
      {"SpacesOnly", "   ", std::nullopt, {}, {"[ws] Non-JSON frame part (3 chars):    "}},
      {"MissingType",
       R"({"accountId":1,"body":[]})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: missing field 'type' | raw: {"accountId":1,"body":[]})"}},
      {"TypeNotText",
       R"({"type":5})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: key 'type': expected a string, found number 5 | raw: {"type":5})"}},
      {"MissingAccountIdAndBody",
       R"({"type":"HEARTBEAT"})",
       std::nullopt,
       {msg::Unhandled{"HEARTBEAT", nullptr}},
       {"[ws] Got message type=HEARTBEAT accountId=null"}},
      {"OtherKeysIgnoredAndAccountIdShownAsJson",
       R"({"z":[1,{"q":2}],"type":"HEARTBEAT","accountId":"ACC 1","body":{"b":1,"a":2}})",
       std::nullopt,
       {test::unhandled("HEARTBEAT", R"({"a":2,"b":1})")},
       {R"([ws] Got message type=HEARTBEAT accountId="ACC 1")"}},
      {"DuplicateEnvelopeKeyRejectsPiece",
       R"({"type":"QUOTE","type":"TRADE","body":[]})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: duplicate key 'type' | raw: {"type":"QUOTE","type":"TRADE","body":[]})"}},
      {"DuplicateInsideAccountIdIsNotTheEnvelopes",
       R"({"type":"HEARTBEAT","accountId":{"x":1,"x":2}})",
       std::nullopt,
       {msg::Unhandled{"HEARTBEAT", nullptr}},
       {R"([ws] Got message type=HEARTBEAT accountId={"x":2})"}},
      {"TrailingGarbageRejects",
       R"({"type":"X"} x)",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: *parse error* | raw: {"type":"X"} x)"}},
      {"TwoValuesInOnePieceReject",
       R"({"type":"X"}{"type":"Y"})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: * | raw: {"type":"X"}{"type":"Y"})"}},
      {"ArrayIsNotAnEnvelope",
       R"(["QUOTE",null,[]])",
       std::nullopt,
       {},
       {R"([ws] Non-JSON frame part (17 chars): ["QUOTE",null,[]])"}},
      {"NegativeNumberIsNotSkipped", "-1", std::nullopt, {},
       {"[ws] Non-JSON frame part (2 chars): -1"}},
      {"LowerCaseTypeIsUnhandled",
       envelope("quote", "[]"),
       std::nullopt,
       {msg::Unhandled{"quote", Json::array()}},
       {R"([ws] Got message type=quote accountId="A1")"}},
      {"TrailingSpaceInTypeIsUnhandled",
       envelope("QUOTE ", "[]"),
       std::nullopt,
       {msg::Unhandled{"QUOTE ", Json::array()}},
       {R"([ws] Got message type=QUOTE  accountId="A1")"}},
  };
}

TEST(PushFrames, DecodeByGrammarWithDebugLines) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    DebugCapture capture;
    auto parsed = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(parsed.messages, c.messages);
    expect_lines(capture.lines, c.lines);
  }
}

TEST(PushFrames, DebugOffDecodesTheSameSilently) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    // The frames and expectations are those of the test above, but c.lines is ignored here:
    // nothing may be written, even for frames that fail to parse.
    DebugCapture capture(/*enabled=*/false);
    auto parsed = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(parsed.messages, c.messages);
    // Unhandled messages report only in debug mode, too.
    for (auto& message : parsed.messages) (void)into_broker_events(std::move(message));
    EXPECT_TRUE(capture.lines.empty());
  }
}

// A bar inside a JSON string belongs to the string; every other bar still ends a piece.
TEST(PushFrames, BarsInsideJsonStringsDoNotSplit) {
  const std::string id(kId);
  // The account text goes in unescaped, so callers write it as JSON: a\\|b inside the frame has to
  // decode to a\|b.
  const auto switched = [](std::string_view account) {
    return R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":")" + std::string(account) + R"("}})";
  };
  struct Case {
    const char* name;
    std::string frame;
    std::vector<DxTradeMessage> messages;
    std::optional<std::string> tracking_id = std::nullopt;
  };
  const Case cases[] = {
      {"InAStringValue", switched("demo|web"), {msg::AccountSwitched{"demo|web"}}},
      {"OnlyBars", switched("||"), {msg::AccountSwitched{"||"}}},
      {"InAKey",
       envelope("NEWS", R"({"a|b":["|"]})"),
       {test::unhandled("NEWS", R"({"a|b":["|"]})")}},
      {"AfterEscapedQuotes",
       switched(R"(say \"x|y\" |)"),
       {msg::AccountSwitched{R"(say "x|y" |)"}}},
      {"AfterAnEscapedBackslash", switched(R"(a\\|b)"), {msg::AccountSwitched{R"(a\|b)"}}},
      {"StringEndingInAnEscapedBackslash",
       switched(R"(a\\)") + "|" + kSwitchB,
       {msg::AccountSwitched{R"(a\)"}, msg::AccountSwitched{"B"}}},
      {"AfterLeadingWhitespace", " \t" + switched("a|b"), {msg::AccountSwitched{"a|b"}}},
      {"AmongPrefixesAndTrackingId",
       "36|" + id + "|58|" + switched("x|y") + "|3|" + kSwitchB + "|",
       {msg::AccountSwitched{"x|y"}, msg::AccountSwitched{"B"}},
       id},
      // Quotes outside a JSON value open no string, so the next bar still splits.
      {"QuoteInANonJsonPiece", R"(x"y|)" + kSwitchB, {msg::AccountSwitched{"B"}}},
      {"QuoteAfterTheEnvelopeCloses", kSwitchA + R"( "|)" + kSwitchB, {msg::AccountSwitched{"B"}}},
      {"BarBetweenJsonTokensSplits",
       R"({"type":"NEWS","body":[1,|)" + kSwitchB,
       {msg::AccountSwitched{"B"}}},
      // A string never closed runs to the end of the frame.
      {"UnterminatedString", R"({"type":"NEWS","body":"a|)" + kSwitchB, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCapture capture(/*enabled=*/false);
    auto parsed = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(parsed.messages, c.messages);
  }
}

TEST(PushFrames, CutsCountCharactersAndLengthCountsBytes) {
  std::string e_acute;
  for (int i = 0; i < 250; ++i) e_acute += "\xC3\xA9";  // é, two bytes each
  std::string two_hundred_e(e_acute, 0, 400);
  DebugCapture capture;

  (void)parse_atmosphere_frame(e_acute);
  (void)parse_atmosphere_frame("{" + e_acute + e_acute);
  auto parsed = parse_atmosphere_frame(envelope("NEWS", "\"" + e_acute + "\""));
  ASSERT_EQ(parsed.messages.size(), 1u);
  (void)into_broker_events(std::move(parsed.messages.front()));

  // The three cuts fall at 200, 300 and 200 characters. 250 two-byte characters print as length
  // 500 and are cut to 400 bytes. The raw text keeps the brace and 299 characters, 1 + 598 bytes,
  // written as 500 + 98. The body keeps its opening quote and 199 characters, 398 bytes, so its
  // closing quote is cut off.
  expect_lines(capture.lines,
               {"[ws] Non-JSON frame part (500 chars): " + two_hundred_e,
                "[ws] Failed to parse envelope: * | raw: {" + e_acute + std::string(e_acute, 0, 98),
                R"([ws] Got message type=NEWS accountId="A1")",
                "[ws] Unhandled message type=NEWS body=\"" + std::string(e_acute, 0, 398)});
}

TEST(PushFrames, DuplicateKeyInsideBodyFailsOnlyThatMessage) {
  DebugCapture capture;
  // The first body repeats bid, which makes it fail as a quote list while its envelope still
  // parses. It is kept as Unhandled with the later value 2, and the second piece decodes as usual.
  const std::string frame = envelope("QUOTE", R"([{"symbol":"A","bid":1,"bid":2}])") + "|" +
                            envelope("QUOTE", R"([{"symbol":"B"}])");
  auto parsed = parse_atmosphere_frame(frame);
  ASSERT_EQ(parsed.messages.size(), 2u);
  EXPECT_EQ(parsed.messages[0], test::unhandled("QUOTE", R"([{"symbol":"A","bid":2}])"));
  EXPECT_EQ(parsed.messages[1], DxTradeMessage(msg::Quotes{{test::price("B")}}));
  expect_lines(test::decoder_lines(capture.lines),
               {"[ws] Failed to parse QUOTE body: duplicate key 'bid'"});
}

TEST(ValueToString, RendersIdentifiers) {
  // Text loses its quotes, so 12345 as a number and as a string render alike, and null and the
  // empty string both become empty. Other values are written as JSON with object keys sorted.
  // 18446744073709551615 is the largest unsigned 64-bit value, and 250.0 keeps its fraction.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"12345", "12345"},
      {R"("12345")", "12345"},
      {"null", ""},
      {"true", "true"},
      {"[1,2]", "[1,2]"},
      {"1.5", "1.5"},
      {"-7", "-7"},
      {"250.0", "250.0"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(value_to_string(Json::parse(c.json)), c.text);
  }
}

TEST(PushEvents, MessagesBecomeEventsInOrder) {
  const PriceQuote a = test::price("A", 1.0), b = test::price("B", 2.0), c = test::price("C", 3.0);
  AccountMetrics metrics;
  metrics.equity = 5.0;
  ShortLocateRequest r1, r2;
  r1.id = "1";
  r2.id = "2";
  // The two accounts differ in how the id arrives: the number 7 becomes the text 7, and a null id
  // becomes an empty string. The remaining fields carry over, set or not.
  DxTradeAccount wire_a{Json(7), "C7", true, std::nullopt, std::nullopt, "USD"};
  DxTradeAccount wire_b{Json(nullptr), std::nullopt, std::nullopt, "CASH",
                        std::vector<std::string>{"STOCK"}, std::nullopt};
  const Account norm_a{"7", "C7", true, std::nullopt, std::nullopt, "USD"};
  const Account norm_b{"", std::nullopt, std::nullopt, "CASH", std::vector<std::string>{"STOCK"},
                       std::nullopt};

  // Quotes, trades and locate orders yield one event per element in list order, so an empty list
  // yields none. Orders, positions, accounts and destinations yield one event for the whole list,
  // so an empty list is still passed on. Unhandled yields no event.
  struct Case {
    const char* name;
    DxTradeMessage message;
    std::vector<BrokerEvent> events;
  } cases[] = {
      {"ThreeQuotes", msg::Quotes{{a, b, c}},
       {event::PriceUpdate{a}, event::PriceUpdate{b}, event::PriceUpdate{c}}},
      {"Trades", msg::Trades{{b}}, {event::PriceUpdate{b}}},
      {"EmptyQuotes", msg::Quotes{}, {}},
      {"Summaries", msg::Summaries{}, {}},
      {"EmptyOrdersStillOneEvent", msg::Orders{"A1", {}}, {event::Orders{"A1", {}}}},
      {"EmptyPositionsStillOneEvent", msg::Positions{"A1", {}}, {event::Positions{"A1", {}}}},
      {"Accounts", msg::Accounts{{wire_a, wire_b}, wire_a},
       {event::Accounts{{norm_a, norm_b}, norm_a}}},
      {"AccountsWithoutCurrent", msg::Accounts{}, {event::Accounts{}}},
      {"Switched", msg::AccountSwitched{"A2"}, {event::AccountSwitched{"A2"}}},
      {"Metrics", msg::Metrics{metrics, "A1"}, {event::AccountMetrics{metrics, "A1"}}},
      {"EmptyDestinationsStillOneEvent", msg::ShortLocateDestinations{},
       {event::ShortLocateDestinations{}}},
      {"OneUpdate", msg::ShortLocateUpdate{r1}, {event::ShortLocateUpdate{r1}}},
      {"LocateOrders", msg::ShortLocateOrders{{r1, r2}},
       {event::ShortLocateUpdate{r1}, event::ShortLocateUpdate{r2}}},
      {"NoLocateOrdersNoEvent", msg::ShortLocateOrders{}, {}},
      {"Unhandled", msg::Unhandled{"X", Json::array()}, {}},
  };
  for (auto& each : cases) {
    SCOPED_TRACE(each.name);
    DebugCapture capture(/*enabled=*/false);
    EXPECT_EQ(into_broker_events(std::move(each.message)), each.events);
  }
}

TEST(PushEvents, UnhandledWritesItsLineOnlyInDebugMode) {
  for (bool enabled : {true, false}) {
    DebugCapture capture(enabled);
    EXPECT_TRUE(into_broker_events(msg::Unhandled{"X", Json::parse(R"({"b":[1],"a":null})")})
                    .empty());
    if (enabled) {
      expect_lines(capture.lines, {R"([ws] Unhandled message type=X body={"a":null,"b":[1]})"});
    } else {
      EXPECT_TRUE(capture.lines.empty());
    }
  }
}

// Hostile input: dropped or decoded, never a crash, a hang or a blown stack.
TEST(PushFrames, HostileInputIsDroppedOrDecoded) {
  DebugCapture capture;
  // The brackets inside are left unclosed, so this is both malformed and 200,000 levels deep. It
  // must be refused without using up the stack level by level.
  const std::string deep_array = envelope("X", std::string(200000, '['));
  EXPECT_TRUE(parse_atmosphere_frame(deep_array).messages.empty());

  std::string deep_object = R"({"type":"X","body":)";
  for (int i = 0; i < 50000; ++i) deep_object += R"({"a":)";
  EXPECT_TRUE(parse_atmosphere_frame(deep_object).messages.empty());

  // Nesting a real message could plausibly have still decodes and renders.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  auto parsed = parse_atmosphere_frame(envelope("X", nested));
  ASSERT_EQ(parsed.messages.size(), 1u);
  (void)into_broker_events(std::move(parsed.messages.front()));

  // 1e400 is beyond the largest double, about 1.8e308, so the parse fails and the whole piece is
  // dropped. The 30-digit date below is too large for a 64-bit integer but fits a double, so the
  // envelope parses and just the quote body fails, leaving Unhandled with the rounded number.
  EXPECT_TRUE(parse_atmosphere_frame(envelope("QUOTE", "[{\"bid\":1e400}]")).messages.empty());
  EXPECT_EQ(test::decode_single(envelope("QUOTE", R"([{"symbol":"A","date":123456789012345678901234567890}])")),
            test::unhandled("QUOTE", R"([{"symbol":"A","date":1.2345678901234568e+29}])"));
  EXPECT_TRUE(parse_atmosphere_frame(envelope("QUOTE", "[{\"symbol\":\"\xFF\"}]")).messages.empty());
  EXPECT_TRUE(parse_atmosphere_frame("\xFF\xFE|\xC3").messages.empty());
}

// A body of `element` repeated to about 10 MB, in a frame with a length prefix.
std::string ten_megabyte_frame(std::string_view type, std::string_view element,
                               std::size_t& count) {
  std::string body = "[";
  body.reserve(10'000'100);
  // Adding stops once the body reaches 10,000,000 bytes, so it overshoots by less than one element
  // with its comma. At least one pass runs, so the last byte is a comma that the closing bracket
  // can replace. count goes back to the caller for checking the decoded list.
  for (count = 0; body.size() < 10'000'000; ++count) {
    body += element;
    body += ',';
  }
  body.back() = ']';
  // The prefix is a fixed number, not the measured length; the decoder skips digits whatever they
  // say. Its nine characters matter to the test that takes substr(9, 300) of this frame.
  return "10485760|" + envelope(type, body);
}

// Real messages of 10 MB decode in full; pieces whose parsed form would take far more
// memory than their text are dropped, and lists whose records would are left unhandled.
TEST(PushFrames, TenMegabyteFramesDecodeOrAreRefused) {
  // Dropped means the piece gives no message. Unhandled means it gives one, but with the body left
  // as JSON in place of typed records.
  enum class Outcome { Decoded, Dropped, Unhandled };
  struct Case {
    const char* type;
    const char* element;
    Outcome outcome;
  };
  // With its comma, {} takes 3 bytes and 0 takes 2, so 10 MB of them make about 3.3 million and 5
  // million elements, each needing a parsed value far larger than its text. The long QUOTE and
  // ORDERS elements have enough text behind each value to fit.
  const Case cases[] = {
      {"QUOTE", R"({"symbol":"SYM","bid":101.25,"ask":101.5,"date":1700000000000})",
       Outcome::Decoded},
      {"ORDERS",
       R"({"orderId":5001,"orderCode":"OC5001","version":1,"type":"LIMIT","status":"WORKING",)"
       R"("quantity":100,"limitPrice":101.25,"timeInForce":"DAY","createdTime":1700000000000,)"
       R"("instruments":{"SYM":{"id":12}},"legs":[{"instrument":"SYM","quantity":100}]})",
       Outcome::Decoded},
      {"QUOTE", "{}", Outcome::Dropped},
      {"NEWS", "[]", Outcome::Dropped},
      {"NEWS", "0", Outcome::Dropped},
      // Cheap as a DOM, but each 26 bytes would become a whole order record.
      {"ORDERS", R"({"orderId":1234567890123})", Outcome::Unhandled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " of " + c.element);
    std::size_t count = 0;
    const std::string frame = ten_megabyte_frame(c.type, c.element, count);
    DebugCapture capture(/*enabled=*/false);
    auto parsed = parse_atmosphere_frame(frame);
    if (c.outcome == Outcome::Dropped) {
      EXPECT_TRUE(parsed.messages.empty());
      continue;
    }
    ASSERT_EQ(parsed.messages.size(), 1u);
    const DxTradeMessage& message = parsed.messages.front();
    if (c.outcome == Outcome::Unhandled) {
      const auto* unhandled = std::get_if<msg::Unhandled>(&message);
      ASSERT_NE(unhandled, nullptr);
      // A matching size shows that the refused list was kept whole, not cut off at the point where
      // the budget ran out.
      EXPECT_EQ(unhandled->body.size(), count);
    } else if (const auto* quotes = std::get_if<msg::Quotes>(&message)) {
      EXPECT_EQ(quotes->quotes.size(), count);
    } else {
      const auto* orders = std::get_if<msg::Orders>(&message);
      ASSERT_NE(orders, nullptr);
      EXPECT_EQ(orders->orders.size(), count);
    }
  }

  std::string garbage(10'000'000, 'x');
  EXPECT_TRUE(parse_atmosphere_frame(garbage).messages.empty());
}

TEST(PushFrames, RefusedPiecesAndListsWriteTheirFailureLines) {
  DebugCapture capture;
  std::size_t count = 0;
  const std::string frame = ten_megabyte_frame("QUOTE", "{}", count);
  EXPECT_TRUE(parse_atmosphere_frame(frame).messages.empty());
  // substr(9, 300) skips the nine characters of 10485760| and takes the 300 characters to which
  // the raw text is cut. The asterisk covers the byte limit, so the test does not fix its value.
  expect_lines(capture.lines,
               {"[ws] Failed to parse envelope: needs more than * bytes of memory once "
                "parsed | raw: " + frame.substr(9, 300)});
}

// The memory budget belongs to the frame, not to each piece: pieces that each fit alone stop
// decoding once the frame's budget is spent, and what the earlier pieces left is kept.
TEST(PushFrames, PiecesShareTheFrameBudget) {
  // Each piece is a few hundred kilobytes of text whose DOM, kept whole in an Unhandled
  // message, takes about 3 MB: well under the 16 MB a frame this size may take, six of them
  // well over it.
  std::string body = "[";
  for (int i = 0; i < 36'000; ++i) body += "{},";
  body.back() = ']';
  const std::string piece = envelope("NEWS", body);
  std::string frame;
  constexpr std::size_t kPieces = 8;
  for (std::size_t i = 0; i < kPieces; ++i)
    frame += std::to_string(piece.size()) + "|" + piece + "|";
  // Eight pieces of about 108,000 bytes make some 865,000, and 16 times that stays under
  // 16,777,216. The limits on the message count below rely on that floor, so this check has to
  // hold if the sizes are changed.
  ASSERT_LT(frame.size() * 16, std::size_t{16} << 20);  // the budget is the floor

  DebugCapture capture;
  // Decoding one piece alone first shows that the later refusals come from sharing the frame, not
  // from the piece itself. Its line is then cleared so that the final comparison sees the frame's
  // lines alone.
  EXPECT_EQ(parse_atmosphere_frame(piece).messages.size(), 1u);
  capture.lines.clear();

  const auto parsed = parse_atmosphere_frame(frame);
  ASSERT_GE(parsed.messages.size(), 1u);
  // Six parsed pieces of about 3 MB would exceed 16 MB, so five is the most that can survive. The
  // exact number is left open because it depends on how much the parsed values really take.
  ASSERT_LE(parsed.messages.size(), 5u);
  for (const auto& message : parsed.messages) {
    const auto* unhandled = std::get_if<msg::Unhandled>(&message);
    ASSERT_NE(unhandled, nullptr);
    EXPECT_EQ(unhandled->body.size(), 36'000u);
  }
  // The list starts with one success line per decoded piece and is then filled up to eight with
  // failure lines. This also fixes the order: once one piece is refused, no later piece may
  // decode.
  std::vector<std::string> expected(parsed.messages.size(),
                                    R"([ws] Got message type=NEWS accountId="A1")");
  expected.resize(kPieces,
                  "[ws] Failed to parse envelope: needs more than * bytes of memory "
                  "once parsed | raw: " +
                      piece.substr(0, 300));
  expect_lines(capture.lines, expected);
}

// The record budget by itself, on envelopes small enough to show the boundary.
TEST(PushEnvelope, ListsBeyondTheRecordBudgetStayUnhandled) {
  const Json two_orders = Json::parse(R"([{"orderId":"1"},{"orderId":"2"}])");
  const Json order_with_instruments = [] {
    Json instruments = Json::object();
    for (int i = 0; i < 20; ++i) instruments["SYM" + std::to_string(i)] = {{"id", i}};
    return Json::array({{{"orderId", "1"}, {"instruments", instruments}}});
  }();
  struct Case {
    const char* name;
    Json body;
    std::size_t record_budget;
    std::size_t memory_budget;
    bool decoded;
    std::string account = "A1";
  };
  // The limits are built from sizeof so that the boundary cases stay exact when a record or event
  // changes size. Records count against the record budget, and records plus their events against
  // the memory budget.
  const std::size_t order = sizeof(Order);
  const std::size_t with_event = sizeof(Order) + sizeof(BrokerEvent);
  // Each order gets its own copy of an account id too long for the string's own buffer.
  const std::string long_account(20, 'a');
  // This gives 37 bytes for each order's copy, so two orders need 74 more in both budgets, as the
  // last case allows.
  const std::size_t account_copy = 20 + 1 + 16;
  const Case cases[] = {
      {"fits exactly", two_orders, 2 * order, 2 * with_event, true},
      {"one record short", two_orders, 2 * order - 1, 2 * with_event, false},
      {"events do not fit", two_orders, 2 * order, 2 * with_event - 1, false},
      // The instruments object is copied into the record, so it is charged too.
      {"bulk copy charged", order_with_instruments, 2 * order, 2 * with_event, false},
      {"account copies charged", two_orders, 2 * order, 2 * with_event, false, long_account},
      {"account copies fit", two_orders, 2 * (order + account_copy),
       2 * (with_event + account_copy), true, long_account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCapture capture;
    // The two budgets go in here in the opposite order from Case: memory first, then records. Both
    // are plain sizes, so swapping them would compile and test the wrong limit. The body is copied
    // in because c is const, which leaves c.body intact for the comparisons below.
    WsEnvelope envelope{"ORDERS",     c.account,       c.body,
                        std::nullopt, c.memory_budget, c.record_budget};
    const DxTradeMessage message = std::move(envelope).into_message();
    if (c.decoded) {
      const auto* orders = std::get_if<msg::Orders>(&message);
      ASSERT_NE(orders, nullptr);
      EXPECT_EQ(orders->orders.size(), c.body.size());
      continue;
    }
    EXPECT_EQ(message, DxTradeMessage(msg::Unhandled{"ORDERS", c.body}));
    // back() needs at least one line. The refusal has to be the last one written, and its count is
    // that of the top-level elements: 2 for two_orders and 1 for order_with_instruments.
    EXPECT_EQ(capture.lines.back(),
              fmt::format("[ws] Failed to parse ORDERS body: {} elements need more memory than "
                          "the frame allows",
                          c.body.size()));
  }
}

// The teardown that spares a large DOM the library's transient copy must free every shape.
TEST(PushEnvelope, FreeJsonEmptiesAnyShape) {
  // The 120 levels alternate between arrays at even i and objects at odd i. The closing loop
  // counts down so that the innermost level is closed first.
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += i % 2 == 0 ? "[" : R"({"k":)";
  deep += "1";
  for (int i = 119; i >= 0; --i) deep += i % 2 == 0 ? "]" : "}";
  for (const std::string& text :
       {std::string("[]"), std::string("{}"), std::string("\"text\""),
        std::string(R"([[],[[1,"x"]],{"a":{"b":[2,{}],"c":null},"d":[]},3])"), deep}) {
    Json value = Json::parse(text);
    detail::free_json(value);
    EXPECT_TRUE(value.is_null()) << text;
  }
}

TEST(PushEnvelope, QuoteListsAreChargedForTheirEvents) {
  const Json quotes = Json::parse(R"([{"symbol":"A"},{"symbol":"B"}])");
  const std::size_t with_event = sizeof(PriceQuote) + sizeof(BrokerEvent);
  // The same number serves as both budgets. Two quotes need 2 * sizeof(PriceQuote) for records,
  // which fits either way, so the single byte taken off in the second pass can fail just the total
  // with events.
  for (const std::size_t memory : {2 * with_event, 2 * with_event - 1}) {
    DebugCapture capture;
    WsEnvelope envelope{"QUOTE", nullptr, quotes, std::nullopt, memory, memory};
    const DxTradeMessage message = std::move(envelope).into_message();
    EXPECT_EQ(std::holds_alternative<msg::Quotes>(message), memory == 2 * with_event);
  }
}

}  // namespace
}  // namespace velk::dxtrade

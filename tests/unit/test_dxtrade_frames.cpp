// Frame grammar, envelope reading, identifier rendering, message-to-event conversion and the
// frame-level debug lines of the push decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/types.hpp"
#include "test_dxtrade_support.hpp"

namespace velk::dxtrade {
namespace {

using test::DebugCapture;
using test::envelope;
using test::expect_lines;

constexpr std::string_view kId = "0a1b2c3d-0000-4000-8000-00000000ABCD";
constexpr std::string_view kId2 = "ffffffff-ffff-ffff-ffff-ffffffffffff";

const std::string kSwitchA = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})";
const std::string kSwitchB = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})";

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
      {"BarInsideStringCutsEnvelope",
       R"({"type":"QUOTE","body":[{"symbol":"A|B"}]})",
       std::nullopt,
       {},
       {R"([ws] Failed to parse envelope: *parse error* | raw: {"type":"QUOTE","body":[{"symbol":"A)",
        R"([ws] Non-JSON frame part (5 chars): B"}]})"}},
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
    DebugCapture capture(/*enabled=*/false);
    auto parsed = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(parsed.tracking_id, c.tracking_id);
    EXPECT_EQ(parsed.messages, c.messages);
    // Unhandled messages report only in debug mode, too.
    for (auto& message : parsed.messages) (void)into_broker_events(std::move(message));
    EXPECT_TRUE(capture.lines.empty());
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

  expect_lines(capture.lines,
               {"[ws] Non-JSON frame part (500 chars): " + two_hundred_e,
                "[ws] Failed to parse envelope: * | raw: {" + e_acute + std::string(e_acute, 0, 98),
                R"([ws] Got message type=NEWS accountId="A1")",
                "[ws] Unhandled message type=NEWS body=\"" + std::string(e_acute, 0, 398)});
}

TEST(PushFrames, DuplicateKeyInsideBodyFailsOnlyThatMessage) {
  DebugCapture capture;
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
  DxTradeAccount wire_a{Json(7), "C7", true, std::nullopt, std::nullopt, "USD"};
  DxTradeAccount wire_b{Json(nullptr), std::nullopt, std::nullopt, "CASH",
                        std::vector<std::string>{"STOCK"}, std::nullopt};
  const Account norm_a{"7", "C7", true, std::nullopt, std::nullopt, "USD"};
  const Account norm_b{"", std::nullopt, std::nullopt, "CASH", std::vector<std::string>{"STOCK"},
                       std::nullopt};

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

  EXPECT_TRUE(parse_atmosphere_frame(envelope("QUOTE", "[{\"bid\":1e400}]")).messages.empty());
  EXPECT_EQ(test::decode_single(envelope("QUOTE", R"([{"symbol":"A","date":123456789012345678901234567890}])")),
            test::unhandled("QUOTE", R"([{"symbol":"A","date":1.2345678901234568e+29}])"));
  EXPECT_TRUE(parse_atmosphere_frame(envelope("QUOTE", "[{\"symbol\":\"\xFF\"}]")).messages.empty());
  EXPECT_TRUE(parse_atmosphere_frame("\xFF\xFE|\xC3").messages.empty());
}

TEST(PushFrames, TenMegabyteFrameDecodes) {
  std::string body = "[";
  const std::string element = R"({"symbol":"SYM","bid":101.25,"ask":101.5,"date":1700000000000},)";
  const std::size_t count = 10'000'000 / element.size();
  for (std::size_t i = 0; i < count; ++i) body += element;
  body.back() = ']';
  DebugCapture capture(/*enabled=*/false);
  auto parsed = parse_atmosphere_frame("10485760|" + envelope("QUOTE", body));
  ASSERT_EQ(parsed.messages.size(), 1u);
  const auto* quotes = std::get_if<msg::Quotes>(&parsed.messages.front());
  ASSERT_NE(quotes, nullptr);
  EXPECT_EQ(quotes->quotes.size(), count);

  std::string garbage(10'000'000, 'x');
  EXPECT_TRUE(parse_atmosphere_frame(garbage).messages.empty());
}

}  // namespace
}  // namespace velk::dxtrade

// Record decoding from the platform's JSON, the Order encoding, the strict JSON reader and
// the small decoding helpers.
#include <velk/types.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace velk {
namespace {

// Feeds JSON literals through parse_json into the record decoders, and Order values back out
// through order_to_json, comparing whole records or exact text. Most tests are tables whose rows
// carry a name or the input itself, which SCOPED_TRACE adds to a failure. Decoders are strict
// about the kind of a value but treat null like an absent key for optional fields, and they report
// trouble as an error result. This helper supplies their input: a text that does not parse is
// recorded as a failure and becomes a null Json, so the calling test keeps running.
Json parse_ok(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : Json();
}

TEST(ParseJson, AcceptsOneValueWithSurroundingWhitespaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Keys must be unique within one object only, so siblings and nested objects may reuse a name.
  // The check reaches every depth and ignores the values: two nulls under one key still fail.
  // 1E400 fails because it exceeds the range of a double.
  const Case cases[] = {
      {"whitespace around", " \n\t{\"a\":1} \r\n", true},
      {"siblings may reuse keys", R"([{"a":1},{"a":2}])", true},
      {"same key at different depths", R"({"a":{"a":1}})", true},
      {"trailing garbage", R"({"a":1} x)", false},
      {"two values", "{} {}", false},
      {"trailing comma", "[1,2,]", false},
      {"empty text", "", false},
      {"number overflow", "1E400", false},
      {"top-level duplicate", R"({"a":1,"b":2,"a":3})", false},
      {"nested duplicate", R"({"b":{"c":1,"c":2}})", false},
      {"duplicate inside an array element", R"([{"x":1},{"y":1,"y":1}])", false},
      {"duplicate null values", R"({"k":null,"k":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::JsonError);
    }
  }
}

TEST(ParseJson, DuplicateKeyErrorNamesTheKey) {
  auto parsed = parse_json(R"({"b":{"c":1,"c":2}})");
  ASSERT_FALSE(parsed);
  // The message holds the bare key 'c', not its path b.c; the full text is compared, so rewording
  // it breaks this test.
  EXPECT_EQ(parsed.error().message(), "JSON error: duplicate key 'c'");
}

TEST(ParseJson, KeepsNumberKindsAsWritten) {
  // The decoders accept or reject by number kind, so 5.0 and 1e2 must stay floating point although
  // their values are whole. The big value is 2^64-1, which fits only an unsigned 64-bit integer.
  const Json v = parse_ok(R"({"i":-3,"u":5,"f":5.0,"e":1e2,"big":18446744073709551615})");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

// In discard mode a duplicate costs only the record that holds it.
TEST(ParseJson, DiscardModeFailsOnlyTheRecordWithTheDuplicate) {
  // The second record repeats its own key and the third repeats one inside "extra", so the test
  // covers a lost record and a lost nested value in one parse.
  auto parsed = parse_json(
      R"([{"orderId":1},{"orderId":2,"orderId":3},{"orderId":4,"extra":{"k":1,"k":2}}])",
      DuplicateKeys::Discard);
  ASSERT_TRUE(parsed);
  const Json& list = *parsed;
  // The discarded record keeps its slot, so the indexes of the records after it do not shift.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[1].is_discarded());

  auto first = order_from_json(list[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->orderId, "1");
  EXPECT_FALSE(order_from_json(list[1]));
  // A duplicate under a key the record ignores does not matter to it.
  EXPECT_TRUE(order_from_json(list[2]));

  struct Case {
    const char* name;
    const char* text;
    std::function<bool(const Json&)> decodes;
  };
  // Here the duplicate sits inside a value the decoder does read, so the loss spreads to the whole
  // record. It makes no difference whether the value is decoded, kept raw or turned into text, and
  // one damaged leg fails its order.
  const Case failing[] = {
      {"nested record", R"({"positionKey":{"positionCode":"a","positionCode":"b"}})",
       [](const Json& v) { return position_from_json(v).has_value(); }},
      {"raw value kept by the record", R"({"instruments":[{"s":1,"s":2}]})",
       [](const Json& v) { return order_from_json(v).has_value(); }},
      {"value rendered as text", R"({"orderId":{"a":1,"a":1}})",
       [](const Json& v) { return order_from_json(v).has_value(); }},
      {"one leg of an order", R"({"legs":[{"price":1},{"price":1,"price":2}]})",
       [](const Json& v) { return order_from_json(v).has_value(); }},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    auto v = parse_json(c.text, DuplicateKeys::Discard);
    // Parsing must succeed in discard mode; the failure has to come from the decoder, and *v below
    // needs a value.
    ASSERT_TRUE(v);
    EXPECT_FALSE(c.decodes(*v));
  }
}

TEST(StringOrNumber, RendersEachJsonKind) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  // Null means no value, while "" is a present but empty text. A string loses its quotes, so
  // "123456789" and 123456789 render alike, and arrays and objects become compact JSON.
  const Case cases[] = {
      {"null", std::nullopt},
      {R"("123456789")", "123456789"},
      {"123456789", "123456789"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"true", "true"},
      {R"([1,"a"])", R"([1,"a"])"},
      {R"({"b":1})", R"({"b":1})"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(string_or_number(parse_ok(c.json)), c.expected);
  }
}

TEST(NanAsNone, NumbersOnlyAndNeverAnError) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  // Only a JSON number gives a value. Strings are not converted, so "12" is as absent as "NaN",
  // and a value of the wrong kind yields nullopt instead of an error.
  const Case cases[] = {
      {"null", std::nullopt}, {"5", 5.0},           {"-2.5", -2.5},
      {R"("NaN")", std::nullopt}, {R"("12")", std::nullopt}, {"true", std::nullopt},
      {"[]", std::nullopt},   {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(nan_as_none(parse_ok(c.json)), c.expected);
  }
}

TEST(EpochMsToIso, TruncatesAndRejectsUnrepresentableInstants) {
  struct Case {
    std::int64_t millis;
    const char* expected;
  };
  // Positive instants lose their milliseconds, so 1999 gives second 1. Before 1970 only whole
  // seconds are accepted: -1000 is 23:59:59 of the previous day, while -1 and -1001 give an empty
  // string. The last instant listed as valid is the final second of year 9999, and the int64
  // extremes also give an empty string instead of overflowing.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'999, "2023-11-14T22:13:20Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-2000, "1969-12-31T23:59:58Z"},
      {-1, ""},
      {-1001, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(epoch_ms_to_iso(c.millis), c.expected);
  }
}

// Which JSON objects each decoder accepts; the values themselves are checked further down.
TEST(RecordDecoding, AcceptsAndRejectsByTheTypeRules) {
  using Decode = std::function<bool(const Json&)>;
  // Each decoder returns a different result type; wrapping them as Json to bool lets one table
  // drive them all.
  const Decode order = [](const Json& v) { return order_from_json(v).has_value(); };
  const Decode leg = [](const Json& v) { return order_leg_from_json(v).has_value(); };
  const Decode position = [](const Json& v) { return position_from_json(v).has_value(); };
  const Decode key = [](const Json& v) { return position_key_from_json(v).has_value(); };
  const Decode instrument = [](const Json& v) { return instrument_from_json(v).has_value(); };
  const Decode metrics = [](const Json& v) { return account_metrics_from_json(v).has_value(); };
  struct Case {
    const char* name;
    // Points at one of the decoders above, which outlive the table, so rows do not copy a
    // std::function.
    const Decode* decode;
    const char* json;
    bool ok;
  };
  // Strictness differs by field. An order's quantity and a leg's numbers take a wrong kind as
  // absent, but a position's quantity and cost and the metrics reject it. Integer fields need
  // integer notation, so 5.0 and 1.7e12 fail, and must fit their width: 9223372036854775808 is one
  // past int64, and -2147483649 is one below int32. Key matching is case-sensitive, so "Status":1
  // is an unknown key and is skipped, while "status":5 fails.
  const Case cases[] = {
      {"order: empty object", &order, "{}", true},
      {"order: unknown keys skipped", &order, R"({"zzz":[1,{"q":2}],"Status":1})", true},
      {"order: not an object", &order, "[]", false},
      {"order: text field given a number", &order, R"({"status":5})", false},
      {"order: boolean given a string", &order, R"({"finalStatus":"true"})", false},
      {"order: quantity NaN string", &order, R"({"quantity":"NaN"})", true},
      {"order: integer negative", &order, R"({"version":-3})", true},
      {"order: integer written fractional", &order, R"({"version":5.0})", false},
      {"order: integer written with exponent", &order, R"({"createdTime":1.7e12})", false},
      {"order: integer above i64", &order, R"({"legCount":9223372036854775808})", false},
      {"order: integer at i64 max", &order, R"({"modifiedTime":9223372036854775807})", true},
      {"order: integer given a string", &order, R"({"version":"5"})", false},
      {"order: legs null", &order, R"({"legs":null})", true},
      {"order: legs not a list", &order, R"({"legs":{}})", false},
      {"order: one bad leg", &order, R"({"legs":[{"price":1},{"instrument":3}]})", false},
      {"order: leg that is not an object", &order, R"({"legs":[{"price":1},5]})", false},
      {"order: raw instruments of any kind", &order, R"({"instruments":"AAPL"})", true},
      {"leg: lenient numbers", &leg, R"({"price":"x","legRatio":true,"quantity":[]})", true},
      {"leg: text given a boolean", &leg, R"({"positionEffect":false})", false},
      {"position: integral quantity", &position, R"({"quantity":3})", true},
      {"position: quantity NaN string", &position, R"({"quantity":"NaN"})", false},
      {"position: cost boolean", &position, R"({"cost":true})", false},
      {"position: time fractional", &position, R"({"time":1.5})", false},
      {"position: key not an object", &position, R"({"positionKey":"x"})", false},
      {"position: bad field inside key", &position, R"({"positionKey":{"positionCode":1}})",
       false},
      {"key: numeric instrument id", &key, R"({"instrumentId":42})", true},
      {"instrument: precision -2", &instrument, R"({"currencyPrecision":-2})", true},
      {"instrument: precision i32 min", &instrument, R"({"precision":-2147483648})", true},
      {"instrument: precision i32 max", &instrument, R"({"precision":2147483647})", true},
      {"instrument: precision above i32", &instrument, R"({"currencyPrecision":3000000000})",
       false},
      {"instrument: precision below i32", &instrument, R"({"precision":-2147483649})", false},
      {"instrument: precision fractional", &instrument, R"({"quantityPrecision":2.0})", false},
      {"instrument: number field given integer", &instrument, R"({"lotSize":100})", true},
      {"instrument: number field given string", &instrument, R"({"lotSize":"100"})", false},
      {"instrument: text additional fields", &instrument,
       R"({"additionalFields":{"a":"b","c":""}})", true},
      {"instrument: number in additional fields", &instrument,
       R"({"additionalFields":{"a":"b","c":1}})", false},
      {"instrument: null in additional fields", &instrument, R"({"additionalFields":{"a":null}})",
       false},
      {"metrics: all absent", &metrics, R"({"equity":null})", true},
      {"metrics: NaN string", &metrics, R"({"equity":"NaN"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*c.decode)(parse_ok(c.json)), c.ok);
  }
}

TEST(RecordDecoding, FailureIsAJsonErrorNamingTheField) {
  auto decoded = instrument_from_json(parse_ok(R"({"symbol":"X","currencyPrecision":3000000000})"));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), ErrorKind::JsonError);
  // Only the field name is searched for, so the rest of the wording may change freely. The valid
  // "symbol" beside it shows that the bad field is the one named.
  EXPECT_NE(decoded.error().message().find("currencyPrecision"), std::string::npos)
      << decoded.error().message();
}

TEST(RecordDecoding, OrderFieldsAndIdentifierForms) {
  // The input mixes the forms a field can take: orderId as a number, orderChainId as a string,
  // quantities as integers, "NaN" and null for missing numbers, and a key the decoder does not
  // know.
  auto decoded = order_from_json(parse_ok(R"({
    "account":"ACC1","orderId":123456789,"orderCode":"C1","version":7,"clientOrderId":"cl",
    "actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",
    "finalStatus":false,"side":"BUY","tif":"DAY",
    "legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.5,"legRatio":1,
             "quantity":"NaN","filledQuantity":0,"remainingQuantity":10,"averagePrice":null}],
    "issueTime":"2023-11-14T22:13:20Z","transactionTime":"t2","orderChainId":"987",
    "quantity":10,"limitPrice":150.5,"averagePrice":"NaN","filledQuantity":0,
    "remainingQuantity":10,"timeInForce":"GTC","instruments":[{"symbol":"AAPL"}],
    "createdTime":1700000000000,"modifiedTime":1700000000001,"lastFillTime":null,
    "unknown":{"x":1}})"));
  ASSERT_TRUE(decoded) << decoded.error().message();

  // Fields not assigned below are expected to be unset: averagePrice came as "NaN" and
  // lastFillTime as null.
  Order expected;
  expected.account = "ACC1";
  expected.orderId = "123456789";
  expected.orderCode = "C1";
  expected.version = 7;
  expected.clientOrderId = "cl";
  expected.actionCode = "NEW";
  expected.legCount = 1;
  expected.type = "LIMIT";
  expected.instrument = "AAPL";
  expected.status = "WORKING";
  expected.finalStatus = false;
  expected.side = "BUY";
  expected.tif = "DAY";
  // The leg's quantity ("NaN") and averagePrice (null) are left unset here for the same reason,
  // while legRatio 1 arrives as the double 1.0.
  OrderLeg leg;
  leg.instrument = "AAPL";
  leg.positionEffect = "OPENING";
  leg.price = 150.5;
  leg.legRatio = 1.0;
  leg.filledQuantity = 0.0;
  leg.remainingQuantity = 10.0;
  expected.legs = std::vector<OrderLeg>{leg};
  expected.issueTime = "2023-11-14T22:13:20Z";
  expected.transactionTime = "t2";
  expected.orderChainId = "987";
  expected.quantity = 10.0;
  expected.limitPrice = 150.5;
  expected.filledQuantity = 0.0;
  expected.remainingQuantity = 10.0;
  expected.timeInForce = "GTC";
  // instruments is kept as raw JSON, so it is compared with a parsed value, not with decoded
  // Instrument records.
  expected.instruments = parse_ok(R"([{"symbol":"AAPL"}])");
  expected.createdTime = 1'700'000'000'000;
  expected.modifiedTime = 1'700'000'000'001;
  // Comparing whole records also catches a field that was filled by mistake; a new decoded field
  // present in this input must be added to expected.
  EXPECT_EQ(*decoded, expected);

  // The number and the string of the same digits are the same identifier.
  auto as_string = order_from_json(parse_ok(R"({"orderId":"123456789","orderChainId":true})"));
  ASSERT_TRUE(as_string);
  EXPECT_EQ(as_string->orderId, decoded->orderId);
  // Identifiers take other JSON kinds as their text, so a boolean becomes "true" instead of
  // failing the record.
  EXPECT_EQ(as_string->orderChainId, "true");
}

TEST(RecordDecoding, PositionInstrumentAndMetricsValues) {
  // Quantity and cost are doubles, so the integer -3 is accepted and read as -3.0. The numeric
  // instrumentId becomes the text "42".
  auto position = position_from_json(parse_ok(R"({
    "uid":"u1","accountId":"A","positionKey":{"instrumentId":42,"positionCode":"P1"},
    "quantity":-3,"cost":1.25,"time":1700000000000,"takeProfit":{"price":10},
    "stopLoss":null,"symbol":"MSFT"})"));
  ASSERT_TRUE(position) << position.error().message();
  EXPECT_EQ(position->positionKey, (PositionKey{"42", "P1"}));
  EXPECT_EQ(position->quantity, -3.0);
  EXPECT_EQ(position->cost, 1.25);
  EXPECT_EQ(position->time, 1'700'000'000'000);
  // takeProfit stays undecoded JSON, so its inner structure is not checked by the position
  // decoder.
  EXPECT_EQ(position->takeProfit, parse_ok(R"({"price":10})"));
  // An explicit null (stopLoss) and a missing key (costBasis) end up the same: no value.
  EXPECT_FALSE(position->stopLoss);
  EXPECT_FALSE(position->costBasis);

  auto instrument = instrument_from_json(parse_ok(R"({
    "id":12345,"symbol":"EUR/USD","currencyPrecision":-2,"pipsSize":1,"open":true,
    "additionalFields":{"b":"2","a":"1"}})"));
  ASSERT_TRUE(instrument) << instrument.error().message();
  EXPECT_EQ(instrument->id, "12345");
  EXPECT_EQ(instrument->currencyPrecision, -2);
  EXPECT_EQ(instrument->pipsSize, 1.0);
  EXPECT_EQ(instrument->open, true);
  // The map sorts its keys, so the order "b", "a" in the input does not affect the comparison.
  const std::map<std::string, std::string> fields{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(instrument->additionalFields, fields);

  auto metrics = account_metrics_from_json(
      parse_ok(R"({"equity":1000,"stockBuyingPower":2500.5,"dayOpenPl":-1.5})"));
  ASSERT_TRUE(metrics);
  // Metrics missing from the input stay unset in both records, so equality also proves that none
  // of them was defaulted to 0.
  AccountMetrics expected;
  expected.equity = 1000.0;
  expected.stockBuyingPower = 2500.5;
  expected.dayOpenPl = -1.5;
  EXPECT_EQ(*metrics, expected);
}

TEST(OrderToJson, EmptyOrderWritesEveryKeyAsNullInOrder) {
  // Comparing the dumped text fixes the key order as well as the key set, which a comparison of
  // JSON values might not. Unset fields are written as null instead of being left out, so every
  // order has the same shape. Adding, removing or moving a key changes this string.
  EXPECT_EQ(order_to_json(Order{}).dump(),
            R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
            R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
            R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
            R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
            R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
            R"("remainingQuantity":null,"timeInForce":null})");
}

TEST(OrderToJson, NonFiniteNumbersBecomeNullAndInternalFieldsStayOut) {
  Order o;
  o.orderId = "00123";
  o.version = 4;
  o.finalStatus = true;
  // JSON has no notation for NaN or infinity, so order_to_json must turn them into null to keep
  // its output readable by a strict parser.
  o.quantity = std::nan("");
  o.limitPrice = std::numeric_limits<double>::infinity();
  o.averagePrice = 2.5;
  // These three are filled on purpose: they are fields the decoder reads but the encoding omits,
  // and only a set value proves that they are held back and not merely empty.
  o.instruments = Json::array({"AAPL"});
  o.createdTime = 1;
  o.lastFillTime = 2;
  OrderLeg leg;
  leg.instrument = "AAPL";
  // Legs follow the same rule, so a negative infinity must become null inside the nested array
  // too.
  leg.price = -std::numeric_limits<double>::infinity();
  leg.quantity = 3.0;
  o.legs = std::vector<OrderLeg>{leg};

  const auto out = order_to_json(o);
  // These are the same 23 keys that the empty order writes; setting the internal fields must not
  // add a key.
  EXPECT_EQ(out.size(), 23u);
  EXPECT_EQ(out["orderId"], "00123");  // identifiers stay text, leading zeros kept
  EXPECT_EQ(out["version"], 4);
  EXPECT_EQ(out["finalStatus"], true);
  EXPECT_TRUE(out["quantity"].is_null());
  EXPECT_TRUE(out["limitPrice"].is_null());
  EXPECT_EQ(out["averagePrice"], 2.5);
  EXPECT_FALSE(out.contains("instruments"));
  EXPECT_FALSE(out.contains("createdTime"));
  // The finite quantity keeps its floating form, 3.0, so it would not be accepted by a field that
  // requires an integer when read back.
  EXPECT_EQ(out["legs"].dump(),
            R"([{"instrument":"AAPL","positionEffect":null,"price":null,"legRatio":null,)"
            R"("quantity":3.0,"filledQuantity":null,"remainingQuantity":null,)"
            R"("averagePrice":null}])");
}

// What the probe prints must read back as the same order (for the fields it writes).
TEST(OrderToJson, RoundTripsThroughTheDecoder) {
  // Chosen to stress the encoding: legs is an empty list, which must not come back as null,
  // legCount and remainingQuantity are zeros that must stay distinct from unset, and status holds
  // quotes and a non-ASCII letter that must survive escaping.
  auto original = order_from_json(parse_ok(R"({
    "account":"A","orderId":"77","version":2,"legCount":0,"type":"MARKET","side":"SELL",
    "finalStatus":true,"legs":[],"orderChainId":"c","quantity":1.5,"remainingQuantity":0,
    "timeInForce":"DAY","status":"FILLED \"x\" é"})"));
  ASSERT_TRUE(original);
  // The order goes through text and the strict parser, not just from one Json to another, so
  // escaping and number notation are tested too.
  auto again = order_from_json(parse_ok(order_to_json(*original).dump()));
  ASSERT_TRUE(again) << again.error().message();
  // Full equality holds because the input sets none of the fields the encoding omits, such as
  // instruments or createdTime. Fields it leaves unset are written as null and read back as unset.
  EXPECT_EQ(*again, *original);
}

}  // namespace
}  // namespace velk

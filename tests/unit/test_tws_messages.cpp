// Message layouts: request field orders, incoming decoding including version-dependent and
// conditional fields, and the simulator's encoders read back by the client's decoders.
#include <velk/tws/messages.hpp>
#include <velk/tws/wire.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::tws {
namespace {

// Tests the TWS message codec at the level of single fields. Requests are encoded and split by
// this helper to compare their field order; incoming payloads go through decode_incoming, and
// decode_as unwraps the one expected type from the result. Where both directions exist, a record
// is encoded and decoded again and must come back equal. The layout depends on the server version,
// 176 to 178 here, so encoder and decoder have to be given the same one.
std::vector<std::string> fields(const std::string& payload) {
  std::vector<std::string> out;
  // Each field is copied into a string of its own, so the result outlives the temporary payloads
  // that callers pass in.
  for (auto f : split_fields(payload)) out.emplace_back(f);
  return out;
}

// Decodes a payload and returns it as T, at server version 178 unless told otherwise. A failed
// decode or a message of another type records a test failure and returns an empty T, so the caller
// carries on and its own comparisons may fail too. ASSERT macros cannot be used here, as they need
// a function returning void.
template <class T>
T decode_as(const std::string& payload, int sv = 178) {
  DecodeResult r = decode_incoming(payload, sv);
  EXPECT_TRUE(r.message) << r.error;
  // The optional is tested first, because holds_alternative needs a message to look into.
  if (!r.message || !std::holds_alternative<T>(*r.message)) {
    ADD_FAILURE() << "decoded as another message";
    return T{};
  }
  return std::get<T>(*r.message);
}

// Fields have no names on the wire, only positions, so the complete list is compared: one empty
// field too many or too few would shift all that follow. The first field is the message id. Many
// requests put a version next, but the pnl and matching symbols requests go straight to the
// request id.
TEST(TwsRequests, FieldOrders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string payload;
    V expected;
  };
  // The two market data cases differ only in field 16, counted from 0, which holds the generic
  // tick list: empty in one, "233" in the other.
  const Case cases[] = {
      {"start api", encode_start_api(2001), V{"71", "2", "2001", ""}},
      {"managed accounts", encode_req_managed_accounts(), V{"17", "1"}},
      {"account summary", encode_req_account_summary(9, "All", "NetLiquidation,$LEDGER:ALL"),
       V{"62", "1", "9", "All", "NetLiquidation,$LEDGER:ALL"}},
      {"cancel summary", encode_cancel_account_summary(9), V{"63", "1", "9"}},
      {"positions", encode_req_positions(), V{"61", "1"}},
      {"cancel positions", encode_cancel_positions(), V{"64", "1"}},
      {"all open orders", encode_req_all_open_orders(), V{"16", "1"}},
      {"pnl", encode_req_pnl(5, "DU1", ""), V{"92", "5", "DU1", ""}},
      {"cancel pnl", encode_cancel_pnl(5), V{"93", "5"}},
      {"cancel order", encode_cancel_order(42), V{"4", "1", "42", ""}},
      {"matching symbols", encode_req_matching_symbols(3, "AP"), V{"81", "3", "AP"}},
      {"contract data", encode_req_contract_data(4, stock_contract("AAPL")),
       V{"9", "8", "4", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0",
         "", "", ""}},
      {"market data", encode_req_mkt_data(6, stock_contract("AAPL")),
       V{"1",     "11", "6",   "0", "AAPL", "STK", "", "0.0", "",  "",
         "SMART", "",   "USD", "",  "",     "0",   "", "0",   "0", ""}},
      {"market data with generic ticks", encode_req_mkt_data(6, stock_contract("AAPL"), "233"),
       V{"1",     "11", "6",   "0", "AAPL", "STK", "",    "0.0", "",  "",
         "SMART", "",   "USD", "",  "",     "0",   "233", "0",   "0", ""}},
      {"cancel market data", encode_cancel_mkt_data(6), V{"2", "2", "6"}},
      {"delayed market data", encode_req_market_data_type(3), V{"59", "1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields(c.payload), c.expected);
  }
  // The handshake is framed differently from the requests: "API" and a NUL, a four-byte big-endian
  // length, then the version range. "v176..178" has 9 characters, hence the \x09, and 4 + 4 + 9
  // makes 17 bytes. The explicit 17 is needed because the NULs would otherwise end the string
  // early.
  std::string hs = encode_handshake(176, 178);
  EXPECT_EQ(hs, std::string("API\0\0\0\0\x09v176..178", 17));
}

TEST(TwsRequests, PlaceOrderLayoutByVersion) {
  Order o;
  o.action = "SELL";
  o.total_quantity = 5;
  o.order_type = "LMT";
  o.lmt_price = 190.25;
  o.tif = "GTC";
  o.account = "DU1234567";
  for (int sv : {176, 177, 178}) {
    SCOPED_TRACE(sv);
    auto f = fields(encode_place_order(1002, stock_contract("AAPL"), o, sv));
    // 114 fields at 177+, one more (faProfile) below.
    ASSERT_EQ(f.size(), sv < 177 ? 115u : 114u);
    // The first 24 fields are the same at every version: ids and contract first, then from field
    // 16 the action, quantity, order type and limit price. The time in force is field 21 and the
    // account field 23.
    EXPECT_EQ((std::vector<std::string>(f.begin(), f.begin() + 24)),
              (std::vector<std::string>{"3", "1002", "0", "AAPL", "STK", "", "0.0", "", "",
                                        "SMART", "", "USD", "", "", "", "", "SELL", "5", "LMT",
                                        "190.25", "", "GTC", "", "DU1234567"}));
    // The additional field at 176 lies after the first 24 and before field 45, so later positions
    // move up by one: exemptCode is at 46 instead of 45, the condition count at 90 instead of 89.
    std::size_t shift = sv < 177 ? 1 : 0;
    EXPECT_EQ(f[45 + shift], "-1");  // exemptCode
    EXPECT_EQ(f[89 + shift], "0");   // no conditions
    // Reading it back with the same version must restore order and contract whole, which also
    // covers the fields not checked by position above.
    auto back = decode_place_order(encode_place_order(1002, stock_contract("AAPL"), o, sv), sv);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->order, o);
    EXPECT_EQ(back->contract, stock_contract("AAPL"));
  }
  o.order_type = "MKT";
  o.lmt_price.reset();
  // Field 19 is the limit price. A market order has none, and that is sent as an empty field, not
  // as 0, which would be a price.
  EXPECT_EQ(fields(encode_place_order(1, stock_contract("AAPL"), o, 178))[19], "");
}

// An open order with its contract, order and state filled in, shared by the tests below. Those
// that compare the whole record clear the primary exchange first.
OpenOrder sample_open_order() {
  OpenOrder o;
  o.order_id = 7;
  o.contract = stock_contract("AAPL");
  o.contract.con_id = 265598;
  o.contract.right = "?";
  o.contract.local_symbol = "AAPL";
  o.contract.trading_class = "NMS";
  o.contract.exchange = "SMART";
  o.contract.currency = "USD";
  o.order.action = "BUY";
  o.order.total_quantity = 10;
  o.order.order_type = "LMT";
  o.order.lmt_price = 140.5;
  o.order.aux_price = 0;
  o.order.tif = "GTC";
  o.order.account = "DU1234567";
  o.order.client_id = 3;
  // Larger than 32 bits can hold, so a decoder that narrowed the id would fail the comparison.
  o.order.perm_id = 2126726143999;
  o.state.status = "Submitted";
  return o;
}

TEST(TwsIncoming, OpenOrderRoundTripAtEveryVersion) {
  OpenOrder o = sample_open_order();
  o.contract.primary_exchange.clear();  // OPEN_ORDER carries no primary exchange
  for (int sv : {176, 177, 178}) {
    SCOPED_TRACE(sv);
    std::string payload = encode(o, sv);
    // One field fewer from 177 on, the same faProfile difference as in the place order request.
    EXPECT_EQ(split_fields(payload).size(), sv < 177 ? 136u : 135u);
    EXPECT_EQ(decode_as<OpenOrder>(payload, sv), o);
    // Read as 176, a 177+ message lacks faProfile: everything after it is misplaced.
    if (sv >= 177) {
      // Compared as an optional, so either outcome passes: a decode that fails, or one that gives
      // a different order.
      EXPECT_NE(decode_incoming(payload, 176).message, std::optional<Incoming>(o));
    }
  }
}

TEST(TwsIncoming, PeggedToBenchmarkOpenOrderRoundTrips) {
  // Such an order carries five more fields after randomizePrice, under either spelling.
  for (const char* type : {"PEG BENCH", "PEGBENCH"}) {
    SCOPED_TRACE(type);
    OpenOrder o = sample_open_order();
    o.contract.primary_exchange.clear();
    o.order.order_type = type;
    // Records are compared whole, so the order type must also come back in the spelling it was
    // sent with.
    EXPECT_EQ(decode_as<OpenOrder>(encode(o, 178), 178), o);
  }
}

// The groups are spliced in from the back of the message to the front. Each insertion moves only
// what lies behind it, so 110, 90, 83 and 78 can all be positions in the original message.
TEST(TwsIncoming, OpenOrderConditionalGroupsAreReadPast) {
  // Rebuild a 178 open order with combo legs, a scale increment, an algo and one price
  // condition spliced in; the fields after them must still land where they belong.
  OpenOrder o = sample_open_order();
  auto f = fields(encode(o, 178));
  // Inserts the extra fields before position idx. The count or value in front of a group is set
  // separately, as it already exists in the plain message.
  auto at = [&](std::size_t idx, std::vector<std::string> extra) {
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(idx), extra.begin(), extra.end());
  };
  f[110] = "1";                                                  // one condition
  // Nine fields for one condition: seven that describe the price condition, starting with its type
  // "1", then the two flags that follow the list.
  at(111, {"1", "a", "1", "150.0", "265598", "SMART", "0", "0", "1"});  // price + 2 flags
  f[90] = "Vwap";                                                // algo with one param
  at(91, {"1", "maxPctVol", "0.1"});
  f[83] = "0.5";                                                 // scale: 7 more fields
  at(84, {"", "", "", "0", "", "", "0"});
  f[78] = "1";                                                   // one combo leg
  // A combo leg takes eight fields after the count; reading one too few or too many would misplace
  // the rest of the order.
  at(79, {"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
  FieldWriter w;
  for (const auto& x : f) w.str(x);
  w.str("extra trailing field");  // leftovers are ignored
  // 27 fields have been added, 9 + 3 + 7 + 8, and the sample's own values must still come out.
  OpenOrder got = decode_as<OpenOrder>(w.take());
  EXPECT_EQ(got.state.status, "Submitted");
  EXPECT_EQ(got.order.perm_id, 2126726143999);
  EXPECT_EQ(got.order.lmt_price, 140.5);


  // The condition's type was inserted at 111 and then pushed back by the groups spliced in ahead
  // of it: 3 for the algo, 7 for the scale and 8 for the leg, so it is now at 129. The condition's
  // own fields do not count, as they start there.
  f[111 + 3 + 7 + 8] = "9";  // a condition type of unknown length cannot be skipped
  FieldWriter bad;
  for (const auto& x : f) bad.str(x);
  DecodeResult r = decode_incoming(bad.payload(), 178);
  // The whole message is refused with an error text; no partly read order is returned.
  EXPECT_FALSE(r.message);
  EXPECT_FALSE(r.error.empty());
}

TEST(TwsIncoming, DecodesEachMessage) {
  Execution e;
  e.order_id = 1001;
  e.contract = stock_contract("AAPL");
  e.exec_id = "0000e0d5.00000001.01.01";
  e.side = "BOT";
  e.shares = e.cum_qty = 10;
  e.price = e.avg_price = 190.25;
  // Set for both versions, though at 177 the flag has no field and must read back as false. That
  // explains 31 fields at 177 and 32 at 178.
  e.pending_price_revision = true;
  for (int sv : {177, 178}) {
    SCOPED_TRACE(sv);
    Execution want = e;
    // The message carries no primary exchange, so the expected record must not have one either.
    want.contract.primary_exchange.clear();
    want.pending_price_revision = sv >= 178;  // only on the wire from 178
    EXPECT_EQ(split_fields(encode(e, sv)).size(), sv >= 178 ? 32u : 31u);
    EXPECT_EQ(decode_as<Execution>(encode(e, sv), sv), want);
  }

  // The empty last account makes the encoder write a list ending in a comma, and the decoder must
  // not turn that into a third account.
  EXPECT_EQ(decode_as<ManagedAccounts>(encode(ManagedAccounts{{"DU1", "DU2", ""}})).accounts,
            (std::vector<std::string>{"DU1", "DU2"}));  // trailing comma dropped
  Notice n = decode_as<Notice>(encode(Notice{-1, 202, "Order Canceled \\u8ba2\\u5355 <br>", ""}));
  EXPECT_EQ(n.text, "Order Canceled \xe8\xae\xa2\xe5\x8d\x95 <br>");
  // NUL and half a surrogate pair are no text: kept as written.
  n = decode_as<Notice>(encode(Notice{-1, 202, "a\\u0000b \\ud800c \\udc00", ""}));
  EXPECT_EQ(n.text, "a\\u0000b \\ud800c \\udc00");
  // The code alone decides whether a notice is informational; the text plays no part.
  EXPECT_TRUE(is_informational(2104));
  EXPECT_FALSE(is_informational(10147));

  // The missing middle value must come back as missing. Read as 0 it would look like a real profit
  // figure.
  Pnl p = decode_as<Pnl>(encode(Pnl{5, 125.5, std::nullopt, 30}));
  EXPECT_EQ(p, (Pnl{5, 125.5, std::nullopt, 30}));
  CommissionReport cr = decode_as<CommissionReport>(encode(CommissionReport{"x", 1, "USD", {}}));
  EXPECT_FALSE(cr.realized_pnl);  // sentinel on opening fills

  // A negative quantity is a short position, so the sign has to survive the round trip.
  PositionRow pos{"DU1", stock_contract("TSLA"), -20, 210.25};
  pos.contract.primary_exchange.clear();
  EXPECT_EQ(decode_as<PositionRow>(encode(pos)), pos);

  OrderStatus st{1001, "Filled", 10, 0, 196.52, 2126726143999, 0, 196.52, 7, "", 0};
  EXPECT_EQ(decode_as<OrderStatus>(encode(st)), st);

  SymbolSamples ss{3, {{stock_contract("AAPL"), {"OPT", "WAR"}, "APPLE INC", ""}}};
  // The expected contract has a primary exchange but no exchange, the reverse of the open order
  // and execution records.
  ss.descriptions[0].contract.exchange.clear();
  ss.descriptions[0].contract.primary_exchange = "NASDAQ";
  EXPECT_EQ(decode_as<SymbolSamples>(encode(ss)), ss);

  ContractData cd;
  cd.req_id = 4;
  cd.details.contract = stock_contract("AAPL");
  cd.details.contract.con_id = 265598;
  cd.details.min_tick = 0.01;
  cd.details.long_name = "APPLE INC";
  cd.details.trading_hours = "20250210:0400-20250210:2000;20250211:CLOSED";
  cd.details.sec_ids = {{"ISIN", "US0378331005"}};
  cd.details.min_size = 1;
  cd.details.size_increment = 1;
  EXPECT_EQ(decode_as<ContractData>(encode(cd)), cd);
  // Sessions are separated by semicolons. A closed day stays in the list as its own entry and is
  // not dropped.
  EXPECT_EQ(split_sessions(cd.details.trading_hours),
            (std::vector<std::string>{"20250210:0400-20250210:2000", "20250211:CLOSED"}));

  // A readable message id without a record type is not an error: it decodes to Unhandled, so a
  // reader can pass over it. An id that is not a number, as in the next line, gives no message at
  // all.
  EXPECT_TRUE(std::holds_alternative<Unhandled>(*decode_incoming(FieldWriter().i(14).i(1).take(), 178).message));
  EXPECT_FALSE(decode_incoming(FieldWriter().str("x").take(), 178).message);
}

// Here the client's encoder is read back by the request decoder. Unlike an open order, this
// request does carry the primary exchange, so the contract is compared without clearing it.
TEST(TwsRequests, MarketDataRequestReadsBack) {
  Contract c = stock_contract("MSFT");
  c.con_id = 272093;
  c.primary_exchange = "NASDAQ";
  auto got = decode_req_mkt_data(encode_req_mkt_data(77, c, "233"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (MktDataRequest{77, c, "233", false, false}));
  // @stoqey/ib leaves an unset strike empty.
  auto empty_strike = decode_req_mkt_data(FieldWriter()
                                              .i(1)
                                              .i(11)
                                              .i(5)
                                              .empty()
                                              .str("AAPL")
                                              .str("STK")
                                              .empty()
                                              .empty()
                                              .empty()
                                              .empty()
                                              .str("SMART")
                                              .empty()
                                              .str("USD")
                                              .empty()
                                              .empty()
                                              .b(false)
                                              .empty()
                                              .b(false)
                                              .b(false)
                                              .empty()
                                              .take());
  ASSERT_TRUE(empty_strike);
  EXPECT_EQ(empty_strike->contract.symbol, "AAPL");
  // An empty strike reads as 0, so such a request is accepted and looks like one that sent "0.0".
  EXPECT_EQ(empty_strike->contract.strike, 0);
  // A cancel starts with message id 2 instead of 1, and the decoder must reject it, not read it as
  // a request.
  EXPECT_FALSE(decode_req_mkt_data(encode_cancel_mkt_data(5)));
}

// Covers the forms that are easy to misread. A price of version 1 ends after the price, so its
// size is unset, not 0. A price of -1.0 is kept as -1. The size 9223372036854775807, the largest
// 64-bit integer, stands for no value. Numbers may come with an exponent, as 1.0E-4.
TEST(TwsIncoming, MarketDataMessages) {
  using V = std::vector<std::string>;
  // Wire forms as TWS writes them, each with the record it decodes to.
  struct Case {
    const char* name;
    V wire;
    // Held as the variant, so one table can mix record types and a decode to the wrong type fails
    // the comparison too.
    Incoming want;
  };
  const Case cases[] = {
      {"bid with size", V{"1", "6", "9", "1", "189.5", "300", "1"},
       TickPrice{9, tick::kBid, 189.5, 300, 1}},
      {"no ask", V{"1", "6", "9", "2", "-1.0", "0", "0"}, TickPrice{9, tick::kAsk, -1, 0, 0}},
      {"old price without size", V{"1", "1", "9", "4", "190.0"},
       TickPrice{9, tick::kLast, 190, std::nullopt, 0}},
      {"delayed last, fractional size", V{"1", "6", "9", "68", "1.0E-4", "0.5", "0"},
       TickPrice{9, tick::kDelayedLast, 1.0e-4, 0.5, 0}},
      {"size", V{"2", "6", "9", "0", "300"}, TickSize{9, tick::kBidSize, 300}},
      {"unset size", V{"2", "6", "9", "8", "9223372036854775807"}, TickSize{9, 8, std::nullopt}},
      {"last trade time", V{"46", "6", "9", "45", "1739196187"},
       TickString{9, tick::kLastTimestamp, "1739196187"}},
      {"request parameters", V{"81", "9", "0.01", "9c0001", "3"},
       TickReqParams{9, 0.01, "9c0001", 3}},
      {"feed switched to delayed", V{"58", "1", "9", "3"}, MarketDataType{9, 3}},
      {"extra trailing field", V{"2", "6", "9", "3", "100", ""}, TickSize{9, tick::kAskSize, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is built field by field from the literal text, so the decoder is tested without
    // relying on the encoders.
    FieldWriter w;
    for (const auto& f : c.wire) w.str(f);
    DecodeResult r = decode_incoming(w.take(), 178);
    ASSERT_TRUE(r.message) << r.error;
    EXPECT_EQ(*r.message, c.want);
    // The simulator's encoders write what the decoder reads.
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // The visitor is compiled for every type in Incoming, and this limits the encode(m) call
          // to the five market data records. Without if constexpr the call would have to compile
          // for all the others as well.
          if constexpr (std::is_same_v<M, TickPrice> || std::is_same_v<M, TickSize> ||
                        std::is_same_v<M, TickString> || std::is_same_v<M, TickReqParams> ||
                        std::is_same_v<M, MarketDataType>) {
            // Only the record has to match, not the text: the encoder may write a newer form than
            // the case's wire fields, as for the old price of version 1.
            DecodeResult back = decode_incoming(encode(m), 178);
            // Inside the lambda a failed ASSERT leaves only the lambda, so the remaining cases
            // still run.
            ASSERT_TRUE(back.message);
            EXPECT_EQ(*back.message, c.want);
          }
        },
        c.want);
  }
  // Several codes count as a missing subscription, while 200 is an error of another kind and must
  // not be taken for one.
  for (int code : {354, 10089, 10167, 10168}) EXPECT_TRUE(is_market_data_not_subscribed(code));
  EXPECT_FALSE(is_market_data_not_subscribed(200));
}

}  // namespace
}  // namespace velk::tws

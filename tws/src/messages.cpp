// Field layouts of the messages used by the client and the simulator, at server versions
// 176..178. Layouts follow TWS's order exactly; conditional groups in OPEN_ORDER are read even
// though only a few fields are kept, because skipping one misaligns the rest.
#include <velk/tws/messages.hpp>

#include <velk/tws/wire.hpp>

#include <cmath>

namespace velk::tws {
namespace {

// Copies a field's text into an owned string, so the decoded messages hold their own data instead
// of string views.
std::string S(std::string_view s) { return std::string(s); }

// Narrows the reader's 64-bit integer with a plain cast and no range check. It suits request ids,
// codes and tick types; fields that need the full width, such as perm ids and the current time,
// call r.i() directly.
std::int32_t i32(FieldReader& r) { return static_cast<std::int32_t>(r.i()); }

// Appends one code point as one to four UTF-8 bytes, choosing the length by range. The lead byte
// takes the top bits and each following byte takes six more: U+00E9 gives 0xC0|3 = C3, then
// 0x80|0x29 = A9. Surrogate halves are not rejected here; unescape filters them out before
// calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Parses exactly four hex digits starting at index at, or returns nothing if the text ends too
// early or holds another character. Digits shift in from the left: "00e9" goes 0, 0, 0xE, 0xE9.
// The result cannot exceed 0xFFFF.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// TWS escapes non-ASCII text as \uXXXX in error texts and long names; anything that is not a
// well-formed escape is kept as it stands, as are escapes of NUL (the field separator) and of
// half a surrogate pair, which no text can hold.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    // The bounds test must come before s[k + 1] is read, since a lone backslash may be the last
    // character.
    if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == 'u') {
      if (auto cp = hex4(s, k + 2)) {
        // The length of one escape: backslash, u and four digits. It becomes 12 when a second
        // escape is joined to the first.
        std::size_t used = 6;
        std::uint32_t code = *cp;
        // A high surrogate needs a complete second escape, twelve characters from k to k + 11,
        // hence the k + 11 test. If what follows is no low surrogate, code stays a lone half,
        // fails the range test further down and is copied as plain text; the second escape then
        // gets its own turn in the loop.
        if (code >= 0xD800 && code < 0xDC00 && k + 11 < s.size() && s[k + 6] == '\\' &&
            s[k + 7] == 'u') {
          if (auto lo = hex4(s, k + 8); lo && *lo >= 0xDC00 && *lo < 0xE000) {
            // Each half carries ten bits above the first 0x10000 code points. For D83D DE00:
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The largest pair gives 0x10FFFF, which
            // still fits the four-byte form in append_utf8.
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            used = 12;
          }
        }
        if (code != 0 && (code < 0xD800 || code >= 0xE000)) {
          append_utf8(out, code);
          // One less than the escape's length, because the loop's own increment adds the last
          // step.
          k += used - 1;
          continue;
        }
      }
    }
    // Reached for ordinary characters and for rejected escapes. Just the backslash of a rejected
    // escape is copied here; its remaining characters pass through on later turns, so the text
    // comes out unchanged.
    out.push_back(s[k]);
  }
  return out;
}

// Steps over the condition list of an open order without keeping it. It reads a count, then for
// each condition a type number that decides how many fields its body takes. ok must be true on
// entry and turns false at an unknown type; the reader then stands inside a body of unknown
// length, so the caller must stop reading.
void read_conditions(FieldReader& r, bool& ok) {
  std::int64_t n = r.i();
  // With no conditions the two trailing flags are not sent either, so returning here leaves the
  // reader on the next field of the order. Skipping them regardless would shift the rest by two.
  if (n <= 0) return;
  for (std::int64_t c = 0; c < n && ok; ++c) {
    // The type number is consumed by this read, so the skip counts below cover just the fields
    // that follow it.
    switch (r.i()) {
      case 1: r.skip(6); break;  // price
      case 3: r.skip(3); break;  // time
      case 4: r.skip(3); break;  // margin
      case 5: r.skip(4); break;  // execution
      case 6: r.skip(5); break;  // volume
      case 7: r.skip(5); break;  // percent change
      default: ok = false;       // unknown body length: give up on this message
    }
  }
  if (ok) r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
}

// Accepts both spellings of the order type. The decoder and the encoder of open orders share this
// test, so they agree on whether the five pegged-to-benchmark fields are present.
bool is_peg_bench(std::string_view t) { return t == "PEG BENCH" || t == "PEGBENCH"; }

// Builds a failed result: no message, and the reason as text. Successful results carry the message
// and an empty reason.
DecodeResult fail(std::string why) { return DecodeResult{std::nullopt, std::move(why)}; }

// A contract as position, open-order and execution rows carry it: no primary exchange, and
// the trading class only from the message versions that have it.
Contract read_contract(FieldReader& r, bool with_trading_class = true) {
  Contract c;
  c.con_id = r.i();
  c.symbol = S(r.str());
  c.sec_type = S(r.str());
  c.last_trade_date = S(r.str());
  c.strike = r.d();
  c.right = S(r.str());
  c.multiplier = S(r.str());
  c.exchange = S(r.str());
  c.currency = S(r.str());
  c.local_symbol = S(r.str());
  if (with_trading_class) c.trading_class = S(r.str());
  return c;
}

// Walks the whole layout in order and keeps the fields that OpenOrder holds. Several groups depend
// on a value just read: a count, a flag, a non-empty string or the order type. Their skip counts
// must match what encode(OpenOrder) writes, field for field, or later values such as the status
// and commission are taken from the wrong place.
DecodeResult decode_open_order(FieldReader& r, int sv) {
  OpenOrder o;
  o.order_id = i32(r);
  o.contract = read_contract(r);
  Order& od = o.order;
  od.action = S(r.str());
  // A quantity that cannot be read as a decimal becomes 0, while the two prices below stay
  // optional and can be absent.
  od.total_quantity = r.decimal().value_or(0);
  od.order_type = S(r.str());
  od.lmt_price = r.opt_d();
  od.aux_price = r.opt_d();
  od.tif = S(r.str());
  od.oca_group = S(r.str());
  od.account = S(r.str());
  r.skip(2);  // openClose, origin
  od.order_ref = S(r.str());
  od.client_id = r.i();
  od.perm_id = r.i();
  od.outside_rth = r.b();
  r.skip(1);  // hidden
  r.skip(1);  // discretionaryAmt
  r.skip(1);  // goodAfterTime
  r.skip(1);  // sharesAllocation
  r.skip(3);  // faGroup, faMethod, faPercentage
  // The one field here whose presence depends on the server version: older servers send an extra
  // FA profile. encode(OpenOrder) applies the same test.
  if (sv < kFaProfileDesupport) r.skip(1);
  r.skip(1);  // modelCode
  od.good_till_date = S(r.str());
  r.skip(1);   // rule80A
  r.skip(1);   // percentOffset
  r.skip(1);   // settlingFirm
  r.skip(3);   // shortSaleSlot, designatedLocation, exemptCode
  r.skip(1);   // auctionStrategy
  r.skip(5);   // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
  r.skip(1);   // displaySize
  r.skip(3);   // blockOrder, sweepToFill, allOrNone
  r.skip(1);   // minQty
  r.skip(1);   // ocaType
  r.skip(3);   // eTradeOnly, firmQuoteOnly, nbboPriceCap
  od.parent_id = r.i();
  r.skip(1);   // triggerMethod
  r.skip(2);   // volatility, volatilityType
  // Read rather than skipped, because its text decides whether eight more delta-neutral fields
  // follow the aux price.
  std::string_view dn_type = r.str();
  r.skip(1);   // deltaNeutralAuxPrice
  if (!dn_type.empty()) r.skip(8);  // "None" counts as present
  r.skip(2);   // continuousUpdate, referencePriceType
  r.skip(2);   // trailStopPrice, trailingPercent
  r.skip(2);   // basisPoints, basisPointsType
  r.skip(1);   // comboLegsDescrip
  std::int64_t legs = r.i();
  // The count comes from the message, so the overran() test ends the loop once the fields run out,
  // however large the count is. A negative or zero count skips nothing. The later list loops work
  // the same way.
  for (std::int64_t k = 0; k < legs && !r.overran(); ++k) r.skip(8);
  std::int64_t leg_prices = r.i();
  for (std::int64_t k = 0; k < leg_prices && !r.overran(); ++k) r.skip(1);
  std::int64_t routing = r.i();
  for (std::int64_t k = 0; k < routing && !r.overran(); ++k) r.skip(2);
  r.skip(2);   // scaleInitLevelSize, scaleSubsLevelSize
  // The seven further scale fields exist just for a positive price increment; an absent or zero
  // increment is followed directly by the hedge type.
  if (auto inc = r.opt_d(); inc && *inc > 0) r.skip(7);
  // The test itself consumes the hedge type. Its parameter is present when that type is not empty.
  if (!r.str().empty()) r.skip(1);  // hedgeType, hedgeParam
  r.skip(4);   // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  // The flag is consumed by r.b(), and a true value announces the three fields of the contract.
  if (r.b()) r.skip(3);  // delta-neutral contract
  if (!r.str().empty()) {  // algoStrategy
    std::int64_t params = r.i();
    for (std::int64_t k = 0; k < params && !r.overran(); ++k) r.skip(2);
  }
  r.skip(2);   // solicited, whatIf
  // The first kept field after the variable groups, so a wrong count in one of them shows up here
  // as an odd status.
  o.state.status = S(r.str());
  r.skip(9);   // margin before/change/after
  o.state.commission = r.opt_d();
  r.skip(2);   // min/max commission
  o.state.commission_currency = S(r.str());
  o.state.warning_text = S(r.str());
  r.skip(2);   // randomizeSize, randomizePrice
  // Depends on the order type read near the top, so od.order_type must be stored as received
  // before this point.
  if (is_peg_bench(od.order_type)) r.skip(5);
  bool ok = true;
  read_conditions(r, ok);
  if (!ok) return fail("OPEN_ORDER carries an order condition of unknown type");
  r.skip(8);   // adjusted order fields
  r.skip(3);   // soft dollar tier
  r.skip(1);   // cashQty
  r.skip(4);   // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimit, priceMgmt
  r.skip(3);   // duration, postToAts, autoCancelParent
  r.skip(5);   // minTradeQty, minCompeteSize, competeAgainstBestOffset, mid offsets
  // One check after the last read covers the whole layout, since the reader remembers an overrun.
  // Surplus fields at the end are not treated as an error.
  if (r.overran()) return fail("OPEN_ORDER is shorter than its layout");
  return DecodeResult{Incoming{std::move(o)}, {}};
}

// Reads an execution row with no message version in front of it; the server version alone decides
// whether the last flag is present. The contract comes through read_contract with its trading
// class, matching contract_row on the sending side.
DecodeResult decode_execution(FieldReader& r, int sv) {
  Execution e;
  e.req_id = i32(r);
  e.order_id = i32(r);
  e.contract = read_contract(r);
  e.exec_id = S(r.str());
  e.time = S(r.str());
  e.account = S(r.str());
  e.exchange = S(r.str());
  e.side = S(r.str());
  e.shares = r.decimal().value_or(0);
  e.price = r.d();
  e.perm_id = r.i();
  e.client_id = i32(r);
  e.liquidation = i32(r);
  e.cum_qty = r.decimal().value_or(0);
  e.avg_price = r.d();
  e.order_ref = S(r.str());
  r.skip(2);  // evRule, evMultiplier
  e.model_code = S(r.str());
  e.last_liquidity = i32(r);
  // On servers below this version the field is not in the message, so reading it would run past
  // the end and fail the whole row. Here the default of the flag is kept.
  if (sv >= kPendingPriceRevision) e.pending_price_revision = r.b();
  if (r.overran()) return fail("EXECUTION_DATA is shorter than its layout");
  return DecodeResult{Incoming{std::move(e)}, {}};
}

// Reads a contract's details in an order of its own, which is why read_contract is not used: the
// market name sits between local symbol and trading class, and the contract id and multiplier come
// later. The values fill both the details and the contract nested in them through the references d
// and c.
DecodeResult decode_contract_data(FieldReader& r) {
  ContractData m;
  m.req_id = i32(r);
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  c.symbol = S(r.str());
  c.sec_type = S(r.str());
  c.last_trade_date = S(r.str());
  c.strike = r.d();
  c.right = S(r.str());
  c.exchange = S(r.str());
  c.currency = S(r.str());
  c.local_symbol = S(r.str());
  d.market_name = S(r.str());
  c.trading_class = S(r.str());
  c.con_id = r.i();
  d.min_tick = r.d();
  c.multiplier = S(r.str());
  d.order_types = S(r.str());
  d.valid_exchanges = S(r.str());
  d.price_magnifier = i32(r);
  d.under_con_id = i32(r);
  // The long name is the one text here that is unescaped; the others are kept as received.
  d.long_name = unescape(r.str());
  c.primary_exchange = S(r.str());
  d.contract_month = S(r.str());
  d.industry = S(r.str());
  d.category = S(r.str());
  d.subcategory = S(r.str());
  d.time_zone_id = S(r.str());
  d.trading_hours = S(r.str());
  d.liquid_hours = S(r.str());
  r.skip(2);  // evRule, evMultiplier
  std::int64_t ids = r.i();
  for (std::int64_t k = 0; k < ids && !r.overran(); ++k) {
    // The tag is read into a local first because C++ does not fix the order in which function
    // arguments are evaluated. With both reads inside the call, tag and value could be swapped.
    std::string tag = S(r.str());
    d.sec_ids.emplace_back(std::move(tag), S(r.str()));
  }
  r.skip(1);  // aggGroup
  r.skip(2);  // underSymbol, underSecType
  r.skip(2);  // marketRuleIds, realExpirationDate
  d.stock_type = S(r.str());
  d.min_size = r.decimal();
  d.size_increment = r.decimal();
  r.skip(1);  // suggestedSizeIncrement
  if (r.overran()) return fail("CONTRACT_DATA is shorter than its layout");
  return DecodeResult{Incoming{std::move(m)}, {}};
}

// Reads a count of descriptions, each with a nested list of derivative types. Both loops stop on
// an overrun, and the check at the end then drops the whole message, so a partly read list is not
// returned.
DecodeResult decode_symbol_samples(FieldReader& r) {
  SymbolSamples m;
  m.req_id = i32(r);
  std::int64_t n = r.i();
  for (std::int64_t k = 0; k < n && !r.overran(); ++k) {
    ContractDescription d;
    d.contract.con_id = r.i();
    d.contract.symbol = S(r.str());
    d.contract.sec_type = S(r.str());
    d.contract.primary_exchange = S(r.str());
    d.contract.currency = S(r.str());
    std::int64_t m_types = r.i();
    for (std::int64_t t = 0; t < m_types && !r.overran(); ++t) {
      d.derivative_sec_types.emplace_back(r.str());
    }
    d.description = S(r.str());
    d.issuer_id = S(r.str());
    m.descriptions.push_back(std::move(d));
  }
  if (r.overran()) return fail("SYMBOL_SAMPLES is shorter than its layout");
  return DecodeResult{Incoming{std::move(m)}, {}};
}

// TWS writes this deprecated field as "<permId>.0/<account>/<quantity>".
std::string fmt_shares_allocation(std::int64_t perm_id, std::string_view account, double qty) {
  // The ".0" is appended as text because the perm id is an integer: perm id 123 with account ACC
  // starts "123.0/ACC/".
  return std::to_string(perm_id) + ".0/" + std::string(account) + "/" + format_decimal(qty);
}

// The inbound form of a contract, as read_contract takes it.
void contract_row(FieldWriter& w, const Contract& c, std::string_view right) {
  // The right is a separate argument because open orders replace an empty one with "?", while
  // positions and executions pass the contract's own. The trading class is written
  // unconditionally, so a message using this row needs a version at which read_contract expects
  // it.
  w.i(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).d(c.strike).str(right)
      .str(c.multiplier).str(c.exchange).str(c.currency).str(c.local_symbol)
      .str(c.trading_class);
}

// The outbound form of a contract, shared by orders, contract queries and market data requests.
// Unlike contract_row it has the primary exchange, between exchange and currency.
// read_request_contract reads these twelve fields back, so the two must change together.
void contract_head(FieldWriter& w, const Contract& c) {
  w.i(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).d(c.strike).str(c.right)
      .str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency)
      .str(c.local_symbol).str(c.trading_class);
}

}  // namespace

// Fills in the fields that describe a US stock routed through SMART and leaves the rest, including
// the contract id, at their defaults. The symbol is taken by value and moved in.
Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Code 10167 is also in is_informational, so the two tests are not exclusive. A caller that
// branches on both must decide which one to ask first.
bool is_market_data_not_subscribed(int code) {
  return code == 354 || code == 10089 || code == 10167 || code == 10168;
}

bool is_informational(int code) {
  // The range takes in both ends, 2100 and 2199; the remaining codes are matched one by one.
  return (code >= 2100 && code <= 2199) || code == 1100 || code == 1101 || code == 1102 ||
         code == 202 || code == 399 || code == 404 || code == 10167;
}

std::vector<std::string> split_sessions(std::string_view hours) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splits on semicolons and drops empty pieces. "A;;B" gives "A" from 0 to 1, nothing at 2, then
  // "B" from 3 to 4. The last piece has no semicolon, so semi is set to the size and start moves
  // past it, which ends the loop. Empty input makes one pass and adds nothing.
  while (start <= hours.size()) {
    std::size_t semi = hours.find(';', start);
    if (semi == std::string_view::npos) semi = hours.size();
    if (semi > start) out.emplace_back(hours.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

std::optional<ServerHello> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello h;
  h.server_version = static_cast<int>(r.i());
  // The version must be a readable, positive number, as later layout choices depend on it. It is
  // checked before the connection time is read, which has no part in deciding failure.
  if (r.bad() || r.overran() || h.server_version <= 0) return std::nullopt;
  h.connection_time = S(r.str());
  return h;
}

// Decodes one payload from TWS: the first field is the message id, which selects the layout.
// Messages with long or variable layouts go to their own functions; short ones are read in place.
// sv matters for open orders and executions, whose layout depends on it. The reader is passed on
// already past the id, so the helpers start at the next field.
DecodeResult decode_incoming(std::string_view payload, int sv) {
  FieldReader r(payload);
  std::int64_t id = r.i();
  if (r.bad() || r.overran()) return fail("message id is not a number");
  switch (static_cast<InMsg>(id)) {
    case InMsg::kNextValidId: {
      // The skipped field is the message version. Some messages, such as order status, PnL and
      // tick parameters, have none, so their cases start straight with data.
      r.skip(1);
      return {NextValidId{i32(r)}, {}};
    }
    case InMsg::kManagedAccts: {
      r.skip(1);
      ManagedAccounts m;
      std::string_view list = r.str();
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        // An empty piece between or after commas is not an account, so "A,B," gives two entries.
        // An empty list gives none.
        if (comma > start) m.accounts.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      return {std::move(m), {}};
    }
    case InMsg::kErrMsg: {
      std::int64_t version = r.i();
      Notice n;
      // The old form carries nothing but a text; id and code keep the defaults of Notice.
      if (version < 2) {
        n.text = unescape(r.str());
        return {std::move(n), {}};
      }
      n.id = i32(r);
      n.code = i32(r);
      n.text = unescape(r.str());
      n.advanced_reject_json = unescape(r.str());
      return {std::move(n), {}};
    }
    case InMsg::kAccountSummary: {
      r.skip(1);
      AccountSummaryRow m;
      m.req_id = i32(r);
      m.account = S(r.str());
      m.tag = S(r.str());
      m.value = S(r.str());
      m.currency = S(r.str());
      return {std::move(m), {}};
    }
    case InMsg::kAccountSummaryEnd: {
      r.skip(1);
      return {AccountSummaryEnd{i32(r)}, {}};
    }
    case InMsg::kPosition: {
      std::int64_t version = r.i();
      PositionRow m;
      m.account = S(r.str());
      // The message version is used here, not the server version: trading class comes with version
      // 2 and the average cost with version 3. Reading either from an older row would take the
      // wrong field or run past the end.
      m.contract = read_contract(r, version >= 2);
      m.position = r.decimal().value_or(0);
      if (version >= 3) m.avg_cost = r.d();
      if (r.overran()) return fail("POSITION is shorter than its layout");
      return {std::move(m), {}};
    }
    case InMsg::kPositionEnd: return {PositionEnd{}, {}};
    case InMsg::kOrderStatus: {
      OrderStatus m;
      m.order_id = i32(r);
      m.status = S(r.str());
      m.filled = r.decimal().value_or(0);
      m.remaining = r.decimal().value_or(0);
      m.avg_fill_price = r.d();
      m.perm_id = r.i();
      m.parent_id = i32(r);
      m.last_fill_price = r.d();
      m.client_id = i32(r);
      m.why_held = S(r.str());
      m.mkt_cap_price = r.d();
      return {std::move(m), {}};
    }
    case InMsg::kOpenOrder: return decode_open_order(r, sv);
    case InMsg::kOpenOrderEnd: return {OpenOrderEnd{}, {}};
    case InMsg::kExecutionData: return decode_execution(r, sv);
    case InMsg::kExecutionDataEnd: {
      r.skip(1);
      return {ExecutionDataEnd{i32(r)}, {}};
    }
    case InMsg::kCommissionReport: {
      r.skip(1);
      CommissionReport m;
      m.exec_id = S(r.str());
      m.commission = r.d();
      m.currency = S(r.str());
      // Kept optional so that an execution without realized PnL can be told apart from one that
      // realized zero. The fields that follow it are left unread.
      m.realized_pnl = r.opt_d();
      return {std::move(m), {}};
    }
    case InMsg::kPnl: {
      Pnl m;
      m.req_id = i32(r);
      m.daily_pnl = r.opt_d();
      m.unrealized_pnl = r.opt_d();
      m.realized_pnl = r.opt_d();
      return {std::move(m), {}};
    }
    case InMsg::kContractData: return decode_contract_data(r);
    case InMsg::kContractDataEnd: {
      r.skip(1);
      return {ContractDataEnd{i32(r)}, {}};
    }
    case InMsg::kSymbolSamples: return decode_symbol_samples(r);
    case InMsg::kCurrentTime: {
      r.skip(1);
      return {CurrentTime{r.i()}, {}};
    }
    case InMsg::kTickPrice: {
      const std::int64_t version = r.i();
      TickPrice m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.price = r.d();
      // Size and attributes were added in later message versions, so each is read just when the
      // version promises it.
      if (version >= 2) m.size = r.decimal();
      if (version >= 3) m.attr_mask = i32(r);
      return {std::move(m), {}};
    }
    case InMsg::kTickSize: {
      r.skip(1);
      TickSize m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.size = r.decimal();
      return {std::move(m), {}};
    }
    case InMsg::kTickString: {
      r.skip(1);
      TickString m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.value = S(r.str());
      return {std::move(m), {}};
    }
    case InMsg::kTickReqParams: {
      TickReqParams m;
      m.req_id = i32(r);
      m.min_tick = r.d();
      m.bbo_exchange = S(r.str());
      m.snapshot_permissions = i32(r);
      return {std::move(m), {}};
    }
    case InMsg::kMarketDataType: {
      r.skip(1);
      MarketDataType m;
      m.req_id = i32(r);
      m.type = i32(r);
      return {std::move(m), {}};
    }
    // A known id without a decoder leaves the switch and ends up, like an id outside the enum, as
    // Unhandled. That is a successful result with the id in it, not a failure, so a caller can
    // pass over it.
    case InMsg::kOrderBound: break;
  }
  return {Unhandled{static_cast<std::int32_t>(id)}, {}};
}

// --- client -> TWS ------------------------------------------------------------------------

std::string encode_handshake(int min_version, int max_version) {
  std::string version = "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
  // The explicit length 4 keeps the NUL; built from the literal alone, the string would stop after
  // "API". This prefix stands outside the frame, and just the version range is framed. Versions
  // 176 and 178 give the text "v176..178".
  return std::string("API\0", 4) + frame(version);
}

std::string encode_start_api(std::int32_t client_id) {
  // The first number is the message id and the second its version. The last field, the optional
  // capabilities, is sent empty because it still has its place in the layout.
  return FieldWriter().i(71).i(2).i(client_id).empty().take();
}

std::string encode_req_ids() { return FieldWriter().i(8).i(1).i(1).take(); }

std::string encode_req_managed_accounts() { return FieldWriter().i(17).i(1).take(); }

std::string encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                       std::string_view tags) {
  return FieldWriter().i(62).i(1).i(req_id).str(group).str(tags).take();
}

std::string encode_cancel_account_summary(std::int32_t req_id) {
  return FieldWriter().i(63).i(1).i(req_id).take();
}

std::string encode_req_positions() { return FieldWriter().i(61).i(1).take(); }
std::string encode_cancel_positions() { return FieldWriter().i(64).i(1).take(); }
std::string encode_req_all_open_orders() { return FieldWriter().i(16).i(1).take(); }

std::string encode_req_pnl(std::int32_t req_id, std::string_view account,
                           std::string_view model_code) {
  // No version number follows the id here or in the cancel, unlike the account and position
  // requests. Adding one would be read as the request id.
  return FieldWriter().i(92).i(req_id).str(account).str(model_code).take();
}

std::string encode_cancel_pnl(std::int32_t req_id) {
  return FieldWriter().i(93).i(req_id).take();
}

// Writes an order as one flat row in which position alone gives a field its meaning. Fields that
// Order does not offer must still be written, as an empty field, zero or false. A zero count, a
// false flag or an empty type also ends its group: with no hedge type there is no hedge parameter,
// and with zero conditions no condition flags. Setting such a field to a real value means writing
// the fields it announces as well.
std::string encode_place_order(std::int32_t order_id, const Contract& c, const Order& o,
                               int sv) {
  FieldWriter w;
  w.i(3).i(order_id);
  contract_head(w, c);
  w.str({}).str({});  // secIdType, secId
  w.str(o.action).str(format_decimal(o.total_quantity)).str(o.order_type);
  // Absent prices go through opt_d, so the field keeps its place without being given a price.
  w.opt_d(o.lmt_price).opt_d(o.aux_price);
  w.str(o.tif).str(o.oca_group).str(o.account).empty();  // openClose
  // transmit and parent_id are sent from the order. With brackets, a child names its parent
  // through parent_id.
  w.i(0).str(o.order_ref).b(o.transmit).i(o.parent_id);  // origin: customer
  w.b(false).b(false).i(0).i(0).b(o.outside_rth).b(false);  // block, sweep, display, trigger
  w.empty();                        // sharesAllocation
  w.i(0);                           // discretionaryAmt
  w.empty().str(o.good_till_date);  // goodAfterTime, goodTillDate
  w.empty().empty().empty();        // faGroup, faMethod, faPercentage
  // Same version test as in the open-order layout. The field is the FA profile, and writing it for
  // a server that dropped it would shift the rest of the order by one.
  if (sv < kFaProfileDesupport) w.empty();
  w.empty();                        // modelCode
  w.i(0).empty().i(-1).i(0);        // shortSaleSlot, designatedLocation, exemptCode, ocaType
  w.empty().empty().b(false);       // rule80A, settlingFirm, allOrNone
  w.empty().empty();                // minQty, percentOffset
  w.b(false).b(false).empty();      // eTradeOnly, firmQuoteOnly, nbboPriceCap
  w.i(0);                           // auctionStrategy
  for (int k = 0; k < 5; ++k) w.empty();  // startingPrice .. stockRangeUpper
  w.b(false);                       // overridePercentageConstraints
  w.empty().empty();                // volatility, volatilityType
  w.empty().empty();                // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.b(false).empty();               // continuousUpdate, referencePriceType
  w.empty().empty();                // trailStopPrice, trailingPercent
  w.empty().empty().empty();        // scale sizes and increment
  w.empty().empty().empty();        // scaleTable, activeStartTime, activeStopTime
  w.empty();                        // hedgeType
  w.b(false).empty().empty().b(false);  // optOutSmartRouting, clearing, notHeld
  w.b(false);                       // deltaNeutralContract
  w.empty().empty();                // algoStrategy, algoId
  w.b(false).empty().b(false);      // whatIf, orderMiscOptions, solicited
  w.b(false).b(false);              // randomizeSize, randomizePrice
  w.i(0);                           // conditions
  w.empty();                        // adjustedOrderType
  for (int k = 0; k < 5; ++k) w.empty();  // triggerPrice .. adjustedTrailingAmount
  w.i(0).empty();                   // adjustableTrailingUnit, extOperator
  w.empty().empty();                // soft dollar tier
  w.empty();                        // cashQty
  for (int k = 0; k < 4; ++k) w.empty();  // MiFID II fields
  w.b(false).b(false).b(false);     // dontUseAutoPriceForHedge, isOmsContainer, discrUpTo
  w.empty().empty().empty();        // usePriceMgmtAlgo, duration, postToAts
  w.b(false).empty().empty();       // autoCancelParent, advancedErrorOverride, manualOrderTime
  return w.take();
}

std::string encode_cancel_order(std::int32_t order_id) {
  return FieldWriter().i(4).i(1).i(order_id).empty().take();
}

std::string encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
  return FieldWriter().i(81).i(req_id).str(pattern).take();
}

std::string encode_req_contract_data(std::int32_t req_id, const Contract& c) {
  FieldWriter w;
  w.i(9).i(8).i(req_id);
  // The id and version come first, then the request id and the twelve contract fields. Fields left
  // at their defaults in c are still written, so a partly filled contract can serve as a search.
  contract_head(w, c);
  w.b(false).empty().empty().empty();  // includeExpired, secIdType, secId, issuerId
  return w.take();
}

std::string encode_req_mkt_data(std::int32_t req_id, const Contract& c,
                                std::string_view generic_ticks) {
  FieldWriter w;
  w.i(1).i(11).i(req_id);
  contract_head(w, c);
  // For a BAG the layout has a leg count at this point, and zero says that no legs follow.
  // decode_req_mkt_data makes the same test on the security type, so the two stay in step.
  if (c.sec_type == "BAG") w.i(0);                 // no combo legs
  w.b(false);                                      // no delta-neutral contract
  w.str(generic_ticks).b(false).b(false).empty();  // snapshot, regulatory, options
  return w.take();
}

std::string encode_cancel_mkt_data(std::int32_t req_id) {
  return FieldWriter().i(2).i(2).i(req_id).take();
}

std::string encode_req_market_data_type(int type) {
  return FieldWriter().i(59).i(1).i(type).take();
}

namespace {

// The contract fields a request carries after its id, from the contract id to the trading
// class, in the order both market data and orders write them.
void read_request_contract(FieldReader& r, Contract& c) {
  c.con_id = r.i();
  c.symbol = S(r.str());
  c.sec_type = S(r.str());
  c.last_trade_date = S(r.str());
  // A strike that is not set reads as 0, where read_contract uses r.d() for the inbound rows.
  c.strike = r.opt_d().value_or(0);
  c.right = S(r.str());
  c.multiplier = S(r.str());
  c.exchange = S(r.str());
  c.primary_exchange = S(r.str());
  c.currency = S(r.str());
  c.local_symbol = S(r.str());
  c.trading_class = S(r.str());
}

}  // namespace

// The simulator's side of encode_req_mkt_data. Returns nothing if the id is another message's, a
// number is malformed or the fields run out. The options field at the end is not read.
std::optional<MktDataRequest> decode_req_mkt_data(std::string_view payload) {
  FieldReader r(payload);
  if (r.i() != static_cast<int>(OutMsg::kReqMktData)) return std::nullopt;
  r.skip(1);  // version
  MktDataRequest m;
  m.req_id = i32(r);
  Contract& c = m.contract;
  read_request_contract(r, c);
  if (c.sec_type == "BAG") {
    const std::int64_t legs = r.i();
    // Each leg in a market data request takes four fields, against eight in an open order. The
    // overran() test bounds the loop when the count is larger than the message.
    for (std::int64_t k = 0; k < legs && !r.overran(); ++k) r.skip(4);
  }
  if (r.b()) r.skip(3);  // delta-neutral contract
  m.generic_ticks = S(r.str());
  m.snapshot = r.b();
  m.regulatory_snapshot = r.b();
  if (r.overran() || r.bad()) return std::nullopt;
  return m;
}

// Reads an order request up to the account and stops, so later fields, among them transmit,
// parent_id and the good-till date, keep the defaults of Order. The server version is unused
// because the first field that depends on it comes after the account.
std::optional<PlaceOrderRequest> decode_place_order(std::string_view payload, int) {
  FieldReader r(payload);
  if (r.i() != static_cast<int>(OutMsg::kPlaceOrder)) return std::nullopt;
  PlaceOrderRequest p;
  p.order_id = i32(r);
  Contract& c = p.contract;
  read_request_contract(r, c);
  // secIdType and secId, which the encoder writes between the contract and the order.
  r.skip(2);
  Order& o = p.order;
  o.action = S(r.str());
  o.total_quantity = r.decimal().value_or(0);
  o.order_type = S(r.str());
  o.lmt_price = r.opt_d();
  o.aux_price = r.opt_d();
  o.tif = S(r.str());
  o.oca_group = S(r.str());
  o.account = S(r.str());
  if (r.overran() || r.bad()) return std::nullopt;
  return p;
}

// Parses the client's version offer: "v176..178" gives 176 and 178, and a single "v176" gives 176
// twice. A range with its ends reversed, an empty number or a character other than a digit gives
// nothing.
std::optional<std::pair<int, int>> parse_version_range(std::string_view text) {
  if (text.empty() || text.front() != 'v') return std::nullopt;
  text.remove_prefix(1);
  // What follows the first space is dropped before parsing, so options sent after the versions do
  // not spoil the second number.
  if (auto sp = text.find(' '); sp != std::string_view::npos) text = text.substr(0, sp);
  auto to_int = [](std::string_view s) -> std::optional<int> {
    // Six digits at most keep v within 999999, so the multiplication below cannot overflow an int.
    // Signs and blanks are refused by the digit test.
    if (s.empty() || s.size() > 6) return std::nullopt;
    int v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    return v;
  };
  auto dots = text.find("..");
  if (dots == std::string_view::npos) {
    auto v = to_int(text);
    if (!v) return std::nullopt;
    return std::pair{*v, *v};
  }
  auto lo = to_int(text.substr(0, dots));
  // Skips both dots. Text after a second ".." stays in this part and fails the digit test.
  auto hi = to_int(text.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

// --- TWS -> client ------------------------------------------------------------------------

std::string encode_server_hello(int server_version, std::string_view connection_time) {
  // The greeting has no message id: the version is its first field, as decode_server_hello
  // expects.
  return FieldWriter().i(server_version).str(connection_time).take();
}

// Ids of messages from TWS are a separate set from those of requests: 9 here is the next order id,
// while 9 from a client asks for contract data. The direction must be known before an id is
// interpreted.
std::string encode(const NextValidId& m) { return FieldWriter().i(9).i(1).i(m.order_id).take(); }

std::string encode(const ManagedAccounts& m) {
  std::string list;
  for (const auto& a : m.accounts) {
    // The comma goes before each name but the first, so the list has no trailing one.
    if (!list.empty()) list += ',';
    list += a;
  }
  return FieldWriter().i(15).i(1).str(list).take();
}

std::string encode(const Notice& m) {
  // Writes version 2, the form with id, code and reject text. Texts go out as they are, with no
  // escaping, so non-ASCII characters travel as raw bytes.
  return FieldWriter().i(4).i(2).i(m.id).i(m.code).str(m.text).str(m.advanced_reject_json)
      .take();
}

std::string encode(const AccountSummaryRow& m) {
  return FieldWriter().i(63).i(1).i(m.req_id).str(m.account).str(m.tag).str(m.value)
      .str(m.currency).take();
}

std::string encode(const AccountSummaryEnd& m) {
  return FieldWriter().i(64).i(1).i(m.req_id).take();
}

std::string encode(const PositionRow& m) {
  FieldWriter w;
  // Version 3 commits this row to both the trading class and the average cost, which the decoder
  // reads at versions 2 and 3.
  w.i(61).i(3).str(m.account);
  contract_row(w, m.contract, m.contract.right);
  return w.str(format_decimal(m.position)).d(m.avg_cost).take();
}

std::string encode(const PositionEnd&) { return FieldWriter().i(62).i(1).take(); }

std::string encode(const OrderStatus& m) {
  return FieldWriter().i(3).i(m.order_id).str(m.status).str(format_decimal(m.filled))
      .str(format_decimal(m.remaining)).d(m.avg_fill_price).i(m.perm_id).i(m.parent_id)
      .d(m.last_fill_price).i(m.client_id).str(m.why_held).d(m.mkt_cap_price).take();
}

// The mirror of decode_open_order: what that function skips is written here with fixed values, and
// the fields it keeps come from the message. Optional groups are switched off by zero counts,
// false flags and empty strings. Adding a field, or turning a group on, needs the matching change
// in the decoder.
std::string encode(const OpenOrder& m, int sv) {
  const Contract& c = m.contract;
  const Order& o = m.order;
  // The text of the unset sentinels. Some unused fields carry these and others are empty, field by
  // field, so the two forms are not interchangeable.
  const std::string unset_d = format_double(kUnsetDouble);
  const std::string unset_i = std::to_string(kUnsetInt);
  FieldWriter w;
  w.i(5).i(m.order_id);
  // An empty right goes out as "?", and read_contract keeps what it gets, so a stock's right comes
  // back as "?" after a round trip.
  contract_row(w, c, c.right.empty() ? "?" : c.right);
  w.str(o.action).str(format_decimal(o.total_quantity)).str(o.order_type);
  w.d(o.lmt_price.value_or(0)).d(o.aux_price.value_or(0));  // TWS sends 0.0, not unset
  w.str(o.tif).str(o.oca_group).str(o.account).empty().i(0).str(o.order_ref);
  w.i(o.client_id).i(o.perm_id).b(o.outside_rth).b(false).d(0).empty();
  w.str(fmt_shares_allocation(o.perm_id, o.account, o.total_quantity));
  w.empty().empty().empty();
  if (sv < kFaProfileDesupport) w.empty();
  w.empty().str(o.good_till_date).empty().empty().empty();  // model, GTD, rule80A, pct, firm
  w.i(0).empty().i(-1).i(0);  // shortSaleSlot, designatedLocation, exemptCode, auction
  for (int k = 0; k < 5; ++k) w.empty();
  w.str(unset_i).b(false).b(false).b(false).empty().i(3);  // displaySize .. ocaType
  w.b(false).b(false).empty();                             // deprecated trio
  w.i(o.parent_id).i(0).empty().i(0);  // parentId, triggerMethod, volatility, volatilityType
  // As this text is not empty, the decoder expects eight more fields after the aux price. The next
  // line supplies exactly those eight; an empty type here would require removing them.
  w.str("None").empty();               // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.i(0).empty().empty().empty().str("?").b(false).i(0).empty();
  w.i(0).i(0).empty().empty().empty().empty();  // continuous .. basisPointsType
  // Zero legs, zero leg prices and zero routing parameters, so none of the three decoder loops
  // runs.
  w.empty().i(0).i(0).i(0);                     // comboLegsDescrip, three empty lists
  // The empty increment means that the seven extra scale fields are left out.
  w.str(unset_i).str(unset_i).empty();          // scale sizes, scalePriceIncrement
  w.empty();                                    // hedgeType
  w.b(false).empty().str("IB").b(false);        // optOut, clearingAccount/Intent, notHeld
  w.b(false).empty();                           // dn contract, algoStrategy
  w.b(false).b(false);                          // solicited, whatIf
  w.str(m.state.status);
  for (int k = 0; k < 9; ++k) w.str(unset_d);
  w.opt_d(m.state.commission).empty().empty().str(m.state.commission_currency)
      .str(m.state.warning_text);
  w.b(false).b(false);  // randomize size / price
  // Five fields that exist just for this order type. The decoder makes the same test on the type
  // it has read, so the two branches stay matched.
  if (is_peg_bench(o.order_type)) {
    w.i(0).b(false).d(0).d(0).empty();  // reference contract, pegged change, exchange
  }
  // Zero conditions also leaves out the two flags that would close the list.
  w.i(0);               // conditions
  w.str("None");        // adjustedOrderType
  // Six unset prices, together with the "None" before them and the trailing unit after them, make
  // up the eight adjusted-order fields that the decoder skips.
  for (int k = 0; k < 6; ++k) w.str(unset_d);
  w.i(0).empty().empty().empty();  // adjustableTrailingUnit, soft dollar tier
  w.d(0).b(true).b(false).b(false).b(false);  // cashQty .. usePriceMgmtAlgo
  w.empty().empty().b(false);                 // duration, postToAts, autoCancelParent
  w.str(unset_i).str(unset_i).str(unset_d).str(unset_d).str(unset_d);
  return w.take();
}

std::string encode(const OpenOrderEnd&) { return FieldWriter().i(53).i(1).take(); }

// Mirrors decode_execution, including its version test at the end. The two empty fields after the
// order reference hold the places of evRule and evMultiplier.
std::string encode(const Execution& m, int sv) {
  FieldWriter w;
  w.i(11).i(m.req_id).i(m.order_id);
  contract_row(w, m.contract, m.contract.right);
  w.str(m.exec_id).str(m.time).str(m.account).str(m.exchange).str(m.side)
      .str(format_decimal(m.shares)).d(m.price).i(m.perm_id).i(m.client_id).i(m.liquidation)
      .str(format_decimal(m.cum_qty)).d(m.avg_price).str(m.order_ref).empty().empty()
      .str(m.model_code).i(m.last_liquidity);
  if (sv >= kPendingPriceRevision) w.b(m.pending_price_revision);
  return w.take();
}

std::string encode(const CommissionReport& m) {
  // An absent realized PnL is sent as the unset sentinel, not as zero. The last two fields are the
  // yield, also unset, and an empty redemption date; decode_incoming stops before them.
  return FieldWriter().i(59).i(1).str(m.exec_id).d(m.commission).str(m.currency)
      .d(m.realized_pnl.value_or(kUnsetDouble)).d(kUnsetDouble).empty().take();
}

std::string encode(const Pnl& m) {
  // Each absent figure is sent as the sentinel so that it differs from a real zero. No message
  // version is written, as the decoder reads the request id straight after the message id.
  return FieldWriter().i(94).i(m.req_id).d(m.daily_pnl.value_or(kUnsetDouble))
      .d(m.unrealized_pnl.value_or(kUnsetDouble)).d(m.realized_pnl.value_or(kUnsetDouble))
      .take();
}

std::string encode(const ContractData& m) {
  const ContractDetails& d = m.details;
  const Contract& c = d.contract;
  FieldWriter w;
  w.i(10).i(m.req_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).d(c.strike)
      .str(c.right).str(c.exchange).str(c.currency).str(c.local_symbol).str(d.market_name)
      .str(c.trading_class).i(c.con_id).d(d.min_tick).str(c.multiplier).str(d.order_types)
      .str(d.valid_exchanges).i(d.price_magnifier).i(d.under_con_id).str(d.long_name)
      .str(c.primary_exchange).str(d.contract_month).str(d.industry).str(d.category)
      .str(d.subcategory).str(d.time_zone_id).str(d.trading_hours).str(d.liquid_hours)
      .empty().empty();  // evRule, evMultiplier
  // The count must equal the number of tag and value pairs written below, since the decoder relies
  // on it to find the fields that follow.
  w.i(static_cast<std::int64_t>(d.sec_ids.size()));
  for (const auto& [tag, value] : d.sec_ids) w.str(tag).str(value);
  // aggGroup is 1, then come four empty fields: the underlying's symbol and type, the market rule
  // ids and the real expiration date.
  w.i(1).empty().empty().empty().empty().str(d.stock_type);
  // Absent sizes are sent as empty fields, not as zero. The size increment is written twice
  // because the third place is the suggested increment, for which ContractDetails has no value of
  // its own here.
  w.str(d.min_size ? format_decimal(*d.min_size) : "")
      .str(d.size_increment ? format_decimal(*d.size_increment) : "")
      .str(d.size_increment ? format_decimal(*d.size_increment) : "");
  return w.take();
}

std::string encode(const ContractDataEnd& m) {
  return FieldWriter().i(52).i(1).i(m.req_id).take();
}

std::string encode(const SymbolSamples& m) {
  FieldWriter w;
  // Writes the outer count first and, per description, the count of its derivative types before
  // the types. The decoder's nested loops rely on both.
  w.i(79).i(m.req_id).i(static_cast<std::int64_t>(m.descriptions.size()));
  for (const auto& d : m.descriptions) {
    w.i(d.contract.con_id).str(d.contract.symbol).str(d.contract.sec_type)
        .str(d.contract.primary_exchange).str(d.contract.currency)
        .i(static_cast<std::int64_t>(d.derivative_sec_types.size()));
    for (const auto& t : d.derivative_sec_types) w.str(t);
    w.str(d.description).str(d.issuer_id);
  }
  return w.take();
}

// The version numbers are those TWS writes at these server versions.
std::string encode(const TickPrice& m) {
  FieldWriter w;
  w.i(1).i(6).i(m.req_id).i(m.tick_type).d(m.price);
  // Without a size the field is sent empty and not left out, as the attribute mask comes after it.
  // Version 6 tells the decoder that both are present.
  w.str(m.size ? format_decimal(*m.size) : std::string()).i(m.attr_mask);
  return w.take();
}

std::string encode(const TickSize& m) {
  FieldWriter w;
  // The decoder skips the version here, and the size keeps the same empty form as in TickPrice
  // when it is absent.
  w.i(2).i(6).i(m.req_id).i(m.tick_type).str(m.size ? format_decimal(*m.size) : std::string());
  return w.take();
}

std::string encode(const TickString& m) {
  return FieldWriter().i(46).i(6).i(m.req_id).i(m.tick_type).str(m.value).take();
}

std::string encode(const TickReqParams& m) {
  // No version number follows the id, matching the case in decode_incoming that reads the request
  // id first.
  return FieldWriter()
      .i(81)
      .i(m.req_id)
      .d(m.min_tick)
      .str(m.bbo_exchange)
      .i(m.snapshot_permissions)
      .take();
}

std::string encode(const MarketDataType& m) {
  return FieldWriter().i(58).i(1).i(m.req_id).i(m.type).take();
}

}  // namespace velk::tws

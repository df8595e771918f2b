// TWS message records and their encoders/decoders at server versions 176..178, both
// directions: the client encodes requests and decodes replies; the simulator does the
// reverse. Pure: payload bytes in, records out, and the other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::tws {

inline constexpr int kMinServerVersion = 176;
inline constexpr int kMaxServerVersion = 178;
inline constexpr int kFaProfileDesupport = 177;  // faProfile field gone from this version
inline constexpr int kPendingPriceRevision = 178;

// Client -> TWS message ids. Numbers overlap with InMsg but mean other things.
enum class OutMsg : int {
  kReqMktData = 1,
  kCancelMktData = 2,
  kPlaceOrder = 3,
  kCancelOrder = 4,
  kReqOpenOrders = 5,
  kReqIds = 8,
  kReqContractData = 9,
  kReqAllOpenOrders = 16,
  kReqManagedAccts = 17,
  kReqCurrentTime = 49,
  kReqMarketDataType = 59,
  kReqPositions = 61,
  kReqAccountSummary = 62,
  kCancelAccountSummary = 63,
  kCancelPositions = 64,
  kStartApi = 71,
  kReqMatchingSymbols = 81,
  kReqPnl = 92,
  kCancelPnl = 93,
};

// TWS -> client message ids.
enum class InMsg : int {
  kTickPrice = 1,
  kTickSize = 2,
  kOrderStatus = 3,
  kErrMsg = 4,
  kOpenOrder = 5,
  kNextValidId = 9,
  kContractData = 10,
  kExecutionData = 11,
  kManagedAccts = 15,
  kTickString = 46,
  kCurrentTime = 49,
  kContractDataEnd = 52,
  kOpenOrderEnd = 53,
  kExecutionDataEnd = 55,
  kMarketDataType = 58,
  kCommissionReport = 59,
  kPosition = 61,
  kPositionEnd = 62,
  kAccountSummary = 63,
  kAccountSummaryEnd = 64,
  kSymbolSamples = 79,
  kTickReqParams = 81,
  kPnl = 94,
  kOrderBound = 100,
};

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool operator==(const Contract&) const = default;
};

// A stock routed SMART in USD, as orders and contract lookups use it.
Contract stock_contract(std::string symbol);

// The order fields this layer sends and reads back; everything else goes out as TWS's
// defaults and is read past on input.
struct Order {
  std::string action;  // BUY, SELL, SSHORT, SLONG
  double total_quantity = 0;
  std::string order_type;  // MKT, LMT, ...
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;  // DAY, GTC, IOC, ...
  std::string account;
  std::string oca_group;
  std::string order_ref;
  std::int64_t client_id = 0;
  std::int64_t perm_id = 0;
  std::int64_t parent_id = 0;
  bool outside_rth = false;
  bool transmit = true;
  std::string good_till_date;
  bool operator==(const Order&) const = default;
};

struct OrderState {
  std::string status;
  std::optional<double> commission;
  std::string commission_currency;
  std::string warning_text;
  bool operator==(const OrderState&) const = default;
};

struct OpenOrder {
  std::int32_t order_id = 0;
  Contract contract;
  Order order;
  OrderState state;
  bool operator==(const OpenOrder&) const = default;
};

struct OrderStatus {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avg_fill_price = 0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0;
  std::int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;
  bool operator==(const OrderStatus&) const = default;
};

struct Execution {
  std::int32_t req_id = -1;  // -1 when pushed unasked
  std::int32_t order_id = 0;
  Contract contract;
  std::string exec_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;  // BOT or SLD
  double shares = 0;
  double price = 0;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
  std::int32_t liquidation = 0;
  double cum_qty = 0;
  double avg_price = 0;
  std::string order_ref;
  std::string model_code;
  std::int32_t last_liquidity = 0;
  bool pending_price_revision = false;
  bool operator==(const Execution&) const = default;
};

struct CommissionReport {
  std::string exec_id;
  double commission = 0;
  std::string currency;
  std::optional<double> realized_pnl;
  bool operator==(const CommissionReport&) const = default;
};

// ERR_MSG: an error of a request or order, or an informational notice (id -1 or order id).
struct Notice {
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string text;  // \uXXXX escapes already decoded
  std::string advanced_reject_json;
  bool operator==(const Notice&) const = default;
};

// True for codes that inform rather than fail (farm status, connectivity, order warnings).
bool is_informational(int code);

struct AccountSummaryRow {
  std::int32_t req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};

struct PositionRow {
  std::string account;
  Contract contract;
  double position = 0;
  double avg_cost = 0;
  bool operator==(const PositionRow&) const = default;
};

struct Pnl {
  std::int32_t req_id = 0;
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  bool operator==(const Pnl&) const = default;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  std::string description;
  std::string issuer_id;
  bool operator==(const ContractDescription&) const = default;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string order_types;
  std::string valid_exchanges;
  std::int32_t price_magnifier = 0;
  std::int32_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;  // ';'-separated sessions
  std::string liquid_hours;
  std::vector<std::pair<std::string, std::string>> sec_ids;
  std::string stock_type;
  std::optional<double> min_size;
  std::optional<double> size_increment;
  bool operator==(const ContractDetails&) const = default;
};

// The trading-hours text split into its non-empty ';'-separated sessions.
std::vector<std::string> split_sessions(std::string_view hours);

// Incoming message records that carry nothing but a key.
struct NextValidId {
  std::int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;  // empty items (trailing comma) dropped
  bool operator==(const ManagedAccounts&) const = default;
};
struct AccountSummaryEnd {
  std::int32_t req_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};
struct ContractData {
  std::int32_t req_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};
struct ContractDataEnd {
  std::int32_t req_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};
struct SymbolSamples {
  std::int32_t req_id = 0;
  std::vector<ContractDescription> descriptions;
  bool operator==(const SymbolSamples&) const = default;
};
struct ExecutionDataEnd {
  std::int32_t req_id = 0;
  bool operator==(const ExecutionDataEnd&) const = default;
};
struct CurrentTime {
  std::int64_t epoch_seconds = 0;
  bool operator==(const CurrentTime&) const = default;
};
// Market data. Tick types used here: 0 bid size, 1 bid, 2 ask, 3 ask size, 4 last, 5 last
// size, 45 last trade time (epoch seconds as text); the delayed feed uses 69, 66, 67, 70, 68,
// 71 and 88 for the same values.
namespace tick {
inline constexpr int kBidSize = 0, kBid = 1, kAsk = 2, kAskSize = 3, kLast = 4, kLastSize = 5;
inline constexpr int kLastTimestamp = 45;
inline constexpr int kDelayedBid = 66, kDelayedAsk = 67, kDelayedLast = 68;
inline constexpr int kDelayedBidSize = 69, kDelayedAskSize = 70, kDelayedLastSize = 71;
inline constexpr int kDelayedLastTimestamp = 88;
}  // namespace tick

// Market data types of REQ_MARKET_DATA_TYPE and MARKET_DATA_TYPE.
inline constexpr int kMarketDataLive = 1;
inline constexpr int kMarketDataDelayed = 3;
inline constexpr int kMarketDataDelayedFrozen = 4;

// TICK_PRICE. TWS sends -1 for a side that has no price; the size rides along for the
// bid, ask and last ticks.
struct TickPrice {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  double price = 0;
  std::optional<double> size;
  std::int32_t attr_mask = 0;  // 1 can auto-execute, 2 past limit, 4 pre-open
  bool operator==(const TickPrice&) const = default;
};
struct TickSize {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::optional<double> size;
  bool operator==(const TickSize&) const = default;
};
struct TickString {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::string value;
  bool operator==(const TickString&) const = default;
};
struct TickReqParams {
  std::int32_t req_id = 0;
  double min_tick = 0;
  std::string bbo_exchange;
  std::int32_t snapshot_permissions = 0;
  bool operator==(const TickReqParams&) const = default;
};
// Which feed a request's ticks come from from now on (1 live, 2 frozen, 3 delayed, 4
// delayed frozen).
struct MarketDataType {
  std::int32_t req_id = 0;
  std::int32_t type = 0;
  bool operator==(const MarketDataType&) const = default;
};

// Codes with which TWS refuses live market data the account has no subscription for (10167
// is the notice that delayed data is shown instead).
bool is_market_data_not_subscribed(int code);

// Any id this layer does not use; skipped, never fatal.
struct Unhandled {
  std::int32_t msg_id = 0;
  bool operator==(const Unhandled&) const = default;
};

using Incoming = std::variant<Unhandled, NextValidId, ManagedAccounts, Notice, AccountSummaryRow,
                              AccountSummaryEnd, PositionRow, PositionEnd, OrderStatus, OpenOrder,
                              OpenOrderEnd, Execution, ExecutionDataEnd, CommissionReport, Pnl,
                              ContractData, ContractDataEnd, SymbolSamples, CurrentTime, TickPrice,
                              TickSize, TickString, TickReqParams, MarketDataType>;

// Decodes one incoming payload. Fails (with a reason) only when the message id is not a
// number or a known message cannot be read; leftover trailing fields are ignored.
struct DecodeResult {
  std::optional<Incoming> message;
  std::string error;
};
DecodeResult decode_incoming(std::string_view payload, int server_version);

// Handshake reply: server version and connection time.
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
std::optional<ServerHello> decode_server_hello(std::string_view payload);

// --- client -> TWS ------------------------------------------------------------------------

// "API\0" followed by the framed version range.
std::string encode_handshake(int min_version, int max_version);
std::string encode_start_api(std::int32_t client_id);
std::string encode_req_ids();
std::string encode_req_managed_accounts();
std::string encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                       std::string_view tags);
std::string encode_cancel_account_summary(std::int32_t req_id);
std::string encode_req_positions();
std::string encode_cancel_positions();
std::string encode_req_all_open_orders();
std::string encode_req_pnl(std::int32_t req_id, std::string_view account,
                           std::string_view model_code);
std::string encode_cancel_pnl(std::int32_t req_id);
std::string encode_place_order(std::int32_t order_id, const Contract& contract,
                               const Order& order, int server_version);
std::string encode_cancel_order(std::int32_t order_id);
std::string encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
std::string encode_req_contract_data(std::int32_t req_id, const Contract& contract);
// Streaming market data for one contract: no snapshot, no regulatory snapshot, no options.
std::string encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                std::string_view generic_ticks = {});
std::string encode_cancel_mkt_data(std::int32_t req_id);
std::string encode_req_market_data_type(int type);

// The request id and contract of a REQ_MKT_DATA (absent when the payload is not one).
struct MktDataRequest {
  std::int32_t req_id = 0;
  Contract contract;
  std::string generic_ticks;
  bool snapshot = false;
  bool regulatory_snapshot = false;
  bool operator==(const MktDataRequest&) const = default;
};
std::optional<MktDataRequest> decode_req_mkt_data(std::string_view payload);

// The leading part of a PLACE_ORDER (contract and order up to the account), which is all the
// simulator acts on and comes before any conditional group. Absent when the payload is not a
// PLACE_ORDER.
struct PlaceOrderRequest {
  std::int32_t order_id = 0;
  Contract contract;
  Order order;
};
std::optional<PlaceOrderRequest> decode_place_order(std::string_view payload,
                                                    int server_version);

// Parses "v<min>..<max>" or "v<n>", with optional " <options>" after it.
std::optional<std::pair<int, int>> parse_version_range(std::string_view text);

// --- TWS -> client (the simulator's side) -------------------------------------------------

std::string encode_server_hello(int server_version, std::string_view connection_time);
std::string encode(const NextValidId& m);
std::string encode(const ManagedAccounts& m);
std::string encode(const Notice& m);
std::string encode(const AccountSummaryRow& m);
std::string encode(const AccountSummaryEnd& m);
std::string encode(const PositionRow& m);
std::string encode(const PositionEnd& m);
std::string encode(const OrderStatus& m);
std::string encode(const OpenOrder& m, int server_version);
std::string encode(const OpenOrderEnd& m);
std::string encode(const Execution& m, int server_version);
std::string encode(const CommissionReport& m);
std::string encode(const Pnl& m);
std::string encode(const ContractData& m);
std::string encode(const ContractDataEnd& m);
std::string encode(const SymbolSamples& m);
std::string encode(const TickPrice& m);
std::string encode(const TickSize& m);
std::string encode(const TickString& m);
std::string encode(const TickReqParams& m);
std::string encode(const MarketDataType& m);

}  // namespace velk::tws

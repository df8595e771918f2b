// The DXtrade session objects shared by the connector's operations: the handle (client,
// tokens, cookie jar, current account) and the streamer that owns the push socket.
#pragma once

#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/ws.hpp"

#include <velk/broker.hpp>
#include <velk/config.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velk::dxtrade {

// Shared by the consumer and background threads. The cookie jar and the account id each
// sit behind their own mutex, locked only to copy or replace them, except that
// switch_account holds the jar for its whole request. The account id is the one the
// platform confirmed: none from a switch's request until its account list names the
// account (account_confirmed), and orders, closes and cancels for another are refused.
class DxTradeHandle final : public BrokerHandle {
 public:
  DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                std::unique_ptr<http::Client> agent, CookieJar jar,
                std::optional<std::string> account_id);

  // The API header set, built with the jar's current cookies.
  http::Headers auth_headers() const;
  std::optional<std::string> account_id() const;
  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }

  Result<std::string> place_order(std::string_view symbol, std::string_view side, double quantity,
                                  std::string_view order_type, std::optional<double> limit_price,
                                  std::string_view time_in_force,
                                  std::optional<std::string> position_effect,
                                  std::optional<std::string> instrument_id) override;
  Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) override;
  Result<std::string> close_position(std::string_view position_code,
                                     std::string_view symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) override;
  Result<Instrument> get_instrument_info(std::string_view symbol) override;
  Result<void> switch_account(std::string_view account_id) override;
  void account_confirmed(std::string_view account_id) override;
  std::string broker_name() const override { return "dxtrade"; }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> request_short_locate(std::string_view symbol, std::int64_t quantity) override;
  Result<void> accept_short_locate(std::string_view locate_id) override;
  Result<void> decline_short_locate(std::string_view locate_id) override;
  // The order and close requests with a fresh request id; send_prepared runs an order's
  // pre-check first, as place_order does.
  Result<PreparedRequest> prepare_order(const OrderTicket& ticket) override;
  Result<PreparedRequest> prepare_close(std::string_view position_code,
                                        std::string_view symbol) override;
  Result<std::string> send_prepared(const PreparedRequest& request) override;

 private:
  // Succeeds when `account_id` is the confirmed account; otherwise the refusal.
  Result<void> check_account(std::string_view account_id) const;
  // One request with the given header set; a 4xx/5xx answer becomes its HttpError.
  Result<http::Response> send_checked(
      http::Method method, std::string url, std::optional<std::string> body, http::Headers headers,
      http::Unanswered unanswered = http::Unanswered::Failure) const;

  const std::string base_url_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  const std::unique_ptr<http::Client> agent_;
  mutable std::mutex jar_mutex_;
  CookieJar jar_;
  mutable std::mutex account_mutex_;
  std::optional<std::string> account_id_;
  std::optional<std::string> switching_to_;  // asked for, not yet confirmed
};

class DxTradeStreamer final : public BrokerStreamer {
 public:
  DxTradeStreamer(std::unique_ptr<ws::Socket> socket, std::chrono::milliseconds read_timeout);
  ~DxTradeStreamer() override;
  // Hands the socket to one stream thread; fails if already started.
  Result<StreamStart> start() override;

 private:
  std::unique_ptr<ws::Socket> socket_;
  std::chrono::milliseconds read_timeout_;
};

struct ConnectOptions {
  ws::Timings timings;
  std::chrono::milliseconds switch_pause{2'000};
  // For a session that places orders: the parts of the first snapshot it reads besides the
  // account list. Collecting ends as soon as they have come, and an account that is already
  // the platform's current one is not switched to again (no request, no pause).
  std::optional<SnapshotParts> trade;
};

// connect() with adjustable waits (tests).
Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options);

}  // namespace velk::dxtrade

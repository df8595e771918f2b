// What a broker gets from BrokerHandle when it does not provide an operation itself, and the
// event ordinals the history probe prints.
#include <velk/broker.hpp>

#include <gtest/gtest.h>

namespace velk {
namespace {

// Provides only what the interface requires, so every optional operation is the default.
class MinimalHandle final : public BrokerHandle {
 public:
  // The overrides return fixed values that make the class concrete; the test below calls none of
  // them, so what it sees comes from BrokerHandle.
  Result<std::string> place_order(std::string_view, std::string_view, double, std::string_view,
                                  std::optional<double>, std::string_view,
                                  std::optional<std::string>, std::optional<std::string>) override {
    return std::string("placed");
  }
  Result<std::string> cancel_order(std::string_view, std::string_view) override {
    return std::string("cancelled");
  }
  Result<std::string> close_position(std::string_view, std::string_view) override {
    return std::string("closed");
  }
  Result<std::vector<SymbolSuggest>> search_symbol(std::string_view) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(std::string_view) override { return Instrument{}; }
  Result<void> switch_account(std::string_view) override { return {}; }
  std::string broker_name() const override { return "minimal"; }
};

TEST(BrokerHandleDefaults, ShortLocatesAreUnsupportedAndTheRestSucceedEmpty) {
  // Held as the base type, as callers hold a broker, so each call goes through virtual dispatch to
  // the default.
  std::shared_ptr<BrokerHandle> handle = std::make_shared<MinimalHandle>();

  const Result<void> locates[] = {
      handle->request_short_locate("AAPL", 100),
      handle->accept_short_locate("r1"),
      handle->decline_short_locate("r1"),
  };
  for (const auto& r : locates) {
    // Stops the test here if a call succeeded, because error() is read next.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(r.error().message(), "HTTP error: Short locate not supported");
  }

  // A broker without these queries reports an empty list, not an error, so callers need no special
  // case for it.
  auto positions = handle->get_positions();
  ASSERT_TRUE(positions);
  EXPECT_TRUE(positions->empty());
  auto orders = handle->get_orders();
  ASSERT_TRUE(orders);
  EXPECT_TRUE(orders->empty());
  EXPECT_TRUE(handle->subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(handle->request_order_history(0, 1'700'000'000'000));
  // Called twice because a repeated disconnect must also be harmless.
  handle->disconnect();
  handle->disconnect();
}

TEST(BrokerEvent, OrdinalsFollowTheVariantOrder) {
  // Ordinals count from 0 in the order of the variant's alternatives. Inserting or moving one
  // shifts those behind it and changes the numbers the probe prints; a new alternative ahead of
  // Tick, for example, would make its 9 a 10.
  EXPECT_EQ(event_ordinal(event::Accounts{}), 0u);
  EXPECT_EQ(event_ordinal(event::AccountMetrics{}), 2u);
  EXPECT_EQ(event_ordinal(event::Positions{}), 4u);
  EXPECT_EQ(event_ordinal(event::PriceUpdate{}), 6u);
  EXPECT_EQ(event_ordinal(event::ShortLocateUpdate{}), 8u);
  EXPECT_EQ(event_ordinal(event::Tick{}), 9u);
}

}  // namespace
}  // namespace velk

// A recorded push session (one frame per line) decoded and folded into AppState: the decoder
// and the state agree on accounts, metrics, orders, positions, quotes and short locates.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <velk/state.hpp>

#include "dxtrade/types.hpp"
#include "test_dxtrade_support.hpp"

namespace velk::dxtrade {
namespace {

// Replays stored frames through the decoder, turns each message into broker events and applies
// them in file order to a single AppState, then checks what the state holds after the last line.
// One frame can carry several messages and one message can become several events, hence the nested
// loops. The expectations belong to the data file, so the two must change together.
TEST(PushTranscript, SessionFoldsIntoState) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/frames/session.txt");
  ASSERT_TRUE(in) << "missing frames/session.txt";
  test::DebugCapture quiet(/*enabled=*/false);
  AppState state;
  std::optional<std::string> tracking_id;
  std::string frame;
  while (std::getline(in, frame)) {
    auto parsed = parse_atmosphere_frame(frame);
    // Keeps the first tracking id that turns up; ids in later frames are ignored.
    if (!tracking_id) tracking_id = parsed.tracking_id;
    for (auto& message : parsed.messages) {
      // The message and its events are moved from, so neither may be read after this line.
      for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
    }
  }
  EXPECT_EQ(tracking_id, "0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(state.current_account_id(), "1001");
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[1].id, "1002");
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->equity, 30000.0);
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].positionKey->instrumentId, "77");
  ASSERT_EQ(state.orders.size(), 2u);
  const Order& filled_in = state.orders[0];
  EXPECT_EQ(filled_in.account, "1001");
  EXPECT_EQ(filled_in.instrument, "AAPL");
  EXPECT_EQ(filled_in.side, "SELL");
  EXPECT_EQ(filled_in.tif, "DAY");
  EXPECT_EQ(filled_in.issueTime, "2023-11-14T22:13:20Z");
  EXPECT_EQ(filled_in.transactionTime, "2023-11-14T22:13:25Z");
  EXPECT_EQ(state.orders[1].transactionTime, "2023-11-14T22:13:29Z");
  for (const char* symbol : {"AAPL", "MSFT", "A"}) EXPECT_TRUE(state.quotes.count(symbol)) << symbol;
  EXPECT_EQ(state.instruments.size(), 1u);
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
  std::vector<std::string> ids;
  for (const auto& request : state.short_locate_requests) ids.push_back(request.id);
  // Sorted so that the check does not depend on the order in which the state keeps its requests.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"42", "r-9"}));
}

}  // namespace
}  // namespace velk::dxtrade

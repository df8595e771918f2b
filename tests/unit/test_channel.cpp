// The event channel: ordering per sender, disconnection once every sender is gone, deadlines,
// and senders learning that the receiver has gone away.
#include <velk/channel.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace velk {
namespace {

using namespace std::chrono_literals;

// Generous bound so a stuck receive fails the test instead of hanging it.
constexpr auto kGuard = 10s;

TEST(Channel, ManyProducersKeepTheirOrderAndDisconnectAfterTheLast) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] () mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto drop = std::move(tx); }  // only the producers' copies remain

  std::vector<int> next(kProducers, 0);
  int received = 0;
  for (;;) {
    auto r = rx.recv_for(kGuard);
    ASSERT_NE(r.status, RecvStatus::Timeout);
    if (r.status == RecvStatus::Disconnected) break;
    auto [p, i] = *r.value;
    EXPECT_EQ(i, next[p]++) << "producer " << p << " out of order";
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST(Channel, BlockingReceiveWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.send(1);
  });  // the sender dies with the lambda
  EXPECT_EQ(rx.recv().value, 1);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
  producer.join();
}

TEST(Channel, DeadlineAndNonBlockingReceive) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).status, RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  tx.send(7);
  tx.send(8);
  { auto drop = std::move(tx); }
  // Queued values are still delivered after disconnection, then it is reported.
  EXPECT_EQ(rx.try_recv().value, 7);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + kGuard).value, 8);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  EXPECT_TRUE(copy.send(1));
  EXPECT_FALSE(copy.receiver_gone());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(copy.receiver_gone());  // known before anything is sent
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(copy.send(3));
}

TEST(Channel, AssigningASenderReleasesTheOldChannel) {
  auto [tx_a, rx_a] = make_channel<int>();
  auto [tx_b, rx_b] = make_channel<int>();
  tx_a = tx_b;  // channel a has no sender left
  EXPECT_EQ(rx_a.try_recv().status, RecvStatus::Disconnected);
  EXPECT_TRUE(tx_a.send(5));
  EXPECT_EQ(rx_b.try_recv().value, 5);
}

}  // namespace
}  // namespace velk

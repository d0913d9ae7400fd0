/*
 * Calls the mailbox's sink from four threads at once, then checks that its posted signal was
 * raised, that one Take returns all 200 texts in each thread's own order, and that afterwards
 * nothing and no signal remain.
 */
#include "engine/ErrorMailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Several threads post while nobody takes: none of them waits, and every text arrives once, in
// each thread's own order.
TEST(ErrorMailboxTest, PostsNeverWaitAndArriveInOrder) {
  engine::TErrorMailbox mailbox;
  const engine::TErrorSink sink = mailbox.Sink();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      // Texts look like "2:17", thread then index, so the check can split at the colon.
      for (int k = 0; k < kEach; ++k) sink(std::to_string(t) + ":" + std::to_string(k));
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(mailbox.Posted().TryConsume());
  const std::vector<std::string> texts = mailbox.Take();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the index thread t's next text must carry.
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << text;
  }
  EXPECT_TRUE(mailbox.Take().empty());
  EXPECT_FALSE(mailbox.Posted().TryConsume());
}

}  // namespace

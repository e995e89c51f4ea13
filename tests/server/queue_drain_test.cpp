// Waiting at a stop until the writer threads have written what was queued:
// everything queued before the wait is written when it returns true; a writer
// that does not get there ends the wait at its deadline.
#include "server/queue_drain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/logging.h"
#include "server/workers.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;

TEST(QueueDrain, LogQueueIsWrittenOutBeforeTheWaitEnds) {
  auto channel = std::make_shared<LogChannel>();
  auto written = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 200; ++i) {
    channel->put([written] {
      std::this_thread::sleep_for(1ms);  // a slow disk
      ++*written;
    });
  }
  std::thread(logWriter, channel).detach();
  EXPECT_TRUE(waitUntilLogQueueWritten(*channel, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(written->load(), 200);
}

TEST(QueueDrain, AStuckWriterEndsTheWaitAtTheDeadline) {
  LogChannel nobodyWrites;
  nobodyWrites.put([] {});
  EXPECT_FALSE(waitUntilLogQueueWritten(nobodyWrites, std::chrono::steady_clock::now() + 50ms));
  std::vector<DatabaseQueuePtr> queues{std::make_shared<DatabaseQueue>()};
  EXPECT_FALSE(waitUntilDatabaseQueuesWritten(queues, std::chrono::steady_clock::now() + 50ms));
}

TEST(QueueDrain, EveryDatabaseQueueIsWrittenOut) {
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<DatabaseQueuePtr> queues;
  for (int q = 0; q < 3; ++q) {
    auto queue = std::make_shared<DatabaseQueue>();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (int i = 0; i < 50; ++i) {
      queue->put([done](sqlite3* database) {
        sqlite3_exec(database, "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
        ++*done;
      });
    }
    std::thread(databaseWriter, queue, db).detach();
    queues.push_back(queue);
  }
  EXPECT_TRUE(waitUntilDatabaseQueuesWritten(queues, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(done->load(), 150);
}

}  // namespace
}  // namespace tamblor

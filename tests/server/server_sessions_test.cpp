// The table of game sessions: entries stay for good, but idle sessions and
// those past the maximum give up their game connections (and with them their
// threads), and get new ones on their next request, keeping their data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/http/upstream_connection.h"
#include "server/server_tables.h"
#include "support/upstream_doubles.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

class SessionTable : public ::testing::Test {
 protected:
  // Channels that never touch the network; every one started is kept weakly
  // so the test sees when it is gone.
  ServerSessions::OpenConnections opener() {
    return [this] {
      auto start = [this] {
        UpstreamOptions options;
        options.connector = [](const std::string&) { return HttpStream::overText(""); };
        UpstreamConnectionPtr channel = UpstreamConnection::start("http://game.test/", options);
        started_.push_back(channel);
        return channel;
      };
      UpstreamConnectionPtr page = start();
      return std::make_pair(page, start());
    };
  }
  ServerSessions::MakeData dataMaker() {
    return [this] {
      ++dataMade_;
      return std::make_shared<const SessionDataType>();
    };
  }
  ServerSessionType acquire(ServerSessions& table, const std::string& session) {
    return table.acquire({session, "http://game.test/"}, opener(), dataMaker());
  }
  int alive() const {
    int count = 0;
    for (const auto& channel : started_) count += channel.expired() ? 0 : 1;
    return count;
  }

  ManualClock clock_;
  std::vector<std::weak_ptr<UpstreamConnection>> started_;
  int dataMade_ = 0;
};

TEST_F(SessionTable, IdleSessionGivesUpItsConnectionsAndReopensWithItsData) {
  ServerSessions table(10min, 64, [this] { return clock_.now(); });
  SessionDataPtr data = acquire(table, "a").serverSessionData;
  acquire(table, "b");
  EXPECT_EQ(alive(), 4);
  clock_.advance(9min);
  acquire(table, "b");  // b stays busy, a falls idle
  clock_.advance(2min);
  EXPECT_EQ(table.closeIdle(), 1u);
  EXPECT_EQ(alive(), 2);  // a's two channels are closed and their threads joined
  EXPECT_EQ(table.withConnections(), 1u);
  EXPECT_EQ(table.size(), 2u);
  auto kept = table.find({"a", "http://game.test/"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pageConnection, nullptr);
  EXPECT_EQ(kept->serverSessionData, data);

  ServerSessionType reopened = acquire(table, "a");
  EXPECT_NE(reopened.pageConnection, nullptr);
  EXPECT_NE(reopened.chatConnection, nullptr);
  EXPECT_EQ(reopened.serverSessionData, data);  // status cache and item data stay
  EXPECT_EQ(dataMade_, 2);
  EXPECT_EQ(alive(), 4);
}

TEST_F(SessionTable, PastTheMaximumTheLeastRecentlyUsedGivesUpFirst) {
  ServerSessions table(10min, 2, [this] { return clock_.now(); });
  acquire(table, "a");
  clock_.advance(1s);
  acquire(table, "b");
  clock_.advance(1s);
  acquire(table, "a");  // b is now the least recently used
  clock_.advance(1s);
  acquire(table, "c");
  EXPECT_EQ(table.withConnections(), 2u);
  EXPECT_EQ(table.find({"b", "http://game.test/"})->pageConnection, nullptr);
  EXPECT_NE(table.find({"a", "http://game.test/"})->pageConnection, nullptr);
  EXPECT_EQ(alive(), 4);
  EXPECT_EQ(table.size(), 3u);
}

TEST_F(SessionTable, AConnectionInUseLivesUntilItsRequestLetsGo) {
  ServerSessions table(10min, 1, [this] { return clock_.now(); });
  ServerSessionType inUse = acquire(table, "a");
  acquire(table, "b");  // a gives up its connections in the table...
  EXPECT_EQ(table.find({"a", "http://game.test/"})->pageConnection, nullptr);
  EXPECT_EQ(alive(), 4);  // ...but its request still holds them
  inUse = {};
  EXPECT_EQ(alive(), 2);
}

TEST_F(SessionTable, AFailedReopenLeavesTheEntryWithoutConnections) {
  ServerSessions table(1min, 64, [this] { return clock_.now(); });
  SessionDataPtr data = acquire(table, "a").serverSessionData;
  clock_.advance(2min);
  table.closeIdle();
  auto failing = [] () -> std::pair<UpstreamConnectionPtr, UpstreamConnectionPtr> {
    throw std::runtime_error("connect refused");
  };
  EXPECT_THROW(table.acquire({"a", "http://game.test/"}, failing, dataMaker()), std::runtime_error);
  EXPECT_EQ(table.find({"a", "http://game.test/"})->serverSessionData, data);
  EXPECT_EQ(acquire(table, "a").serverSessionData, data);
}

}  // namespace
}  // namespace tamblor

#include "server/queue_drain.h"

#include <future>
#include <memory>

namespace tamblor {

namespace {

// A marker for a queue: its action fulfils the promise when the writer runs
// it (a marker never run leaves the promise unfulfilled, which is harmless).
struct Marker {
  std::shared_ptr<std::promise<void>> reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
};

bool reachedBy(Marker& marker, SteadyDeadline deadline) {
  return marker.done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

bool waitUntilLogQueueWritten(LogChannel& channel, SteadyDeadline deadline) {
  Marker marker;
  channel.put([reached = marker.reached] { reached->set_value(); });
  return reachedBy(marker, deadline);
}

bool waitUntilDatabaseQueuesWritten(const std::vector<DatabaseQueuePtr>& queues, SteadyDeadline deadline) {
  std::vector<Marker> markers(queues.size());
  for (std::size_t i = 0; i < queues.size(); ++i) {
    queues[i]->put([reached = markers[i].reached](sqlite3*) { reached->set_value(); });
  }
  bool all = true;
  for (auto& marker : markers) all = reachedBy(marker, deadline) && all;
  return all;
}

}  // namespace tamblor

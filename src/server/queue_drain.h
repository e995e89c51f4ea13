#pragma once
// Waiting, at a stop, until what was queued for the writer threads is
// written: a marker goes behind everything queued on a queue, and the wait
// ends when its writer has reached the marker (or at the deadline). The
// writers keep working as usual meanwhile; nothing here writes itself.
#include <chrono>
#include <vector>

#include "foundation/records.h"

namespace tamblor {

using SteadyDeadline = std::chrono::steady_clock::time_point;

// True when the log writer has run everything queued on the channel before
// the call, within the deadline.
bool waitUntilLogQueueWritten(LogChannel& channel, SteadyDeadline deadline);
// The same for database queues, waited for side by side.
bool waitUntilDatabaseQueuesWritten(const std::vector<DatabaseQueuePtr>& queues, SteadyDeadline deadline);

}  // namespace tamblor

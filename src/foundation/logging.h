#pragma once
// The log queue and the text logs. Writers build their line on the calling
// thread and queue the file append on the context's logChannel; one writer
// thread (logWriter) performs the queued writes in order, so callers never wait
// for a file and a failing log write never stops its caller.
//
// Files (appended one line at a time, created mode 0600 when missing):
//   "debug-log.txt"         log_debug_msg     "[%-35s] %s" (printed UTC time, message)
//   "lua-log.txt"           lua_log_line      "[%8.1fms] %s"
//   "timing-log.txt"        appendTimingLine  (logTimeInterval, logTimeUrl)
//   "http-log.txt"          logRetrieval      "[%8.1fms load] %s"
//   "files-downloaded.txt"  logFileRetrieval  printed first + "  " + printed second
// They live in the text-log directory: the working directory unless a test
// sets another one with setTextLogDirectory. A line's file path is fixed when
// the line is queued.
//
// Every writer takes the request context and uses only its logChannel, so a
// log-only context (RefType::logOnly) is enough.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/printed_form.h"
#include "foundation/records.h"
#include "foundation/time.h"

namespace tamblor {

// ---- seams for tests
// The clock the writers read (default nowUtc). nullptr restores the default.
// Returns the previous clock.
using LogClock = std::function<UtcTime()>;
LogClock setLogClock(LogClock clock);
UtcTime logClockNow();

// Where the text logs go: "" (the default) is the working directory; any other
// value is a directory the file names are put under. Returns the previous one.
std::string setTextLogDirectory(std::string directory);
// The path of a text log file in the text-log directory.
std::string textLogPath(std::string_view fileName);

// ---- formatting shared by the log lines
// "%-Ns": text padded with blanks on the right to width (longer text whole).
std::string padRight(const std::string& text, std::size_t width);
// "%W.1f": fixed point with one decimal, padded on the left to width.
std::string fixedOneDecimal(double value, int width);
// Appends text + "\n" to the file, creating it when missing; every failure
// (open, write, close) throws std::system_error.
void appendLineToFile(const std::string& path, const std::string& line);

// ---- the queue
// Appends the action to the context's logChannel; returns at once, never fails.
// On a thread with an idle-work scope (a worker's job, idle_work.h) the writer
// thread is woken at the thread's next idle point.
void queueLogAction(Ref ref, LogAction action);
// Appends one line for a log file (log_files.h); the writer may let it wait
// up to kLogWriterLinger to write it with the lines that follow it. The
// writer is woken as by queueLogAction.
struct LogLineAppend;
void queueLogLine(Ref ref, LogLineAppend line);

// Runs one queued action; a failure prints "writelog error: " + its text.
void runLogAction(const LogAction& action);
// How long the writer lets queued lines wait for more before writing them.
inline constexpr std::chrono::milliseconds kLogWriterLinger{20};
// The writer thread's loop: takes what is queued and performs it for ever, in
// queue order, keeping its files open (LogFileWriter).
void logWriter(LogChannelPtr channel);
// Writes, on the calling thread, every line queued so far except page-load
// log lines (made apart from any answer, they are left to the writer
// thread), in queue order with the writer's own writes. Workers call it
// before they answer, so every line a request logged is written (write(2)
// done) before the browser gets the answer, without waiting for the writer
// thread to be scheduled. Waits at most `limit` for the writer to finish a
// write of its own (a stuck disk must not hold the answer for ever).
void waitForLogWrites(const LogChannelPtr& channel, std::chrono::milliseconds limit);
// The same at once, when no other thread is writing log files, else nothing:
// a job does it while it waits for the game server, so that its answer
// later waits only for the lines logged since.
void writeLogLinesIfFree(const LogChannelPtr& channel);
// Performs the actions queued so far until the queue is empty, on the
// calling thread (in order with the writer thread's writes); returns how
// many ran. For tests and for draining at shutdown.
std::size_t drainLogQueue(LogChannel& channel);

// ---- the writers
// Queues "[%-35s] %s" (printed clock time, message) to "debug-log.txt"; the
// write's own failure prints "log_debug_msg error:" + text.
void log_debug_msg(Ref ref, const std::string& message);

// Queues the line to "timing-log.txt" after log_debug_msg(debugText).
void appendTimingLine(Ref ref, const std::string& debugText, std::string timingLine);

// The current nesting depth of timed intervals (process-wide).
int intervalDepth();

namespace logging_detail {
std::atomic<int>& intervalDepthCounter();
void queueLuaLogLine(Ref ref, UtcTime t0, UtcTime t1, const std::string& message);
void queueRetrievalLines(Ref ref, const std::string& label, UtcTime t0, UtcTime t1,
                         Cell<std::optional<UtcTime>>& lastRetrieval);
void intervalStart(Ref ref, const std::string& label, UtcTime t0, int depth);
void intervalEnd(Ref ref, const std::string& label, UtcTime t0, int depth);

// Raises the interval depth for its scope; release() lowers it early.
class DepthGuard {
 public:
  explicit DepthGuard(std::atomic<int>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~DepthGuard() { release(); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  void release() {
    if (active_) {
      active_ = false;
      counter_.fetch_sub(1);
    }
  }

 private:
  std::atomic<int>& counter_;
  bool active_ = true;
};

// Runs the action, holding its result (also void), between two hooks.
template <typename Action, typename After>
auto runThen(Action&& action, After&& after) -> decltype(std::forward<Action>(action)()) {
  using Result = decltype(std::forward<Action>(action)());
  if constexpr (std::is_void_v<Result>) {
    std::forward<Action>(action)();
    after();
  } else {
    Result result = std::forward<Action>(action)();
    after();
    return result;
  }
}
}  // namespace logging_detail

// Runs the action and returns its result; on success logs
// "[%8.1fms] %s" (elapsed, message) to "lua-log.txt" and as debug message
// "lua-log: " + line. A failing action logs nothing and passes the failure on.
template <typename Action>
auto lua_log_line(Ref ref, const std::string& message, Action&& action)
    -> decltype(std::forward<Action>(action)()) {
  UtcTime t0 = logClockNow();
  return logging_detail::runThen(std::forward<Action>(action), [&] {
    logging_detail::queueLuaLogLine(ref, t0, logClockNow(), message);
  });
}

// Runs the action between a start line and an end line in "timing-log.txt",
// indented by one ":" per enclosing interval (of any thread):
//   "  [%-20s %s>] %s"          (printed t0, indent, label)
//   "  [%-20s %s<] %s (%7.1fms)" (printed t1, indent, label, ms)
// A failing action writes no end line; the depth is restored either way.
template <typename Action>
auto logTimeInterval(Ref ref, const std::string& label, Action&& action)
    -> decltype(std::forward<Action>(action)()) {
  UtcTime t0 = logClockNow();
  int depth = intervalDepth();
  logging_detail::intervalStart(ref, label, t0, depth);
  logging_detail::DepthGuard guard(logging_detail::intervalDepthCounter());
  return logging_detail::runThen(std::forward<Action>(action), [&] {
    guard.release();
    logging_detail::intervalEnd(ref, label, t0, depth);
  });
}

// appendTimingLine with "logtime url: " + printed value and "%s: %s"
// (label, printed value). Reads no clock.
template <typename T>
void logTimeUrl(Ref ref, const std::string& label, const T& value) {
  std::string text = printed(value);
  appendTimingLine(ref, "logtime url: " + text, label + ": " + text);
}

// Runs the action, timing it into "http-log.txt" as "[%8.1fms load] %s" and
// storing the end time in lastRetrieval; debug lines "log-retrieval/start: " +
// label before and "log-retrieval/done: " + line after. A failing action only
// leaves the start line.
template <typename Action>
auto logRetrieval(Ref ref, const std::string& label, Cell<std::optional<UtcTime>>& lastRetrieval, Action&& action)
    -> decltype(std::forward<Action>(action)()) {
  log_debug_msg(ref, "log-retrieval/start: " + label);
  UtcTime t0 = logClockNow();
  return logging_detail::runThen(std::forward<Action>(action), [&] {
    logging_detail::queueRetrievalLines(ref, label, t0, logClockNow(), lastRetrieval);
  });
}

// log_debug_msg("retrieve file: " + printed first), then queues
// printed first + "  " + printed second to "files-downloaded.txt".
void logFileRetrievalLines(Ref ref, const std::string& printedFirst, const std::string& printedSecond);
template <typename A, typename B>
void logFileRetrieval(Ref ref, const A& first, const B& second) {
  logFileRetrievalLines(ref, printed(first), printed(second));
}

}  // namespace tamblor

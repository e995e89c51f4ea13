#include "foundation/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "foundation/console.h"
#include "foundation/idle_work.h"
#include "foundation/log_files.h"
#include "foundation/platform.h"

namespace tamblor {

// ---------------------------------------------------------------- seams

namespace {
std::mutex& seamMutex() {
  static std::mutex mutex;
  return mutex;
}
LogClock& currentClock() {
  static LogClock clock;
  return clock;
}
std::atomic<bool>& clockReplaced() {
  static std::atomic<bool> replaced{false};
  return replaced;
}
std::string& currentLogDirectory() {
  static std::string directory;
  return directory;
}
}  // namespace

LogClock setLogClock(LogClock clock) {
  std::lock_guard<std::mutex> lock(seamMutex());
  LogClock previous = std::move(currentClock());
  currentClock() = std::move(clock);
  clockReplaced().store(static_cast<bool>(currentClock()));
  return previous;
}

UtcTime logClockNow() {
  // Only tests replace the clock: every log line reads it, and the default
  // needs no lock. (A clock removed meanwhile leaves an empty copy below.)
  if (!clockReplaced().load()) return nowUtc();
  LogClock clock;
  {
    std::lock_guard<std::mutex> lock(seamMutex());
    clock = currentClock();
  }
  return clock ? clock() : nowUtc();
}

std::string setTextLogDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(seamMutex());
  std::string previous = std::move(currentLogDirectory());
  currentLogDirectory() = std::move(directory);
  return previous;
}

std::string textLogPath(std::string_view fileName) {
  std::lock_guard<std::mutex> lock(seamMutex());
  const std::string& directory = currentLogDirectory();
  const bool addSlash = !directory.empty() && directory.back() != '/';
  std::string path;
  path.reserve(directory.size() + (addSlash ? 1 : 0) + fileName.size());
  path += directory;
  if (addSlash) path += '/';
  path += fileName;
  return path;
}

// ---------------------------------------------------------------- formatting and files

std::string padRight(const std::string& text, std::size_t width) {
  // This check also keeps the unsigned subtraction below from wrapping to a huge count.
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

namespace {
// printf's own "%*.1f": for what the exact path leaves (NaN, infinities, huge
// values, a left-justifying negative width).
std::string printfOneDecimal(double value, int width) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%*.1f", width, value);
  large.resize(static_cast<std::size_t>(length));
  return large;
}

// Magnitudes below this take the exact integer path. Every double below 2^52
// is a 53-bit integer times a negative power of two, and ten times it fits in
// 64 bits.
constexpr double kExactTenthsLimit = 1e15;
static_assert(kExactTenthsLimit < 4503599627370496.0, "below 2^52");

// The magnitude in tenths, rounded as printf rounds: on the exact binary
// value, to nearest, a tie (only x.25 and x.75 are exact ties) to even.
std::uint64_t roundedTenths(double magnitude) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const int biasedExponent = static_cast<int>(bits >> 52);  // the sign bit is clear
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int shift = 1074;  // magnitude = mantissa / 2^shift
  if (biasedExponent != 0) {
    mantissa |= std::uint64_t{1} << 52;
    shift = 1075 - biasedExponent;
  }
  const std::uint64_t tens = mantissa * 10;  // below 2^57
  if (shift >= 64) return 0;                 // under half a tenth
  const std::uint64_t whole = tens >> shift;
  const std::uint64_t rest = tens & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  return rest > half || (rest == half && (whole & 1) != 0) ? whole + 1 : whole;
}
}  // namespace

std::string fixedOneDecimal(double value, int width) {
  // Every timed line prints one of these: digits by hand, not through snprintf.
  if (!(std::fabs(value) < kExactTenthsLimit) || width < 0) return printfOneDecimal(value, width);
  std::uint64_t tenths = roundedTenths(std::fabs(value));
  char buffer[24];
  char* const end = buffer + sizeof buffer;
  char* first = end;
  *--first = static_cast<char>('0' + tenths % 10);
  *--first = '.';
  std::uint64_t whole = tenths / 10;
  do {
    *--first = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole > 0);
  if (std::signbit(value)) *--first = '-';  // also "-0.0", as printf writes it
  const auto length = static_cast<std::size_t>(end - first);
  const auto padding = static_cast<std::size_t>(width) > length ? static_cast<std::size_t>(width) - length : 0;
  std::string text;
  text.reserve(padding + length);
  text.append(padding, ' ');
  text.append(first, length);
  return text;
}

void appendLineToFile(const std::string& path, const std::string& line) {
  bool repair = false;
  int fd = openLogForAppend(path, repair);
  try {
    writeAllToFile(fd, (repair ? "\n" : "") + line + "\n", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path + ": close");
}

// ---------------------------------------------------------------- the queue

// The writer thread is woken as the queueing job's idle work (idle_work.h):
// the lines an answer shows are written by waitForLogWrites on the job's own
// thread, and the job never waits for the writer to have started.
void queueLogAction(Ref ref, LogAction action) {
  if (ref.logChannel && action) ref.logChannel->put(std::move(action), Wake::WhenIdle);
}

void queueLogLine(Ref ref, LogLineAppend line) {
  // A line may wait for the next batch: the writer gathers the lines of a
  // request and writes them together (waitForLogWrites ends the wait).
  if (ref.logChannel) ref.logChannel->putForBatch(LogAction(std::move(line)), Wake::WhenIdle);
}

void runLogAction(const LogAction& action) {
  try {
    action();
  } catch (const std::exception& error) {
    consoleLine("writelog error: " + std::string(error.what()));
  } catch (...) {
    consoleLine("writelog error: unknown error");
  }
}

namespace {

// Every write of a log file goes through here, one writer at a time (the
// writer thread, or a worker writing its request's lines before it answers),
// so that the lines of each file keep their queue order whoever writes them.
// The right to write log files, taken by one thread at a time; a taker may
// give up after a time (a plain condition-variable lock, which every tool
// understands, where a timed mutex would do).
class WritingTurn {
 public:
  // Takes the turn only when it is free: never waits.
  bool tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }
  bool take(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitForAfterIdleWork(lock, free_, limit, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !taken_; });
    taken_ = true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

// Holds the turn for its scope.
class HeldTurn {
 public:
  explicit HeldTurn(WritingTurn& turn) : turn_(&turn) { turn.take(); }
  struct IfFree {};
  HeldTurn(WritingTurn& turn, IfFree) : turn_(turn.tryTake() ? &turn : nullptr) {}
  HeldTurn(WritingTurn& turn, std::chrono::milliseconds limit) : turn_(turn.take(limit) ? &turn : nullptr) {}
  ~HeldTurn() { give(); }
  // Gives the turn back before the scope ends.
  void give() {
    if (turn_) turn_->give();
    turn_ = nullptr;
  }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  explicit operator bool() const { return turn_ != nullptr; }

 private:
  WritingTurn* turn_;
};

struct LogWriting {
  WritingTurn turn;
  LogFileWriter files;
  // Taken from a queue and not yet performed: the lines no answer waits for
  // (and what was queued after them), left for the writer thread.
  std::deque<LogAction> deferred;
  // The lines no answer waits for (the page-load records) go to files of
  // their own, and a record can be long (a whole page, whole states): they
  // are written under a turn of their own, so that a worker's lines need not
  // wait for them. Taken only while holding the turn above (never the other
  // way round), so records keep their queue order whoever takes them.
  WritingTurn recordTurn;
  LogFileWriter recordFiles;
};

// The action the job queues to wake the writer for what it left: it does nothing.
struct WakeWriter {
  void operator()() const {}
};

bool isRecordLine(const LogAction& action) {
  const LogLineAppend* append = action.target<LogLineAppend>();
  return append && !append->answersWait;
}

// An action that is neither a line nor a wake: it runs after everything
// queued before it is written, records included.
bool isOwnAction(const LogAction& action) { return !action.target<LogLineAppend>() && !action.target<WakeWriter>(); }

// Writes a batch taken from the queue in its order: the text lines through
// the files, the records through the record files, each other action once
// everything before it is written. The caller holds both turns.
void writeInOrder(LogWriting& writing, std::deque<LogAction> batch) {
  std::deque<LogAction> lines, records;
  auto flush = [&] {
    writing.files.writeBatch(std::move(lines));
    lines.clear();
    writing.recordFiles.writeBatch(std::move(records));
    records.clear();
  };
  for (LogAction& action : batch) {
    if (isRecordLine(action)) {
      records.push_back(std::move(action));
    } else if (action.target<LogLineAppend>()) {
      lines.push_back(std::move(action));
    } else if (!action.target<WakeWriter>()) {
      flush();
      runLogAction(action);
    }
  }
  flush();
}

// The records of the batch, taken out of it, when no action of its own
// follows the first of them (the usual case): they can then be written after
// the rest, and after the turn is given back. Nothing otherwise.
std::deque<LogAction> takeTrailingRecords(std::deque<LogAction>& batch) {
  auto first = std::find_if(batch.begin(), batch.end(), isRecordLine);
  if (first == batch.end() || std::any_of(first, batch.end(), isOwnAction)) return {};
  std::deque<LogAction> records, rest;
  for (LogAction& action : batch) (isRecordLine(action) ? records : rest).push_back(std::move(action));
  batch = std::move(rest);
  return records;
}

// Writes a batch the caller took from the queue while holding `turn`: the
// records, when they come last, once the turn is given back (under the record
// turn, taken first so that no later batch's records overtake these).
void writeTakenBatch(LogWriting& writing, std::deque<LogAction> batch, HeldTurn& turn) {
  HeldTurn recordTurn(writing.recordTurn);
  std::deque<LogAction> records = takeTrailingRecords(batch);
  writeInOrder(writing, std::move(batch));
  turn.give();
  writing.recordFiles.writeBatch(std::move(records));
}

LogWriting& logWriting() {
  static LogWriting* writing = new LogWriting();  // never destroyed: detached threads write until the end
  return *writing;
}

// What was deferred before, then everything queued on the channel now.
std::deque<LogAction> takeQueued(LogWriting& writing, LogChannel& channel) {
  std::deque<LogAction> batch = std::move(writing.deferred);
  writing.deferred.clear();
  for (LogAction& action : channel.takeAll()) batch.push_back(std::move(action));
  return batch;
}

}  // namespace

void logWriter(LogChannelPtr channel) {
  LogWriting& writing = logWriting();
  while (true) {
    try {
      channel->waitForBatch(kLogWriterLinger);
      HeldTurn turn(writing.turn);
      writeTakenBatch(writing, takeQueued(writing, *channel), turn);
    } catch (...) {
      // writeBatch reports every failure of an action; only memory can run
      // out here, and the writer must never stop.
    }
  }
}

namespace {

// Writes the lines queued so far that answers wait for; the caller holds the
// turn. An action of its own among them may run here, but only after the
// records queued before it, which the writer may still be writing: then the
// record turn is waited for (at most recordLimit; absent: not at all), and
// when it does not come the whole batch is left to the writer.
void writeAwaitedLines(LogWriting& writing, LogChannel& channel, std::optional<std::chrono::milliseconds> recordLimit) {
  try {
    std::deque<LogAction> batch = takeQueued(writing, channel);
    std::optional<HeldTurn> recordTurn;
    if (std::any_of(batch.begin(), batch.end(), isOwnAction)) {
      const bool taken = recordLimit ? static_cast<bool>(recordTurn.emplace(writing.recordTurn, *recordLimit))
                                     : static_cast<bool>(recordTurn.emplace(writing.recordTurn, HeldTurn::IfFree{}));
      if (!taken) writing.deferred = std::move(batch);  // as taken: in queue order, before what comes next
    }
    if (!batch.empty()) writing.files.writeAwaited(std::move(batch), writing.deferred);
  } catch (...) {
    // As in the writer: failures are reported per line; the answer goes on.
  }
  // Wakes the writer for the lines no answer waits for (as idle work in a job).
  if (!writing.deferred.empty()) channel.put(LogAction(WakeWriter{}), Wake::WhenIdle);
}

}  // namespace

void waitForLogWrites(const LogChannelPtr& channel, std::chrono::milliseconds limit) {
  if (!channel) return;
  LogWriting& writing = logWriting();
  HeldTurn turn(writing.turn, limit);
  if (!turn) return;  // the writer is stuck on a file: answer anyway
  writeAwaitedLines(writing, *channel, limit);
}

void writeLogLinesIfFree(const LogChannelPtr& channel) {
  if (!channel) return;
  LogWriting& writing = logWriting();
  HeldTurn turn(writing.turn, HeldTurn::IfFree{});
  if (turn) writeAwaitedLines(writing, *channel, std::nullopt);
}

std::size_t drainLogQueue(LogChannel& channel) {
  LogWriting& writing = logWriting();
  std::size_t count = 0;
  while (true) {
    HeldTurn turn(writing.turn);
    std::deque<LogAction> batch = takeQueued(writing, channel);
    if (batch.empty()) return count;
    count += batch.size();
    writeTakenBatch(writing, std::move(batch), turn);
  }
}

// ---------------------------------------------------------------- the writers

namespace {
using Pieces = std::initializer_list<std::string_view>;

std::size_t totalSize(Pieces pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

void appendAll(std::string& out, Pieces pieces) {
  for (std::string_view piece : pieces) out += piece;
}

// The pieces as one text, allocated once.
std::string joined(Pieces pieces) {
  std::string text;
  text.reserve(totalSize(pieces));
  appendAll(text, pieces);
  return text;
}

// The longest printed UtcTime: "YYYY-MM-DD HH:MM:SS.nnnnnnnnn UTC".
constexpr std::size_t kLongestPrintedTime = 33;

// "%-Ns" of the printed time, written straight into the line.
void appendPaddedTime(std::string& out, UtcTime time, std::size_t width) {
  const std::size_t start = out.size();
  writeUtcTime(out, time);
  const std::size_t length = out.size() - start;
  if (length < width) out.append(width - length, ' ');
}

// Queues the append of line to the text log. Failures are the writer's
// ("writelog error: ") unless the line has a prefix of its own (a literal).
void queueAppend(Ref ref, std::string_view fileName, std::string line, std::string_view failurePrefix = {}) {
  queueLogLine(ref, LogLineAppend{textLogPath(fileName), "", "", std::move(line), failurePrefix});
}

// log_debug_msg of the pieces' text, without joining them first.
void queueDebugLine(Ref ref, Pieces message) {
  constexpr std::size_t kTimeWidth = 35;
  static_assert(kLongestPrintedTime <= kTimeWidth, "the time never overflows its column");
  std::string line;
  line.reserve(1 + kTimeWidth + 2 + totalSize(message));
  line += '[';
  appendPaddedTime(line, logClockNow(), kTimeWidth);
  line += "] ";
  appendAll(line, message);
  queueAppend(ref, "debug-log.txt", std::move(line), "log_debug_msg error:");
}

// A timing-log line of an interval, "  [%-20s %s%c] " (time, one ":" per
// enclosing interval, '>' or '<') followed by the pieces.
std::string intervalLine(UtcTime time, int depth, char mark, Pieces rest) {
  constexpr std::size_t kTimeWidth = 20;
  const std::size_t indent = depth > 0 ? static_cast<std::size_t>(depth) : 0;
  std::string line;
  line.reserve(3 + kLongestPrintedTime + 1 + indent + 3 + totalSize(rest));
  line += "  [";
  appendPaddedTime(line, time, kTimeWidth);
  line += ' ';
  line.append(indent, ':');
  line += mark;
  line += "] ";
  appendAll(line, rest);
  return line;
}
}  // namespace

void log_debug_msg(Ref ref, const std::string& message) { queueDebugLine(ref, {message}); }

void appendTimingLine(Ref ref, const std::string& debugText, std::string timingLine) {
  log_debug_msg(ref, debugText);
  queueAppend(ref, "timing-log.txt", std::move(timingLine));
}

void logFileRetrievalLines(Ref ref, const std::string& printedFirst, const std::string& printedSecond) {
  queueDebugLine(ref, {"retrieve file: ", printedFirst});
  queueAppend(ref, "files-downloaded.txt", joined({printedFirst, "  ", printedSecond}));
}

int intervalDepth() { return logging_detail::intervalDepthCounter().load(); }

namespace logging_detail {

std::atomic<int>& intervalDepthCounter() {
  static std::atomic<int> depth{0};
  return depth;
}

void queueLuaLogLine(Ref ref, UtcTime t0, UtcTime t1, const std::string& message) {
  std::string line = joined({"[", fixedOneDecimal(elapsedMilliseconds(t0, t1), 8), "ms] ", message});
  queueDebugLine(ref, {"lua-log: ", line});
  queueAppend(ref, "lua-log.txt", std::move(line), "lua_log_line error:");
}

void queueRetrievalLines(Ref ref, const std::string& label, UtcTime t0, UtcTime t1,
                         Cell<std::optional<UtcTime>>& lastRetrieval) {
  lastRetrieval.set(t1);
  std::string line = joined({"[", fixedOneDecimal(elapsedMilliseconds(t0, t1), 8), "ms load] ", label});
  queueAppend(ref, "http-log.txt", line);
  queueDebugLine(ref, {"log-retrieval/done: ", line});
}

void intervalStart(Ref ref, const std::string& label, UtcTime t0, int depth) {
  queueDebugLine(ref, {"logtime interval start: ", label});
  queueAppend(ref, "timing-log.txt", intervalLine(t0, depth, '>', {label}));
}

void intervalEnd(Ref ref, const std::string& label, UtcTime t0, int depth) {
  UtcTime t1 = logClockNow();
  std::string ms = fixedOneDecimal(elapsedMilliseconds(t0, t1), 7);
  queueDebugLine(ref, {"logtime interval end: ", label, " [", ms, "ms]"});
  queueAppend(ref, "timing-log.txt", intervalLine(t1, depth, '<', {label, " (", ms, "ms)"}));
}

}  // namespace logging_detail
}  // namespace tamblor

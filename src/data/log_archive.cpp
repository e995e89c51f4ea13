#include "data/log_archive.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "data/bzip2_stream.h"
#include "data/file_chunks.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"

namespace tamblor {

namespace {

const std::string kDetailedSuffix = "-detailed.txt";
const std::string kArchiveSuffix = ".bz2";
const std::string kTemporarySuffix = ".tmp";

// The lock of the passes over one character's logs in one directory. Entries
// are never removed: there is one per character played.
std::mutex& passLock(const std::string& directory, const std::string& character) {
  static std::mutex registryMutex;
  static std::map<std::string, std::mutex> locks;
  std::lock_guard<std::mutex> lock(registryMutex);
  return locks[directory + '\n' + character];
}

struct OldLog {
  std::int64_t ascension;
  std::string path;
};

// The character's detailed logs of the ascensions 1 to current - 1, in
// increasing order: the names character + "-" + n + "-detailed.txt" with n in
// canonical decimal, as the page-load log names them. Listing the directory
// (rather than trying every n) keeps a pass short whatever the number.
std::vector<OldLog> oldLogs(const std::string& directory, const std::string& character, std::int64_t current) {
  const std::string prefix = character + "-";
  std::vector<OldLog> logs;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + kDetailedSuffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - kDetailedSuffix.size(), kDetailedSuffix.size(), kDetailedSuffix) != 0) continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - kDetailedSuffix.size());
    auto number = BigInt::fromDecimal(digits);
    if (!number || number->toString() != digits) continue;
    auto ascension = number->toInt64();
    if (!ascension || *ascension < 1 || *ascension >= current) continue;
    logs.push_back(OldLog{*ascension, directory + name});
  }
  std::sort(logs.begin(), logs.end(), [](const OldLog& a, const OldLog& b) { return a.ascension < b.ascension; });
  return logs;
}

// A file that is removed when the scope ends, unless it was kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Compresses the log into the file at target, with a pause before each
// compressed chunk, and flushes it to disk.
void writeArchive(const std::string& logPath, const std::string& target, const ArchivePause& pause) {
  InputFile log(logPath);
  OutputFile archive(target);
  Bzip2Compressor compressor([&](std::string_view chunk) {
    pause();
    archive.write(chunk);
  });
  for (std::string_view chunk = log.readChunk(kArchiveReadChunk); !chunk.empty();
       chunk = log.readChunk(kArchiveReadChunk)) {
    compressor.write(chunk);
  }
  compressor.finish();
  archive.syncAndClose();
}

// True when the archive decompresses into exactly the bytes of the log, read
// afresh from the disk. A pause comes before each chunk of the archive.
bool archiveMatches(const std::string& archivePath, const std::string& logPath, const ArchivePause& pause) {
  InputFile log(logPath);
  InputFile archive(archivePath);
  bool same = true;
  Bzip2Decompressor decompressor([&](std::string_view decoded) {
    while (same && !decoded.empty()) {
      std::string_view original = log.readChunk(std::min(decoded.size(), kArchiveReadChunk));
      same = !original.empty() && original == decoded.substr(0, original.size());
      decoded.remove_prefix(original.size());
    }
  });
  for (std::string_view chunk = archive.readChunk(kArchiveReadChunk); !chunk.empty();
       chunk = archive.readChunk(kArchiveReadChunk)) {
    pause();
    decompressor.write(chunk);
  }
  decompressor.finish();
  return same && log.readChunk(1).empty();
}

void archiveLog(const std::string& directory, const std::string& logPath, const ArchivePause& pause) {
  const std::string archivePath = logPath + kArchiveSuffix;
  if (pathExists(archivePath)) {
    consoleLine("Error: " + quoteText(archivePath) + " already exists.");
    return;
  }
  consoleLine("compressing " + logPath);
  TemporaryFile temporary(archivePath + kTemporarySuffix);
  writeArchive(logPath, temporary.path(), pause);
  consoleLine("compressed " + logPath);
  if (!archiveMatches(temporary.path(), logPath, pause)) {
    consoleLine("Error: compressed file is different from the original.");
    return;
  }
  consoleLine("compression ok, removing file " + logPath);
  renameFile(temporary.path(), archivePath);
  temporary.keep();
  // The archive's name must be on the disk before the log leaves it.
  syncDirectory(directory);
  removeFile(logPath);
}

}  // namespace

std::size_t removeLeftoverArchiveFiles(const std::string& directory) {
  static const std::string suffix = kDetailedSuffix + kArchiveSuffix + kTemporarySuffix;
  return removeLeftoverFiles(directory, [](std::string_view name) {
    return name.size() > suffix.size() && name.ends_with(suffix);
  });
}

void sleepArchivePause() { std::this_thread::sleep_for(kArchivePause); }

void compressOldLogsIn(const std::string& directory, const std::string& character, std::int64_t currentAscension,
                       const ArchivePause& pause) {
  if (currentAscension <= 1) return;
  validateFileName(character);
  std::lock_guard<std::mutex> lock(passLock(directory, character));
  for (const OldLog& log : oldLogs(directory, character, currentAscension)) {
    // Gone meanwhile (another process archived it): nothing to do.
    if (!pathExists(log.path)) continue;
    archiveLog(directory, log.path, pause);
  }
}

void compressOldLogs(const std::string& character, std::int64_t currentAscension) {
  if (currentAscension <= 1) return;
  compressOldLogsIn(getDirectoryFor("detailed log"), character, currentAscension, sleepArchivePause);
}

void compressOldLogsReporting(const std::string& character, std::int64_t currentAscension) {
  try {
    compressOldLogs(character, currentAscension);
  } catch (...) {
    consoleLine("compressOldLogs error: " + errorText(std::current_exception()));
  }
}

}  // namespace tamblor

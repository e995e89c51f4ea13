#pragma once
// Archiving of the detailed page-load logs of earlier ascensions. After each
// login the login flow starts compressOldLogs on a thread of its own: every
// "<character>-<n>-detailed.txt" of the "detailed log" directory with
// 1 <= n < the current ascension, in increasing n, is compressed with bzip2
// into "<character>-<n>-detailed.txt.bz2", read back and compared, and removed
// only when the archive holds exactly its bytes.
//
// The archive is written under a temporary name beside it
// ("...-detailed.txt.bz2.tmp"), flushed to disk, checked, and only then
// renamed to its own name; the log file is removed after that. A pass cut off
// at any point therefore leaves the log file in place and never a file named
// like an archive that is not a complete, checked one; its temporary file is
// replaced by the next pass. An archive that differs from the log is thrown
// away (and the log kept), so a later pass tries again.
//
// Work is spread out: a pause before each compressed chunk written (at most
// 16 376 bytes) and before each chunk of the archive read back (at most
// 32 760 bytes). One pass per directory and character runs at a time; a pass
// started meanwhile waits for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tamblor {

inline constexpr std::size_t kArchiveReadChunk = 32760;
inline constexpr std::chrono::microseconds kArchivePause{100000};

// Taken before each chunk of data; the default sleeps kArchivePause.
using ArchivePause = std::function<void()>;
void sleepArchivePause();

// One pass over the character's logs in the directory (ending with "/").
// Console lines, for each log handled:
//   "compressing " + path, "compressed " + path, then either
//   "compression ok, removing file " + path or
//   "Error: compressed file is different from the original.";
// and for a log whose archive already exists:
//   "Error: " + quoted archive path + " already exists." (the log stays).
// An unsafe character name, a file that cannot be read, written, renamed or
// removed and a bzip2 failure end the pass there with the error (the
// temporary file is removed first); later ascensions wait for the next pass.
void compressOldLogsIn(const std::string& directory, const std::string& character, std::int64_t currentAscension,
                       const ArchivePause& pause);

// The pass over the "detailed log" directory with the real pause. Nothing
// happens (and nothing is read) when the current ascension is 1 or less.
void compressOldLogs(const std::string& character, std::int64_t currentAscension);

// Removes the temporary archives ("...-detailed.txt.bz2.tmp") that passes cut
// off by a kill left in the directory; start-up runs it before any pass can
// start. Returns how many were removed.
std::size_t removeLeftoverArchiveFiles(const std::string& directory);

// What the login's archiving thread runs: compressOldLogs, with every failure
// caught and printed as "compressOldLogs error: " + the error's text.
void compressOldLogsReporting(const std::string& character, std::int64_t currentAscension);

}  // namespace tamblor

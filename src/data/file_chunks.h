#pragma once
// Files read and written chunk by chunk, so that a large log never has to be
// held whole. Failures are std::system_error with the path and the operation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

// A file open for reading.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The next chunk of at most maxBytes bytes (fewer only at the end of the
  // file); empty at the end. Valid until the next call.
  std::string_view readChunk(std::size_t maxBytes);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

// A new file (created mode 0600, or an existing one emptied) open for writing.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  // Flushes the file to disk and closes it.
  void syncAndClose();

 private:
  std::string path_;
  int fd_ = -1;
};

// Flushes a directory's entries (a rename or a new file in it) to disk.
void syncDirectory(const std::string& directory);
// rename(2) and unlink(2), failing with std::system_error.
void renameFile(const std::string& from, const std::string& to);
void removeFile(const std::string& path);
// True when something (a file, a directory, ...) exists at the path.
bool pathExists(const std::string& path);

}  // namespace tamblor

/*
 * Wraps POSIX file calls and turns their errors into std::system_error with path and operation,
 * except in pathExists, which just answers false. Reads and writes interrupted by a signal are
 * retried. InputFile and OutputFile each own one descriptor and close it in the destructor; a
 * writer that needs its data on disk must call syncAndClose, since the destructor neither flushes
 * nor reports errors.
 */
#include "data/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tamblor {

namespace {

std::system_error fileError(int error, const std::string& operation, const std::string& path) {
  return std::system_error(error, std::generic_category(), path + ": " + operation);
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw fileError(errno, "open", path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view InputFile::readChunk(std::size_t maxBytes) {
  buffer_.resize(maxBytes);
  std::size_t filled = 0;
  // A read may return less than asked, so the loop goes on until the chunk is full or the file
  // ends.
  while (filled < maxBytes) {
    ssize_t got = ::read(fd_, buffer_.data() + filled, maxBytes - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw fileError(errno, "read", path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer_.data(), filled);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw fileError(errno, "open", path);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw fileError(errno, "write", path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void OutputFile::syncAndClose() {
  if (::fsync(fd_) != 0) throw fileError(errno, "fsync", path_);
  int fd = fd_;
  // Cleared before the close so that the destructor cannot close the same number again, even when
  // close fails and this throws.
  fd_ = -1;
  if (::close(fd) != 0) throw fileError(errno, "close", path_);
}

void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw fileError(errno, "open directory", directory);
  int result = ::fsync(fd);
  // Saved here because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (result != 0) throw fileError(error, "fsync", directory);
}

void renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw fileError(errno, "rename to " + to, from);
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw fileError(errno, "remove", path);
}

bool pathExists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link exists too.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace tamblor

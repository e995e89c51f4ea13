#pragma once
// What the fuzz targets share: a silent console, the input as a text within
// the bound the real reader has, and the two ways a target reports a fault
// that no sanitizer sees: a reader that fails in a way it does not document,
// and a result that breaks a property the reader promises. Each target is one
// source file that includes this header once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/console.h"
#include "foundation/errors.h"

namespace tamblor::fuzz {

// The bound of a reader of the system's own files (state files, detailed
// logs), which reads a file whole: only the fuzzer's largest input limits it.
inline constexpr std::size_t kOwnFileBound = static_cast<std::size_t>(-1);

// The input as a text; absent (the input is skipped) when it is longer than
// the running server lets such a text be, so that every finding is an input
// the server could meet.
inline std::optional<std::string> inputText(const std::uint8_t* data, std::size_t size, std::size_t bound) {
  if (size > bound) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Stops the run with the message: the reader broke a property it promises.
[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

// Runs the reader; true when it returned, false when it failed with the
// system's own failure (UserError), which is how the readers refuse bad
// input. Any other exception leaves the target and stops the run as a
// finding: a reader must not fail in a way its callers do not expect.
template <typename Read>
bool readsOrRefuses(Read&& read) {
  try {
    read();
    return true;
  } catch (const UserError&) {
    return false;
  }
}

}  // namespace tamblor::fuzz

// Console lines are dropped: the readers print as they go, and printing every
// execution would slow the fuzzer down to the speed of the terminal.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamblor::setConsoleSink([](const std::string&) {});
  return 0;
}

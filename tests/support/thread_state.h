#pragma once
// Whether a thread of the test process sleeps in a wait. A test that shows
// what does not wake a waiting thread must first know that the thread waits:
// one that has not got there yet finds the item without being woken.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tamblor::testing {

// The kernel's id of the calling thread.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits (at most about 10 s) until the thread sleeps in a futex wait (a
// condition variable or a lock), as /proc shows it; true once it does.
inline bool waitUntilBlockedInFutex(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream file(path);
    long number = -1;  // the file starts with "running" while the thread runs
    if (file >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace tamblor::testing

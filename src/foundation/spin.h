#pragma once
// Waiting without sleeping, for the short waits where a sleeping thread's
// wake-up would cost more than the wait itself.
#include <thread>

namespace tamblor {

// One step of a spinning wait: lets the core serve its sibling meanwhile.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace tamblor

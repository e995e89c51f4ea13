#pragma once
// Work a thread may put off until it would wait anyway. The request and chat
// workers keep a scope open for each job, so that cleaning up after a file
// replacement, or making the temporary file of the next one, happens while
// the worker waits for the game server's answer or after its own answer has
// been handed over, and not on the page's way.
#include <functional>

namespace tamblor {

// While one lives on a thread, deferIdleWork queues the work there; whatever
// is still queued when the outermost scope ends runs then. An inner scope on
// the same thread does nothing of its own.
class IdleWorkScope {
 public:
  IdleWorkScope();
  ~IdleWorkScope();
  IdleWorkScope(const IdleWorkScope&) = delete;
  IdleWorkScope& operator=(const IdleWorkScope&) = delete;

 private:
  bool outermost_;
};

// True while the calling thread has a scope.
bool idleWorkDeferred();

// Queues the work on the calling thread's scope, or runs it at once when the
// thread has none. Idle work is housekeeping whose failure changes no result:
// an exception it throws is dropped.
void deferIdleWork(std::function<void()> work);

// Runs the calling thread's queued work in order, work queued meanwhile
// included. Called where the thread is about to wait.
void runIdleWork();

}  // namespace tamblor

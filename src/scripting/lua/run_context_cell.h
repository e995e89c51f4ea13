#pragma once
// The context of the run a Lua state serves, for the host functions bound to
// the state rather than to one context (host_function.h). Such functions can
// be made before anyone knows which run will take the state, in a state kept
// ready ahead of time (prepared_states.h). The run fills the cell before its
// script starts; the cell is emptied once the state is closed, and a call
// while it is empty fails with a Lua error. A cell lives as long as its state
// (a BoundedState keeps one).
namespace tamblor::lua {

class RunContextCell {
 public:
  void fill(const void* context) { context_ = context; }
  void empty() { context_ = nullptr; }
  // nullptr while no run has the state.
  const void* context() const { return context_; }

 private:
  const void* context_ = nullptr;
};

}  // namespace tamblor::lua

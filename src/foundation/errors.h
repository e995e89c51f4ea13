#pragma once
// The system's own failure raised with a message. Wherever an error's text is
// printed (console lines, the 500 answer, the Lua error a script sees) it reads
// "user error (" + message + ")", which is what what() returns.
#include <stdexcept>
#include <string>

namespace tamblor {

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message)
      : std::runtime_error("user error (" + message + ")"), message_(message) {}
  // The message as raised, without the "user error (...)" wrapping.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The display text of any caught exception: its what() text.
std::string errorText(const std::exception& error);
std::string errorText(std::exception_ptr error);

}  // namespace tamblor

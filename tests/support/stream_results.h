#pragma once
// Test support for the results of message reads: the message (a Request, a
// Response, a head) or the StreamError the read ended with.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "foundation/http/message.h"

namespace tamblor::testing {

// The message of a read that should have succeeded; an error is a test
// failure showing its text form, and gives an empty message.
template <typename Message>
Message valueOf(const std::variant<Message, StreamError>& result) {
  if (auto* error = std::get_if<StreamError>(&result)) {
    ADD_FAILURE() << "unexpected error: " << error->textForm();
    return Message{};
  }
  return std::get<Message>(result);
}

// The text form of the read's error, or "no error".
template <typename Message>
std::string errorOf(const std::variant<Message, StreamError>& result) {
  if (auto* error = std::get_if<StreamError>(&result)) return error->textForm();
  return "no error";
}

}  // namespace tamblor::testing

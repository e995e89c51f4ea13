/*
 * Turns caught exceptions into display text; a null pointer or an exception not derived from
 * std::exception gives "unknown error".
 */
#include "foundation/errors.h"

namespace tamblor {

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tamblor

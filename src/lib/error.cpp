/*
 * Wraps the exception being handled in a new Error, and flattens nested chains into one
 * colon-joined line by recursing through each cause.
 */
#include "lib/error.hpp"

namespace ostrel::lib {

void throw_with_context(const std::string& message) {
  std::throw_with_nested(Error(message));
}

std::string error_chain(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": ";
    text += error_chain(cause);
  } catch (...) {
    text += ": unknown error";
  }
  return text;
}

} // namespace ostrel::lib

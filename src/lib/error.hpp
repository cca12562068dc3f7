#pragma once
// The one error value of both programs: a fixed sentence, with the errors that caused it
// attached as nested exceptions (std::throw_with_nested adds a layer of context).

#include <exception>
#include <stdexcept>
#include <string>

namespace ostrel::lib {

class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws Error(message) with the exception currently being handled as its cause.
[[noreturn]] void throw_with_context(const std::string& message);

// "outer: cause: innermost", walking the nested exceptions.
std::string error_chain(const std::exception& error);

} // namespace ostrel::lib

/*
 * Checks that error_chain renders an error rethrown twice with added context as each context,
 * outermost first, then the innermost message, joined by colon and space.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

namespace ostrel::lib {
namespace {

TEST(ErrorChain, JoinsNestedCausesOutermostFirst) {
  try {
    try {
      try {
        throw Error("Address already in use");
      } catch (...) {
        throw_with_context("bind listener");
      }
    } catch (...) {
      throw_with_context("start router");
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(error_chain(error), "start router: bind listener: Address already in use");
  }
}

} // namespace
} // namespace ostrel::lib

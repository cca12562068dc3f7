#pragma once
// Readable failure output for the pool's refusals.

#include "router/pool/pool_error.hpp"

#include <ostream>

namespace ostrel::router::pool {

inline void PrintTo(const PoolError& error, std::ostream* out) {
  *out << "PoolError{kind " << static_cast<int>(error.kind) << ", \"" << error.detail << "\"}";
}

} // namespace ostrel::router::pool

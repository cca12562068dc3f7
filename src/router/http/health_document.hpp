#pragma once
// The GET /health document.

#include "router/pool/health_figures.hpp"

#include <string>

namespace ostrel::router::http {

// The pool's figures and the router's own identity.
struct HealthSnapshot : pool::HealthFigures {
  std::string instance_id;
  std::string started_at;
};

// Compact JSON; every object's members in ascending byte order of their keys.
std::string health_document(const HealthSnapshot& snapshot);

} // namespace ostrel::router::http

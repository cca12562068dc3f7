#pragma once
// Where tests find the binaries, the Python interpreter with grpcio and the generated
// Python protocol modules (set by the build).

namespace ostrel::test {

inline constexpr const char* source_dir = OSTREL_SOURCE_DIR;
inline constexpr const char* python_proto_dir = OSTREL_PY_DIR;
inline constexpr const char* router_bin = OSTREL_ROUTER_BIN;
inline constexpr const char* node_bin = OSTREL_NODE_BIN;
inline constexpr const char* python = OSTREL_PYTHON;

} // namespace ostrel::test

#include <cstdio>

int main() {
  std::fputs("ostrel_node: not built yet\n", stderr);
  return 1;
}

#include <cstdio>

int main() {
  std::fputs("ostrel_router: not built yet\n", stderr);
  return 1;
}

#include <cstdio>

int main() {
  std::fputs("velk-sim: not built yet\n", stderr);
  return 1;
}

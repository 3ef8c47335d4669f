// The least a C++ program linked to the shared libstdc++ takes to start:
// one line through iostreams, as sbxtool's help is printed.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}

// Writes the program's icon as a PNG file for the desktop's menus.
#include <cstdio>
#include <cstdlib>

#include "resources/icon.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon SIZE OUTPUT.png\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "make_icon: size must be 16 to 1024\n");
    return 2;
  }
  if (!sbx::resources::draw_sonatek_icon(size).save(argv[2], "PNG")) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

// quillmere-tui: the Level II depth viewer's entry point. Everything but the wiring lives in
// the library.
#include "app/viewer.hpp"

int main(int argc, char** argv) {
  return quillmere::app::viewer_main(argc, argv);
}

// qmrec: recordings out to research tools. Everything but the wiring lives in the library.
#include "qmrec/cli.hpp"

int main(int argc, char** argv) {
  return quillmere::qmrec::qmrec_main(argc, argv);
}

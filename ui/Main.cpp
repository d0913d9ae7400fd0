#include <QtGlobal>

#include "ui/Program.h"

int main(int argc, char** argv) {
  // The icons live in the ui library's resources, which a static library does not register itself.
  Q_INIT_RESOURCE(linkwarp);
  return ui::RunProgram(argc, argv);
}

// Companion installation of the Windows helper. This build carries no
// installer download, so the command fails with a sentence instead of
// printing a pipe name for a product it did not install.
#include "bridge-windows/win_setup.h"

#include <stdexcept>

void win_setup_install_companion() {
  throw std::runtime_error("Ivrel Dazi setup is not available in this build of the helper.");
}

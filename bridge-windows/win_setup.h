// Installation of the companion product Ivrel Dazi on a Windows server, run
// by the helper's --install-ivrel-dazi command before it prints the
// companion's pipe name.
#pragma once

// Returns once the installer has run and succeeded; throws its failure text.
void win_setup_install_companion();

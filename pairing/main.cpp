// ivrel-vesk-pairing: carries out one device-pairing request that the
// launcher (or the browser) sends on fd 3, then exits.
#include "pairing/pairing_program.h"

int main() { return pairing_main(); }

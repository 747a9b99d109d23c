// Sharing a saved server with another device.
#include "pairing/pairing_error.h"
#include "pairing/pairing_worker.h"

void pairing_flow_share(PairingRuntime& runtime, PairingRun& run, const std::string& server_id) {
  (void)runtime;
  (void)run;
  (void)server_id;
  pairing_fail("Sharing a server is not available yet.");
}

// The pairing program's process frame: one request read from the control
// socket before anything starts, the main loop with the control watch, and
// the worker thread that runs the flow.
#pragma once

// Exit status 1 for a missing or malformed request (or no display), 0 after
// every flow, whether it succeeded, failed or was cancelled.
int pairing_main(void);

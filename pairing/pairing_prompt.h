// The pairing program's prompt windows: a question that a worker thread (or
// the SSH library's queue during a grant) asks, shown by the main thread,
// while the asking thread waits for the answer.
#pragma once

#include <string>

#include "pairing/pairing_runtime.h"

// Any thread but the main one. Shows the question on the main loop and waits;
// returns the entered text (empty without a password entry). Throws
// "Sharing cancelled." when the user does not accept or the pairing is
// cancelled; a question asked after the cancellation shows no window.
std::string pairing_prompt_show(PairingRuntime& runtime, const PairingQuestion& question);

// Main thread: closes the prompt window on screen, if any, which completes
// it as not accepted.
void pairing_prompt_close_open(void);

// Finding and installing the companion server product, Ivrel Dazi, for a
// homepage request: entry points the controller and the window call. The
// results arrive as homepage events (2 or 3) carrying the request number.
#pragma once

#include <cstdint>

#include "session/controller.h"

// The server has no homepage file: look for the companion on it. Takes the
// homepage event (type 2, with its request number and pool) and delivers
// it. On the control queue, inside a completion of the event's pool.
void companion_setup_discover(SessionEvent* event);
// The user agreed to install the companion for the request (main loop).
void companion_setup_install(SessionController* controller, uint32_t request_number);

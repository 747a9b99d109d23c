// The SSH side of a session window: the control context, session pool and
// HTTP proxy of one server, the host-key and sudo questions they ask, and
// every outcome handed to the window as a SessionEvent on the main loop. It
// also retires socket bridges that no tab has used for a while. It shows
// nothing itself; the window decides what an event means to the user.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>

#include "foundation/address.h"
#include "foundation/server_profile.h"
#include "ssh/core/ssh_error.h"
#include "ssh/proxy/forwarder.h"

struct SessionController;
struct SessionPool;

enum SessionEventType : int32_t {
  EVENT_PROXY_READY = 0,
  EVENT_FAILED = 1,
  EVENT_HOMEPAGE = 2,
  EVENT_NO_HOMEPAGE = 3,
  EVENT_SUDO_NEEDED = 5,
  EVENT_BRIDGE = 6,
  EVENT_HOMEPAGE_SOCKET_GONE = 7,
  EVENT_HOST_KEY = 8,
  EVENT_FORWARDING_DENIED = 9,
};

// One outcome. The window sees it during its callback only.
struct SessionEvent {
  SessionController* controller;  // a reference
  int32_t type;                   // SessionEventType
  SshError error;                 // kind 0 when there is none
  const char* proxy_url;          // the controller's, filled in at delivery
  const WebAddress* address;      // view of owned_address, filled in at delivery
  uint32_t request_number;        // non-zero for answers to a browser request
  uint32_t prompt_id;             // events 5 and 8
  const char* fingerprint;        // event 8
  WebAddress* owned_address;
  char* owned_proxy_url;
  char* owned_error_text;
  char* owned_fingerprint;
  bool uid_probe_result;  // the account is unprivileged (while connecting)
  bool windows_form_tried;
  // Homepage requests: the pool their remote steps run on, taken on the
  // main loop while the controller still had it.
  SessionPool* pool;
  // The waiting proxy connection of a socket that needs preparation; called
  // at most once, with failure when the event is freed with it still set.
  ForwarderResume completion;
  void* completion_data;
};

using SessionEventCallback = void (*)(SessionController* controller, const SessionEvent* event, void* user_data);

// Starts connecting; event 0 or 1 follows. Never null. The caller wipes its
// own copy of the secret.
SessionController* session_ctl_connect(const ServerProfile* profile, const char* secret, const char* helpers_dir,
                                       SessionEventCallback callback, void* user_data);
// A homepage lookup for the browser's request; event 2 or 3 follows.
void session_ctl_request_homepage(SessionController* controller, uint32_t request_number);
// False when the registry refused the report.
bool session_ctl_update_socket_tab(SessionController* controller, uint32_t tab_id, const char* committed,
                                   const char* provisional);
void session_ctl_answer_host_key(SessionController* controller, uint32_t prompt_id, bool accept);
void session_ctl_answer_sudo(SessionController* controller, uint32_t prompt_id, const char* password);
// Detaches the window, shuts the SSH side down and drops the window's
// reference. Null is allowed.
void session_ctl_disconnect(SessionController* controller);

// Cancelled when the window detaches: long work on other threads (companion
// downloads) stops early instead of keeping the process alive.
GCancellable* session_ctl_cancellable(SessionController* controller);

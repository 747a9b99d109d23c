// The controller's record and the steps its files share: event records,
// posting to the main loop, and the handlers given to the pool and the
// proxy. Only the controller's own files (and its tests) include this.
#pragma once

#include <glib.h>

#include <atomic>

#include "session/companion_answer.h"
#include "session/controller.h"
#include "session/socket_tabs.h"
#include "ssh/core/context.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/http_proxy.h"

struct HostKeyPrompt {
  SessionController* controller;  // a reference
  char* fingerprint;
  uint32_t prompt_id;
  SshHostKeyDecide decide;
  void* decide_context;
};

struct SessionController {
  std::atomic<int> refs;
  ControlContext* context;
  SessionPool* pool;
  HttpProxy* proxy;
  GApplication* application;  // held while the controller lives
  SessionEventCallback callback;
  void* callback_data;
  char* helpers_dir;
  char* proxy_url;
  uint32_t prompt_counter;
  GList* sudo_prompts;      // SessionEvent, type 5, owned
  GList* host_key_prompts;  // HostKeyPrompt, owned
  char* trusted_fingerprint;
  char* homepage_socket;  // socket path behind the last homepage answer
  char* watched_socket;   // the path the socket service watches for us
  SocketTabRegistry* registry;
  guint idle_timer;
  bool listing;
  bool unprivileged;
  bool closed;
  GCancellable* cancellable;
};

SessionController* session_ctl_ref(SessionController* controller);
// Any thread.
void session_ctl_unref(void* controller);

// A new event holding one controller reference.
SessionEvent* session_event_new(SessionController* controller, int32_t type);
// Fails a pending completion, frees what the event owns and drops its
// reference. Main loop (the reference may be the last).
void session_event_free(SessionEvent* event);
void session_event_set_error(SessionEvent* event, const SshError* error);

// The event that answers a homepage request or installation, holding the
// controller's pool; null when the controller has none left (the closing
// error is then posted as the answer). Main loop.
SessionEvent* session_homepage_event(SessionController* controller, uint32_t request_number);

// Posts the event for delivery on the main loop. Any thread.
void session_ctl_post_event(SessionEvent* event);
// Main loop: hands the event to the window, then frees it.
void session_ctl_deliver_event(SessionEvent* event);
// Posts fn(event) to the main loop. Any thread.
void session_ctl_post_step(SessionEvent* event, void (*step)(SessionEvent* event));

// Handed to the pool and the proxy (IvrelSSH queues).
void session_ctl_on_host_key(void* controller, const unsigned char* blob, size_t length, int type,
                             SshHostKeyDecide decide, void* decide_context);
void session_ctl_read_helper_file(PackagedBinary* out, void* controller, const char* name, size_t length);
void session_ctl_on_socket_watch(void* controller, const char* path, size_t length, bool present);
void session_ctl_on_forwarding_denied(void* controller, SessionPool* pool, int32_t proxy_port, const char* host,
                                      size_t host_length, uint16_t port, const char* socket_path,
                                      size_t socket_path_length, SshError error);
void session_ctl_on_bridge_event(void* controller, SessionPool* pool, uint32_t proxy_port, const char* path,
                                 size_t length, ForwarderResume resume, void* resume_data);

// Answers the pool's host-key question (refusals carry "The server's SSH
// host key was not trusted.") and frees the prompt.
void session_ctl_finish_host_key(HostKeyPrompt* prompt, bool accept);

// Idle bridge retirement: the 1 s tick on the main loop.
gboolean session_ctl_idle_tick(gpointer controller);
// Keeps the socket service watching the homepage socket (main loop).
void session_ctl_track_homepage_socket(SessionController* controller, const char* path);

// The values one run of the pairing program shares between its main thread
// and its worker: the relay base URL, the HTTP sessions, the cancellation
// flag and cancellable, the control socket, and the hand-off of work to the
// main loop. No widgets: the prompt is a callback the program installs, so
// the flows can run in tests without a display.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <functional>
#include <string>

// Built in as the relay every pairing starts with; only a received sharing
// link names another one.
extern const char PAIRING_DEFAULT_RELAY_URL[];

inline constexpr char PAIRING_TEXT_CANCELLED[] = "Sharing cancelled.";

// One question to the user. The answer is the entered text (empty without a
// password entry); refusal or a cancelled pairing throws "Sharing cancelled.".
struct PairingQuestion {
  std::string title;
  std::string message;
  std::string accept_label;
  bool password = false;
};
using PairingAsk = std::function<std::string(const PairingQuestion& question)>;

struct PairingRuntime {
  std::string relay_base_url = PAIRING_DEFAULT_RELAY_URL;  // worker only
  SoupSession* http_session = nullptr;                     // 70 s time-out
  // Made up front with a 3 s time-out, used only for the final mailbox
  // delete: a session's time-out must be set before its first request, and a
  // kept-alive connection would not notice a later change.
  SoupSession* delete_session = nullptr;
  GCancellable* cancellable = nullptr;
  std::atomic<bool> cancelled{false};
  std::string servers_path;  // the saved-server file received servers go into
  int control_fd = -1;       // replies 200 to 202 go here; -1: nowhere
  PairingAsk ask;            // called on any thread but the main one
};

// Creates the sessions and the cancellable and sets the default
// servers_path; control_fd and ask stay unset.
void pairing_runtime_init(PairingRuntime& runtime);
void pairing_runtime_release(PairingRuntime& runtime);

// Marks the pairing cancelled and cancels requests in flight. Returns false
// when it already was.
bool pairing_runtime_cancel(PairingRuntime& runtime);

// Runs fn(data) on the default main context from an attached idle source.
// Never runs it inline, even on a thread that could take the context: work
// posted before the loop runs waits for the loop.
void pairing_post_to_main(GSourceFunc fn, gpointer data);

// Sends one reply on the control socket; false when it could not be sent.
bool pairing_reply(PairingRuntime& runtime, guint32 type, guint32 number, const std::string& text1,
                   const std::string& text2);

// Asks through runtime.ask; "Sharing cancelled." without one, or when the
// pairing was cancelled before or while the question was open.
std::string pairing_prompt_ask(PairingRuntime& runtime, const PairingQuestion& question);

// Wall-clock milliseconds since the Unix epoch.
uint64_t pairing_now_ms();

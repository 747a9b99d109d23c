// Process-wide values of the pairing program and the hand-offs between its
// threads. Nothing here shows a window.
#include "pairing/pairing_runtime.h"

#include <openssl/crypto.h>

#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "pairing/pairing_error.h"

// Joined from two adjacent literals at compile time, so the host macro must expand to a string
// literal.
const char PAIRING_DEFAULT_RELAY_URL[] = "https://" IVREL_PAIRING_RELAY_HOST;

namespace {

constexpr guint kRequestTimeoutSeconds = 70;
constexpr guint kDeleteTimeoutSeconds = 3;
constexpr char kUserAgent[] = "Ivrel Vesk Linux/1.0";

SoupSession* new_session(guint timeout) {
  return soup_session_new_with_options("timeout", timeout, "user-agent", kUserAgent, NULL);
}

}  // namespace

// Must run before the worker starts or the control watch can fire, as both use the cancellable.
// The path is copied into the string before the C buffer is freed.
void pairing_runtime_init(PairingRuntime& runtime) {
  runtime.http_session = new_session(kRequestTimeoutSeconds);
  runtime.delete_session = new_session(kDeleteTimeoutSeconds);
  runtime.cancellable = g_cancellable_new();
  char* path = server_store_default_path();
  runtime.servers_path = path;
  g_free(path);
}

// Call only after the worker has been joined, since its requests use these objects. g_clear_object
// also nulls each pointer, so a second call does nothing.
void pairing_runtime_release(PairingRuntime& runtime) {
  g_clear_object(&runtime.http_session);
  g_clear_object(&runtime.delete_session);
  g_clear_object(&runtime.cancellable);
}

bool pairing_runtime_cancel(PairingRuntime& runtime) {
  // The atomic exchange lets one caller alone see false. The flag is set before the cancellable
  // fires, so a thread woken by an aborted request already finds the pairing cancelled.
  if (runtime.cancelled.exchange(true)) return false;
  g_cancellable_cancel(runtime.cancellable);
  return true;
}

void pairing_post_to_main(GSourceFunc fn, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, fn, data, NULL);
  g_source_attach(source, NULL);
  // The context holds its own reference until fn returns G_SOURCE_REMOVE; a callback returning
  // G_SOURCE_CONTINUE would run again.
  g_source_unref(source);
}

bool pairing_reply(PairingRuntime& runtime, guint32 type, guint32 number, const std::string& text1,
                   const std::string& text2) {
  if (runtime.control_fd < 0) return false;
  return ipc_send_message(runtime.control_fd, type, number, text1.c_str(), text2.c_str());
}

std::string pairing_prompt_ask(PairingRuntime& runtime, const PairingQuestion& question) {
  if (runtime.cancelled.load() || !runtime.ask) pairing_fail(PAIRING_TEXT_CANCELLED);
  std::string answer = runtime.ask(question);
  // An answer that raced with a cancellation still counts as cancelled.
  if (runtime.cancelled.load()) {
    // The answer may be a password, so it is wiped before the exception discards it.
    OPENSSL_cleanse(answer.data(), answer.size());
    pairing_fail(PAIRING_TEXT_CANCELLED);
  }
  return answer;
}

// GLib gives microseconds: 1700000000123456 becomes 1700000000123.
uint64_t pairing_now_ms() { return static_cast<uint64_t>(g_get_real_time()) / 1000; }

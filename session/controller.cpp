// The controller's life: connecting (pool, first session, the account's
// privilege, the proxy), delivering events on the main loop, and
// disconnecting. Host-key and sudo questions, forwarding refusals and
// socket watches live in controller_prompts.cpp, bridge retirement in
// controller_retire.cpp.
#include <cstdlib>
#include <cstring>

#include "session/controller_internal.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/core/command.h"

namespace {

// One SessionEvent carries a connection attempt from start to finish. session_ctl_connect creates
// it as EVENT_FAILED, and each SSH callback stores its result in it and posts the next step to the
// main loop: first session, privilege probe, proxy start, delivery. Each main-loop step before the
// proxy starts checks that the window is still attached before it touches the pool. Events and
// handlers hold references to the controller, so it outlives session_ctl_disconnect until the last
// of them is dropped, and finish_free then releases it on the main loop.
constexpr char kContextFailed[] = "Failed to create the SSH control context.";
// Prints 0 for an account in the Administrator role and 1 otherwise, the same convention as "id
// -u", so probe_says_unprivileged can read either answer.
constexpr char kWindowsUidProbe[] =
    "powershell.exe -NoProfile -NonInteractive -Command \"$p=New-Object "
    "Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent()); "
    "if($p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)){Write-Output 0}else{Write-Output 1}\"";
constexpr char kPosixUidProbe[] = "id -u";
// Longest probe output that is still parsed, counted before whitespace is stripped: 31 bytes pass,
// 32 count as no answer.
constexpr size_t kMaxUidOutput = 31;

// Where the server's helper reads the session's allowlists (%c: the
// account's configuration directory, %h: its home).
constexpr char kUserAllowlist[] = "%c/vaduruzor/http-unix.allow";
constexpr char kSystemAllowlist[] = "/etc/vaduruzor/http-unix.allow";
constexpr char kMacUserAllowlist[] = "%h/Library/Application Support/dev.ivrelgroup.VadurUzor/http-unix.allow";
constexpr char kMacSystemAllowlist[] = "/Library/Application Support/dev.ivrelgroup.VadurUzor/http-unix.allow";
// Lengths leave out the terminating zero: "/etc/vaduruzor/http-unix.allow" has sizeof 31 and is
// stored as 30. The last field is 1 for the two machine-wide paths and 0 for the two inside the
// account.
const RemoteAllowlistEntry kAllowlists[] = {
    {kUserAllowlist, sizeof kUserAllowlist - 1, 0},
    {kSystemAllowlist, sizeof kSystemAllowlist - 1, 1},
    {kMacUserAllowlist, sizeof kMacUserAllowlist - 1, 0},
    {kMacSystemAllowlist, sizeof kMacSystemAllowlist - 1, 1},
};

// Bundles the two values a step needs, because an idle source takes only one data pointer.
struct PostedStep {
  SessionEvent* event;
  void (*step)(SessionEvent* event);
};

// The step takes over the event and may free it, so only the PostedStep record is touched
// afterwards. G_SOURCE_REMOVE makes the source run once.
gboolean run_posted_step(gpointer data) {
  auto* posted = static_cast<PostedStep*>(data);
  posted->step(posted->event);
  g_free(posted);
  return G_SOURCE_REMOVE;
}

// Runs from an idle source once the count has reached zero, so the last reference may be dropped
// on any thread while the GApplication calls stay on the main loop.
gboolean finish_free(gpointer data) {
  auto* controller = static_cast<SessionController*>(data);
  // Undoes the hold taken in session_ctl_connect. Until here the application keeps running even if
  // its last window has closed.
  if (controller->application) {
    g_application_release(controller->application);
    g_object_unref(controller->application);
  }
  ssh_context_free(controller->context);
  socket_tabs_free(controller->registry);
  g_clear_object(&controller->cancellable);
  g_free(controller->helpers_dir);
  g_free(controller->proxy_url);
  g_free(controller->trusted_fingerprint);
  g_free(controller->homepage_socket);
  g_free(controller->watched_socket);
  delete controller;
  return G_SOURCE_REMOVE;
}

// The callback doubles as the "window is present" flag: session_ctl_disconnect clears it, and work
// still queued then ends quietly.
bool attached(const SessionController* controller) { return controller->callback != nullptr; }

// True only for a clean answer that is a number of at least 1: "1000\n" gives true, "0\n" gives
// false. A failed command, empty or overlong output, an embedded zero byte or other text also
// gives false, so an unclear probe counts as privileged.
bool probe_says_unprivileged(const CommandResult* result, SshError error) {
  if (error.kind != SSH_ERROR_NONE || !result || result->exit_status != 0) return false;
  size_t length = result->standard_output_length;
  if (length < 1 || length > kMaxUidOutput || std::memchr(result->standard_output, '\0', length)) return false;
  char* text = g_strndup(reinterpret_cast<const char*>(result->standard_output), length);
  // The strict number parser accepts no surrounding whitespace, so the line feed printed by the
  // probe has to go first.
  g_strstrip(text);
  guint64 uid = 0;
  bool ok = g_ascii_string_to_unsigned(text, 10, 1, G_MAXUINT64, &uid, nullptr);
  g_free(text);
  return ok;
}

// Turns the started proxy into a URL with credentials, or the failure into EVENT_FAILED, and posts
// either one for delivery. The event is the one session_ctl_connect created.
void on_proxy_started(void* data, const HttpProxyStarted* started, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  if (started && error.kind == SSH_ERROR_NONE) {
    // Credentials are percent-encoded so that their characters cannot be taken for URL separators:
    // "a:b@c" becomes "a%3Ab%40c".
    char* user = g_uri_escape_bytes(reinterpret_cast<const guint8*>(started->username), started->username_len, nullptr);
    char* password =
        g_uri_escape_bytes(reinterpret_cast<const guint8*>(started->password), started->password_len, nullptr);
    event->type = EVENT_PROXY_READY;
    event->owned_proxy_url = g_strdup_printf("http://%s:%s@127.0.0.1:%d", user, password, started->port);
    g_free(user);
    server_profile_free_secret(password);
  } else {
    event->type = EVENT_FAILED;
    session_event_set_error(event, &error);
  }
  session_ctl_post_event(event);
}

// Last step of connecting, on the main loop. The event still has type EVENT_FAILED here, so a
// proxy that cannot be created is reported by setting the error and delivering at once.
void start_proxy(SessionEvent* event) {
  SessionController* controller = event->controller;
  HttpProxyOptions options{};
  options.auth_mode = 0;
  options.rewrite_hosts = 1;
  options.rewrite_html = 1;
  SshError error{};
  controller->proxy = http_proxy_create(controller->pool, &options, &error);
  if (!controller->proxy) {
    session_event_set_error(event, &error);
    session_ctl_deliver_event(event);
    return;
  }
  // Each handler gets its own controller reference, which session_ctl_unref gives back when the
  // proxy releases the handler.
  http_proxy_set_denied_handler(controller->proxy, session_ctl_on_forwarding_denied, session_ctl_ref(controller),
                                session_ctl_unref);
  http_proxy_set_bridge_handler(controller->proxy, session_ctl_on_bridge_event, session_ctl_ref(controller),
                                session_ctl_unref);
  http_proxy_start(controller->proxy, 0, on_proxy_started, event);
}

// The common start of each connecting step on the main loop: a detached
// window ends the attempt, an error ends it as event 1.
bool still_connecting(SessionEvent* event) {
  // False means the event has already been freed or delivered, so the caller must return without
  // touching it. Because a detached controller stops here, the steps that follow can rely on its
  // pool still being set.
  if (!attached(event->controller)) {
    session_event_free(event);
    return false;
  }
  if (event->error.kind != SSH_ERROR_NONE) {
    session_ctl_deliver_event(event);
    return false;
  }
  return true;
}

void after_uid_probe(SessionEvent* event) {
  if (!still_connecting(event)) return;
  SessionController* controller = event->controller;
  controller->unprivileged = event->uid_probe_result;
  // The timer gets the bare controller without a reference, which is why session_ctl_disconnect
  // removes it before dropping the window's reference.
  if (controller->idle_timer == 0) controller->idle_timer = g_timeout_add_seconds(1, session_ctl_idle_tick, controller);
  start_proxy(event);
}

// Only the verdict is kept. A probe error is not stored in the event, so connecting goes on with
// unprivileged set to false instead of failing.
void on_uid_probe(void* data, const CommandResult* result, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  event->uid_probe_result = probe_says_unprivileged(result, error);
  session_ctl_post_step(event, after_uid_probe);
}

// The probe has to wait for the first session, since the choice of command depends on which system
// the pool reports.
void after_first_session(SessionEvent* event) {
  if (!still_connecting(event)) return;
  SessionController* controller = event->controller;
  bool windows = ssh_pool_remote_is_windows(controller->pool);
  const char* probe = windows ? kWindowsUidProbe : kPosixUidProbe;
  ssh_command_run(controller->pool, probe, std::strlen(probe), nullptr, 0, on_uid_probe, event);
}

// Errors are posted like successes. still_connecting ends the attempt on the main loop, where the
// window's callback may be called.
void on_first_session(void* data, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  session_event_set_error(event, &error);
  session_ctl_post_step(event, after_first_session);
}

// The message is copied into the event, so the caller may free its text as soon as this returns.
// Posting instead of delivering keeps the window's callback from running inside
// session_ctl_connect.
void fail_connect(SessionEvent* event, const char* message, size_t length) {
  SshError error = ssh_error_of(SSH_CODE_INTERNAL, message, length);
  session_event_set_error(event, &error);
  session_ctl_post_event(event);
}

}  // namespace

// ------------------------------------------------------------ references

SessionController* session_ctl_ref(SessionController* controller) {
  controller->refs.fetch_add(1);
  return controller;
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
// Freeing is left to an idle source because the caller may be on an SSH queue.
void session_ctl_unref(void* data) {
  auto* controller = static_cast<SessionController*>(data);
  if (controller->refs.fetch_sub(1) == 1) g_idle_add(finish_free, controller);
}

// ---------------------------------------------------------------- events

SessionEvent* session_event_new(SessionController* controller, int32_t type) {
  // Zeroed memory gives null for the owned pointers and the completion, which session_event_free
  // relies on when only some of them were set.
  auto* event = g_new0(SessionEvent, 1);
  event->controller = session_ctl_ref(controller);
  event->type = type;
  return event;
}

void session_event_free(SessionEvent* event) {
  if (!event) return;
  // A completion still set means the waiting connection was never answered, so it is failed here.
  // Code that answers it earlier must clear the field first, or it would be called twice.
  if (event->completion) event->completion(event->completion_data, 0);
  address_free(event->owned_address);
  g_free(event->owned_proxy_url);
  std::free(event->owned_error_text);
  g_free(event->owned_fingerprint);
  // The controller pointer is read from the event, so this has to come before the event itself is
  // freed.
  session_ctl_unref(event->controller);
  g_free(event);
}

// Replaces the event's error with a copy whose text the event owns. The old text is freed first,
// so the error passed in must not point at the event's own text.
void session_event_set_error(SessionEvent* event, const SshError* error) {
  std::free(event->owned_error_text);
  event->owned_error_text = nullptr;
  if (error->kind == SSH_ERROR_NONE) {
    event->error = SshError{};
    return;
  }
  ssh_error_copy(&event->error, &event->owned_error_text, error);
}

// Queues a step for the main loop and hands it the event. The caller must not use the event
// afterwards, as the step may already be running on another thread.
void session_ctl_post_step(SessionEvent* event, void (*step)(SessionEvent* event)) {
  auto* posted = g_new(PostedStep, 1);
  posted->event = event;
  posted->step = step;
  g_idle_add(run_posted_step, posted);
}

void session_ctl_post_event(SessionEvent* event) { session_ctl_post_step(event, session_ctl_deliver_event); }

// Completes the event's borrowed fields, updates the controller's state, calls the window if it is
// still attached, and frees the event. Since the event holds a reference, the controller stays
// valid even if the window disconnects during its callback.
void session_ctl_deliver_event(SessionEvent* event) {
  SessionController* controller = event->controller;
  // The URL is copied to the controller because later events, such as prompts, carry it too while
  // this event is about to be freed.
  if (event->type == EVENT_PROXY_READY && event->owned_proxy_url) {
    g_free(controller->proxy_url);
    controller->proxy_url = g_strdup(event->owned_proxy_url);
  }
  event->proxy_url = controller->proxy_url;
  event->address = event->owned_address;
  if (attached(controller)) {
    if (event->type == EVENT_HOMEPAGE || event->type == EVENT_NO_HOMEPAGE) {
      // EVENT_NO_HOMEPAGE, or a homepage without a socket, gives a null path, which clears the
      // remembered socket and stops the watch.
      const char* path = event->address ? event->address->socket_path : nullptr;
      g_free(controller->homepage_socket);
      controller->homepage_socket = g_strdup(path);
      session_ctl_track_homepage_socket(controller, path);
    }
    controller->callback(controller, event, controller->callback_data);
  }
  session_event_free(event);
}

// ---------------------------------------------------------------- connect

SessionController* session_ctl_connect(const ServerProfile* profile, const char* secret, const char* helpers_dir,
                                       SessionEventCallback callback, void* user_data) {
  auto* controller = new SessionController{};
  // This first reference belongs to the window and is dropped by session_ctl_disconnect.
  controller->refs.store(1);
  controller->registry = socket_tabs_new();
  // An empty stored fingerprint becomes null, so check_host_key treats the server as unknown and
  // asks.
  controller->trusted_fingerprint = profile->host_key_fingerprint && profile->host_key_fingerprint[0]
                                        ? g_strdup(profile->host_key_fingerprint)
                                        : nullptr;
  controller->application = g_application_get_default();
  if (controller->application) {
    g_object_ref(controller->application);
    g_application_hold(controller->application);
  }
  controller->callback = callback;
  controller->callback_data = user_data;
  controller->helpers_dir = g_strdup(helpers_dir);
  controller->cancellable = g_cancellable_new();

  // Starting as EVENT_FAILED lets each early exit below report by adding an error only.
  // on_proxy_started changes the type once the proxy runs.
  SessionEvent* event = session_event_new(controller, EVENT_FAILED);
  bool password_auth = profile->authentication == SERVER_AUTH_PASSWORD;
  char* key = nullptr;
  gsize key_length = 0;
  if (!password_auth) {
    char* key_path = server_profile_key_path(profile->key_file);
    GError* file_error = nullptr;
    // With an unreadable key the controller is still returned, without context or pool. The window
    // learns of it through the posted event and disconnects as usual.
    if (!g_file_get_contents(key_path, &key, &key_length, &file_error)) {
      g_free(key_path);
      fail_connect(event, file_error->message, std::strlen(file_error->message));
      g_error_free(file_error);
      return controller;
    }
    g_free(key_path);
  }
  // The agent is offered for key authentication only. Without SSH_AUTH_SOCK the pointer stays null
  // and its length below is 0.
  const char* agent = password_auth ? nullptr : g_getenv("SSH_AUTH_SOCK");
  const char* typed = secret ? secret : "";

  SessionPoolConfig config{};
  config.host = profile->host;
  config.host_length = std::strlen(profile->host);
  config.user = profile->username;
  config.user_length = std::strlen(profile->username);
  config.port = profile->port;
  config.mode = password_auth ? AUTH_MODE_PASSWORD : AUTH_MODE_KEY;
  config.private_key = key;
  config.private_key_length = key_length;
  // The same typed text fills both the passphrase and the password fields; config.mode tells which
  // kind of authentication is wanted. A null secret counts as an empty string.
  config.passphrase = typed;
  config.passphrase_length = std::strlen(typed);
  config.password = typed;
  config.password_length = std::strlen(typed);
  config.agent_socket = agent;
  config.agent_socket_length = agent ? std::strlen(agent) : 0;
  config.host_key_callback = session_ctl_on_host_key;
  config.host_key_user_data = controller;
  config.binary_loader = session_ctl_read_helper_file;
  // This reference is meant for the pool's loader. If no pool comes into being, the failure
  // branches below have to drop it themselves.
  config.binary_loader_user_data = session_ctl_ref(controller);
  config.binary_loader_release = session_ctl_unref;
  config.allowlist = kAllowlists;
  config.allowlist_count = G_N_ELEMENTS(kAllowlists);

  controller->context = ssh_context_create();
  if (!controller->context) {
    session_ctl_unref(controller);  // the loader's reference
    server_profile_free_secret(key);
    fail_connect(event, kContextFailed, sizeof kContextFailed - 1);
    return controller;
  }
  SshError error{};
  controller->pool = ssh_pool_create(controller->context, &config, &error);
  // The key buffer is released whether or not the pool was created, so nothing may read
  // config.private_key after this.
  server_profile_free_secret(key);
  if (!controller->pool) {
    session_ctl_unref(controller);
    session_event_set_error(event, &error);
    session_ctl_post_event(event);
    return controller;
  }
  socket_service_set_watch_handler(controller->pool, session_ctl_on_socket_watch, session_ctl_ref(controller),
                                   session_ctl_unref);
  // From here the event belongs to on_first_session, and the remaining steps run after this
  // function has returned.
  ssh_pool_await_session(controller->pool, on_first_session, event);
  return controller;
}

// Loads a helper binary from helpers_dir for the pool. Both outcomes hand over a buffer together
// with its matching release function, g_free for file contents and std::free for the error text,
// so the receiver frees it without knowing which it got.
void session_ctl_read_helper_file(PackagedBinary* out, void* data, const char* name, size_t length) {
  auto* controller = static_cast<SessionController*>(data);
  // The name comes with a length, so a terminated copy is made before the path is built.
  char* file_name = g_strndup(name, length);
  char* path = g_build_filename(controller->helpers_dir, file_name, nullptr);
  g_free(file_name);
  char* contents = nullptr;
  gsize size = 0;
  GError* file_error = nullptr;
  *out = PackagedBinary{};
  if (g_file_get_contents(path, &contents, &size, &file_error)) {
    out->bytes = reinterpret_cast<const unsigned char*>(contents);
    out->length = size;
    out->release = g_free;
    out->release_argument = contents;
  } else {
    size_t message_length = std::strlen(file_error->message);
    auto* message = static_cast<char*>(std::malloc(message_length + 1));
    if (message) std::memcpy(message, file_error->message, message_length + 1);
    out->error.kind = SSH_ERROR_PACKAGED_HELPER;
    out->error.code = SSH_PACKAGED_READ_FAILED;
    // If even the message cannot be allocated, a constant text stands in. The release argument is
    // then null, which std::free accepts.
    out->error.message = message ? message : SSH_ERROR_ALLOCATION_MESSAGE;
    out->error.message_length = message ? message_length : std::strlen(SSH_ERROR_ALLOCATION_MESSAGE);
    out->release = std::free;
    out->release_argument = message;
    g_error_free(file_error);
  }
  g_free(path);
}

// ------------------------------------------------------------- disconnect

void session_ctl_disconnect(SessionController* controller) {
  if (!controller) return;
  // The timer goes first because its source holds only a bare controller pointer.
  if (controller->idle_timer) {
    g_source_remove(controller->idle_timer);
    controller->idle_timer = 0;
  }
  controller->closed = true;
  // Clearing the callback before the prompts are answered makes the controller count as detached,
  // so steps already queued free their events instead of reaching the window.
  controller->callback = nullptr;
  controller->callback_data = nullptr;
  g_cancellable_cancel(controller->cancellable);
  GList* host_keys = controller->host_key_prompts;
  // The list is taken off the controller before its prompts are refused and freed, so no lookup by
  // prompt id can find a freed one. The sudo list below is handled the same way.
  controller->host_key_prompts = nullptr;
  for (GList* item = host_keys; item; item = item->next)
    session_ctl_finish_host_key(static_cast<HostKeyPrompt*>(item->data), false);
  g_list_free(host_keys);
  GList* sudo = controller->sudo_prompts;
  controller->sudo_prompts = nullptr;
  // Freeing each event also fails the proxy connection that was waiting for the password.
  g_list_free_full(sudo, [](gpointer event) { session_event_free(static_cast<SessionEvent*>(event)); });
  if (controller->proxy) {
    // The proxy was created on the pool, so it is released before the pool is shut down.
    http_proxy_release(controller->proxy, nullptr, nullptr);
    controller->proxy = nullptr;
  }
  if (controller->pool) {
    ssh_pool_shutdown(controller->pool, nullptr, nullptr);
    controller->pool = nullptr;
  }
  // The controller may be freed soon after this, so the window must not use its pointer again.
  session_ctl_unref(controller);
}

GCancellable* session_ctl_cancellable(SessionController* controller) { return controller->cancellable; }

// Finding Ivrel Dazi on a server that has no homepage file, and installing
// it when the user agrees. The remote steps (discovery, platform probe,
// upload and install) are SSH commands whose answers arrive on the control
// queue; the two downloads run one after the other on a worker thread. Every
// path ends as the request's one homepage event (2 or 3).
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "session/companion.h"
#include "session/companion_answer.h"
#include "session/companion_download.h"
#include "session/companion_scripts.h"
#include "session/controller_internal.h"
#include "ssh/core/command.h"

namespace {

constexpr char kWindowsHome[] = "ivrelssh:windows-home";
constexpr char kWindowsInstall[] = "ivrelssh:windows-install-shell";
constexpr char kInvalidSocket[] = "Ivrel Dazi discovery returned an invalid socket path.";
constexpr char kInstallScript[] = "install.sh";

// An installation between the platform probe and the upload.
struct DownloadJob {
  // Not released by free_job. on_download_done frees it, delivers it or passes it to the next
  // command before the job goes.
  SessionEvent* event;
  const char* archive;  // file name, static
  GCancellable* cancellable;
  GByteArray* upload;  // the install script, then the archive
  // Marks where the script ends in upload; the rest of the array is the archive.
  gsize script_size;
};

void fail(SessionEvent* event, const char* format, ...) G_GNUC_PRINTF(2, 3);

// Makes the event an answer with an error (SSH kind, code 11).
void fail(SessionEvent* event, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* message = g_strdup_vprintf(format, arguments);
  va_end(arguments);
  // The event may already carry an error text, which would leak once the pointer is overwritten.
  std::free(event->owned_error_text);
  event->owned_error_text = nullptr;
  // The finished message goes in as an argument, so a percent sign in a server's text is not read
  // as a format.
  ssh_error_format(&event->error, &event->owned_error_text, SSH_CODE_BAD_INPUT, "%s", message);
  // An error also travels as EVENT_HOMEPAGE; EVENT_NO_HOMEPAGE is kept for a clean answer that no
  // socket exists.
  event->type = EVENT_HOMEPAGE;
  g_free(message);
}

// The event takes over address in the COMPANION_SOCKET case. For the other two answers the readers
// leave address null, so there is nothing to free.
void take_socket_answer(SessionEvent* event, CompanionSocketAnswer answer, WebAddress* address) {
  switch (answer) {
    case COMPANION_NO_SOCKET:
      event->type = EVENT_NO_HOMEPAGE;
      break;
    case COMPANION_SOCKET:
      event->type = EVENT_HOMEPAGE;
      event->owned_address = address;
      break;
    case COMPANION_INVALID_SOCKET:
      fail(event, "%s", kInvalidSocket);
      break;
  }
}

// The length test comes first so that memchr is not called on the possibly null pointer of an
// empty output.
bool has_nul(const unsigned char* bytes, size_t length) { return length > 0 && std::memchr(bytes, '\0', length); }

void run(SessionEvent* event, const char* command, const unsigned char* input, size_t input_length,
         CommandCompletion completion) {
  // The event rides along as the completion's data, which is how the next step gets its pool,
  // controller and flags back.
  ssh_command_run(event->pool, command, std::strlen(command), input, input_length, completion, event);
}

// ------------------------------------------------------------- discovery

void on_discovery(void* data, const CommandResult* result, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  // Only a command that ran and exited with a nonzero status earns a second try in the Windows
  // form; a connection error does not. This function also completes that second command, so the
  // flag must be set before the run or a failing server would be asked again without end.
  if (error.kind == SSH_ERROR_NONE && result && result->exit_status != 0 && !event->windows_form_tried) {
    event->windows_form_tried = true;
    run(event, kWindowsHome, nullptr, 0, on_discovery);
    return;
  }
  if (error.kind != SSH_ERROR_NONE) {
    session_event_set_error(event, &error);
  } else if (!result) {
    fail(event, "Ivrel Dazi discovery returned no response.");
  } else if (result->exit_status != 0) {
    fail(event, "Ivrel Dazi discovery exited with status %d.", result->exit_status);
  } else {
    WebAddress* address = nullptr;
    CompanionSocketAnswer answer = companion_read_socket(reinterpret_cast<const char*>(result->standard_output),
                                                         result->standard_output_length, &address);
    take_socket_answer(event, answer, address);
  }
  // Each outcome except the retry above ends here, so the event is posted once. After this call it
  // must not be touched.
  session_ctl_post_event(event);
}

// ---------------------------------------------------------- installation

void on_install_done(void* data, const CommandResult* result, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  event->windows_form_tried = true;
  if (error.kind != SSH_ERROR_NONE) {
    // A NUL in the output counts as a failed installation even with status 0.
    session_event_set_error(event, &error);
  } else if (result && result->exit_status == 0 && !has_nul(result->standard_output, result->standard_output_length)) {
    WebAddress* address = nullptr;
    CompanionSocketAnswer answer = companion_read_installed_socket(
        reinterpret_cast<const char*>(result->standard_output), result->standard_output_length, &address);
    // Status 0 with nothing but white space printed gives COMPANION_NO_SOCKET, so it ends as
    // EVENT_NO_HOMEPAGE and not as an error.
    take_socket_answer(event, answer, address);
  } else {
    char* reason = companion_failure_reason(result ? reinterpret_cast<const char*>(result->standard_error) : nullptr,
                                            result ? result->standard_error_length : 0);
    fail(event, "Ivrel Dazi installation failed: %s", reason);
    g_free(reason);
  }
  session_ctl_post_event(event);
}

void free_job(DownloadJob* job) {
  if (job->upload) g_byte_array_unref(job->upload);
  g_clear_object(&job->cancellable);
  g_free(job);
}

// Worker thread: touches nothing but the job.
void download_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<DownloadJob*>(data);
  SoupSession* session = companion_download_session();
  GError* error = nullptr;
  bool ok = companion_download(session, kInstallScript, COMPANION_SCRIPT_LIMIT, job->upload, job->cancellable, &error);
  // Must be read between the two downloads, while upload holds the script alone. After a failed
  // download the value is meaningless, but then no upload command is built from it.
  job->script_size = job->upload->len;
  // The short circuit matters: a failed script download has already set error, and GLib does not
  // allow a second error to be stored over it.
  ok = ok && companion_download(session, job->archive, COMPANION_ARCHIVE_LIMIT, job->upload, job->cancellable, &error);
  g_object_unref(session);
  if (ok)
    g_task_return_boolean(task, TRUE);
  else
    g_task_return_error(task, error);
}

// Main loop.
void on_download_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  SessionEvent* event = job->event;
  GError* error = nullptr;
  // Collected before the closed test, so that an error from the worker is owned here and can be
  // freed on either path.
  bool ok = g_task_propagate_boolean(G_TASK(result), &error);
  // The controller may have closed while the worker was downloading. The event is then dropped
  // without being delivered, and no command is started on its pool.
  if (event->controller->closed) {
    g_clear_error(&error);
    session_event_free(event);
    free_job(job);
    return;
  }
  if (!ok) {
    // fail copies the message into the event, so the GError can be freed right after.
    fail(event, "%s", error->message);
    g_error_free(error);
    free_job(job);
    // This already runs on the main loop, so the event is delivered directly, while the command
    // completions post theirs from the control queue.
    session_ctl_deliver_event(event);
    return;
  }
  // With a 1000-byte script and 5001000 bytes in all, the sizes passed are 1000 and 5000000. The
  // remote script checks their sum against what arrived and then splits the upload by them, so
  // they must match the bytes sent below.
  char* command = companion_upload_script(job->script_size, job->upload->len - job->script_size);
  // The command takes its own copy of the upload, so ours goes at once.
  run(event, command, job->upload->data, job->upload->len, on_install_done);
  g_free(command);
  free_job(job);
}

void start_downloads(SessionEvent* event, const char* archive) {
  auto* job = g_new0(DownloadJob, 1);
  job->event = event;
  job->archive = archive;
  // The job holds its own reference, so the worker can use the cancellable for as long as the
  // downloads last.
  job->cancellable = G_CANCELLABLE(g_object_ref(session_ctl_cancellable(event->controller)));
  job->upload = g_byte_array_new();
  // Created here on the control queue, the task still reports to the main
  // loop: that is the default context, and this thread pushes none.
  GTask* task = g_task_new(nullptr, nullptr, on_download_done, job);
  // No destroy function is given: on_download_done frees the job, and a second owner here would
  // free it twice.
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, download_thread);
  g_object_unref(task);
}

void on_platform(void* data, const CommandResult* result, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  // Failures borrow the error handling of on_install_done. That cannot mistake the probe's output
  // for a socket path, because it tests the same conditions again and each of them leads to one of
  // its error branches.
  if (error.kind != SSH_ERROR_NONE || !result || result->exit_status != 0 ||
      has_nul(result->standard_output, result->standard_output_length)) {
    on_install_done(data, result, error);
    return;
  }
  char* answer = nullptr;
  // The probe prints machine and platform on one line, such as "x86_64 glibc". The trimmed answer
  // is returned even when no archive matches, because the error below quotes it.
  const char* archive = companion_read_platform(reinterpret_cast<const char*>(result->standard_output),
                                                result->standard_output_length, &answer);
  if (archive) {
    start_downloads(event, archive);
  } else {
    fail(event, "Ivrel Dazi is not packaged for %s.", answer);
    session_ctl_post_event(event);
  }
  g_free(answer);
}

}  // namespace

void companion_setup_discover(SessionEvent* event) {
  // With the flag already set the shell script is skipped, and a nonzero status is then final,
  // since on_discovery falls back only while the flag is clear.
  if (event->windows_form_tried)
    run(event, kWindowsHome, nullptr, 0, on_discovery);
  else
    run(event, COMPANION_DISCOVERY_SCRIPT, nullptr, 0, on_discovery);
}

void companion_setup_install(SessionController* controller, uint32_t request_number) {
  SessionEvent* event = session_homepage_event(controller, request_number);
  // Without an event for this request number there is nothing to answer, so no command is started.
  if (!event) return;
  // Windows needs one command without input, and its output is read as the installation's at once.
  // Other systems go through the probe, the downloads and the upload first.
  if (ssh_pool_remote_is_windows(event->pool))
    run(event, kWindowsInstall, nullptr, 0, on_install_done);
  else
    run(event, COMPANION_PLATFORM_SCRIPT, nullptr, 0, on_platform);
}

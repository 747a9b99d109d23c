// Sharing a saved server: the user confirms, an offer goes into a new
// mailbox, the link goes to the browser, and once the other device asks,
// the grant installs its key and the grant message is delivered. The
// mailbox stays for the receiver, which deletes it after storing.
#include <glib.h>

#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "pairing/grant_access.h"
#include "pairing/pairing_error.h"
#include "pairing/pairing_worker.h"
#include "pairing/relay_client.h"

namespace {

constexpr char kTextBadSelection[] = "Invalid server selection.";
constexpr char kTextNotSaved[] = "This server is no longer saved.";
constexpr char kTextStopped[] = "Sharing stopped before the grant was delivered.";
constexpr char kTextShared[] = "Access shared. The other device can now connect to this server.";

// The chosen saved server, copied out of the loaded list.
ServerProfile* load_profile(const std::string& path, const std::string& server_id) {
  // The error text is copied into a string before g_error_free releases it, and the copy travels
  // in the exception.
  GError* error = nullptr;
  GPtrArray* servers = server_store_load(path.c_str(), &error);
  if (servers == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw PairingError(text);
  }
  ServerProfile* found = nullptr;
  // The test on found ends the loop at the first match. The profile is copied because the list is
  // released right after the loop, while the flow still needs the profile through all its prompts
  // and relay calls.
  for (guint i = 0; i < servers->len && found == nullptr; i++) {
    auto* profile = static_cast<const ServerProfile*>(g_ptr_array_index(servers, i));
    if (server_id == profile->id) found = server_profile_copy(profile);
  }
  g_ptr_array_unref(servers);
  if (found == nullptr) pairing_fail(kTextNotSaved);
  return found;
}

// Owns the profile copy and frees it on every way out of the flow, including the exceptions thrown
// by prompts and relay calls. Copying a holder would free the same profile twice.
struct ProfileHolder {
  ServerProfile* profile;
  ~ProfileHolder() { server_profile_free(profile); }
};

}  // namespace

void pairing_flow_share(PairingRuntime& runtime, PairingRun& run, const std::string& server_id) {
  // A malformed id is refused before the store is read, so it gets its own text; a well-formed id
  // that matches no saved server fails in load_profile instead.
  if (!g_uuid_string_is_valid(server_id.c_str())) pairing_fail(kTextBadSelection);
  ProfileHolder held{load_profile(runtime.servers_path, server_id)};
  const ServerProfile& profile = *held.profile;

  pairing_prompt_ask(runtime, {"Share Server",
                               std::string(server_profile_display_name(&profile)) + "\n" + profile.username + "@" +
                                   profile.host + ":" + std::to_string(profile.port) +
                                   "\n\nCreate a link to give another device SSH access to this account? You will "
                                   "approve the requesting device before its public key is installed.",
                               "Create Sharing Link", false});

  PairingCreated created = pairing_create(runtime, run, true);
  SharedServerProfile offered;
  offered.name = profile.name != nullptr ? profile.name : "";
  offered.host = profile.host;
  offered.username = profile.username;
  offered.port = static_cast<uint16_t>(profile.port);
  // The offer is posted before the link goes out, so it is already in the mailbox when the other
  // device follows the link.
  pairing_post_message(runtime, run.session, pairing_write_offer(offered));
  pairing_send_link(runtime, run.session, created.joiner_token, pairing_verification_fingerprint(run.session));

  AccessRequest request = pairing_read_access_request(relay_client_poll_message(runtime, run.session));
  SharedServerProfile granted = pairing_grant_access(runtime, profile, request, run.session.expires_at_ms);
  // Set before the check below, so a stop, an expiry or a failed delivery after this point is
  // still recorded as having left a key on the server.
  run.key_installed = true;

  // Connecting and running the command take time, so cancellation and expiry are tested again
  // after the grant. A time equal to expires_at_ms already counts as expired.
  if (runtime.cancelled.load() || pairing_now_ms() >= run.session.expires_at_ms) pairing_fail(kTextStopped);
  pairing_post_message(runtime, run.session, pairing_write_grant({granted}, request.key_fingerprint));
  pairing_reply(runtime, IPC_PAIRING_DONE, 0, kTextShared, "");
}

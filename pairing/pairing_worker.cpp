// The frame around each pairing flow, the steps the flows share, and the
// request-access flow. Runs on the worker thread; replies go out on the
// control socket from here, never from the main thread.
#include "pairing/pairing_worker.h"

#include "foundation/ipc.h"
#include "pairing/pairing_error.h"
#include "pairing/pairing_seal.h"
#include "pairing/relay_client.h"
#include "pairing/store_received.h"

namespace {

// Ends in a space because the error text is appended directly to it.
constexpr char kKeyInstalledPrefix[] =
    "A key was installed on the server, but sharing did not finish. That key remains authorized. ";
constexpr char kTextNotOffered[] = "The granted server does not match the server you accepted.";

std::string messages_path(const PairingSession& session) { return "/v1/pairings/" + session.pairing_id + "/messages"; }

}  // namespace

// Opens a pairing at the relay and fills run.session from the answer. The request carries an empty
// token, as the creator token only arrives with the answer. The link key is made here and is not
// part of this request.
PairingCreated pairing_create(PairingRuntime& runtime, PairingRun& run, bool is_share) {
  unsigned status = 0;
  PairingBytes answer = relay_client_request(runtime, "POST", "/v1/pairings", "", {}, &status);
  PairingCreated created = pairing_read_created(answer);
  run.session.pairing_id = created.pairing_id;
  run.session.expires_at_ms = created.expires_at_ms;
  run.session.relay_url = runtime.relay_base_url;
  run.session.token = created.creator_token;
  run.session.link_key = pairing_random_bytes(PAIRING_LINK_KEY_SIZE);
  run.session.is_share = is_share;
  // Set last: a failure before this point leaves no usable session to delete, while any later one
  // makes pairing_worker_run remove the mailbox.
  run.delete_on_failure = true;
  return created;
}

// The seal is bound to this session's pairing id, so the message cannot be opened under another
// one.
void pairing_post_message(PairingRuntime& runtime, const PairingSession& session, const PairingBytes& plaintext) {
  PairingBytes sealed = pairing_seal_message(plaintext, session.link_key, session.pairing_id);
  unsigned status = 0;
  relay_client_request(runtime, "POST", messages_path(session), session.token, sealed, &status);
}

void pairing_send_link(PairingRuntime& runtime, const PairingSession& session, const std::string& joiner_token,
                       const std::string& fingerprint) {
  std::string link = pairing_make_link(session.is_share, session.pairing_id, runtime.relay_base_url, joiner_token,
                                       session.expires_at_ms, session.link_key);
  // A link that cannot be delivered ends the flow, since the other device could not join without
  // it.
  if (!pairing_reply(runtime, IPC_PAIRING_LINK, 0, link, fingerprint)) pairing_fail(PAIRING_TEXT_LINK_NOT_SENT);
}

// A null offered accepts whatever list of servers the grant holds, as in the request-access flow.
void pairing_receive_grant(PairingRuntime& runtime, const PairingIdentity& identity, const PairingBytes& message,
                           const SharedServerProfile* offered) {
  std::vector<SharedServerProfile> granted = pairing_read_grant(message, identity.fingerprint);
  // Checked before anything is stored, so a mismatch leaves the saved servers untouched. The size
  // test comes first, which keeps granted[0] valid. A host differing only in ASCII case still
  // matches; port 2222 instead of 22 does not.
  if (offered != nullptr && (granted.size() != 1 || !pairing_profile_matches(granted[0], *offered)))
    pairing_fail(kTextNotOffered);
  std::string names = pairing_store_received_servers(runtime, runtime.servers_path, identity.private_key_text, granted);
  // The servers are already stored, so a failed reply is not treated as an error here.
  pairing_reply(runtime, IPC_PAIRING_DONE, static_cast<guint32>(granted.size()), names, "");
}

// An empty id means that no pairing was created, so there is nothing to delete.
void pairing_delete_mailbox(PairingRuntime& runtime, const PairingSession& session) {
  if (session.pairing_id.empty()) return;
  // The pairing may have been cancelled: this one request must still go out.
  g_cancellable_reset(runtime.cancellable);
  // A PairingError from the delete is dropped: the outcome has been reported by then, and a failed
  // clean-up must not replace it. The separate session keeps the wait short.
  try {
    unsigned status = 0;
    relay_client_request(runtime, "DELETE", "/v1/pairings/" + session.pairing_id, session.token, {}, &status,
                         runtime.delete_session);
  } catch (const PairingError&) {
  }
}

// Creates a key pair, asks for access with it and waits for the grant. The request is posted
// before the link is handed out, so the device that opens the link finds it waiting.
void pairing_flow_request_access(PairingRuntime& runtime, PairingRun& run) {
  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  try {
    PairingCreated created = pairing_create(runtime, run, false);
    pairing_post_message(runtime, run.session,
                         pairing_write_access_request(identity, g_get_host_name(), PAIRING_DEVICE_PLATFORM));
    pairing_send_link(runtime, run.session, created.joiner_token, identity.fingerprint);
    PairingBytes answer = relay_client_poll_message(runtime, run.session);
    pairing_receive_grant(runtime, identity, answer, nullptr);
  } catch (...) {
    // The identity carries the private key text, so it is wiped on failure as well as on success.
    // The rethrow leaves reporting and mailbox removal to pairing_worker_run.
    pairing_identity_wipe(identity);
    throw;
  }
  pairing_identity_wipe(identity);
  pairing_delete_mailbox(runtime, run.session);
}

// Runs one flow and turns its exceptions into a single failure reply. A refused or cancelled
// prompt arrives the same way, with "Sharing cancelled." as its text. read_request admits three
// types, so the last branch means IPC_REQUEST_ACCESS.
void pairing_worker_run(PairingRuntime& runtime, guint32 type, const std::string& text) {
  PairingRun run;
  try {
    if (type == IPC_RECEIVE_SHARE)
      pairing_flow_receive(runtime, run, text);
    else if (type == IPC_SHARE_SERVER)
      pairing_flow_share(runtime, run, text);
    else
      pairing_flow_request_access(runtime, run);
  } catch (const std::exception& e) {
    std::string report = e.what();
    if (run.key_installed) report = kKeyInstalledPrefix + report;
    // Sent before the delete, so the report does not wait for the relay.
    pairing_reply(runtime, IPC_PAIRING_FAILED, 0, report, "");
    if (run.delete_on_failure) pairing_delete_mailbox(runtime, run.session);
  }
  // Reached after success and after a reported failure; it comes last because the flows need the
  // link key to seal and open messages.
  run.session.wipe_link_key();
}

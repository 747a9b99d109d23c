// The worker's side of a pairing: the frame every flow runs in (failure
// report, final mailbox delete, key wipe) and the steps the flows share.
// Each flow fails by throwing a PairingError that carries one sentence.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "pairing/pairing_identity.h"
#include "pairing/pairing_link.h"
#include "pairing/pairing_message.h"
#include "pairing/pairing_runtime.h"

inline constexpr char PAIRING_TEXT_LINK_NOT_SENT[] = "Pairing cancelled.";
inline constexpr char PAIRING_DEVICE_PLATFORM[] = "Linux";

// The state one run keeps in the worker's frame.
struct PairingRun {
  PairingSession session;
  bool delete_on_failure = false;  // a failure from here on deletes the mailbox
  bool key_installed = false;      // share: a later failure gets the key prefix
};

// Runs the flow for the request type (23 receive, 22 share, else request
// access), reports a failure as 202 and cleans up. Never throws. The caller
// ends the program afterwards.
void pairing_worker_run(PairingRuntime& runtime, guint32 type, const std::string& text);

// The flows.
void pairing_flow_request_access(PairingRuntime& runtime, PairingRun& run);
void pairing_flow_share(PairingRuntime& runtime, PairingRun& run, const std::string& server_id);
void pairing_flow_receive(PairingRuntime& runtime, PairingRun& run, const std::string& link);

// Shared steps.
// POSTs a new pairing and fills run.session from the answer (link key fresh).
PairingCreated pairing_create(PairingRuntime& runtime, PairingRun& run, bool is_share);
// Seals the plaintext and posts it into the mailbox with the own token.
void pairing_post_message(PairingRuntime& runtime, const PairingSession& session, const PairingBytes& plaintext);
// Builds the link from the runtime's relay and sends it as 200 with the
// fingerprint; throws "Pairing cancelled." when the send fails.
void pairing_send_link(PairingRuntime& runtime, const PairingSession& session, const std::string& joiner_token,
                       const std::string& fingerprint);
// Reads a grant for the identity, checks it against the offer (when given),
// stores the servers and sends 201 with their count and names.
void pairing_receive_grant(PairingRuntime& runtime, const PairingIdentity& identity, const PairingBytes& message,
                           const SharedServerProfile* offered);
// DELETEs the mailbox with the own token on the short-time-out session,
// even after a cancellation; every failure is ignored.
void pairing_delete_mailbox(PairingRuntime& runtime, const PairingSession& session);

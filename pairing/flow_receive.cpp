// Receiving a shared server: the link's relay (asked about when it is not
// the built-in one), the offer and its verification fingerprint, an access
// request with a new identity, and the grant stored once it names the
// offered account. A failure here never deletes the mailbox: the sharing
// device created it and deletes it after its own failure.
#include "foundation/ipc.h"
#include "pairing/pairing_error.h"
#include "pairing/pairing_worker.h"
#include "pairing/relay_client.h"

namespace {

constexpr char kTextPairLink[] =
    "This is an access request. Choose Share\u2026 on the other device and paste its sharing link here.";

std::string account_line(const SharedServerProfile& offer) {
  return (offer.name.empty() ? offer.host : offer.name) + "\n" + offer.username + "@" + offer.host + ":" +
         std::to_string(offer.port);
}

}  // namespace

void pairing_flow_receive(PairingRuntime& runtime, PairingRun& run, const std::string& link) {
  run.session = pairing_parse_link(link, pairing_now_ms());
  if (!run.session.is_share) pairing_fail(kTextPairLink);

  const std::string& relay = run.session.relay_url;
  const std::string builtin = PAIRING_DEFAULT_RELAY_URL;
  if (relay != builtin && relay != builtin + "/") {
    pairing_prompt_ask(runtime,
                       {"Use Custom Pairing Relay?",
                        relay + "\n\nThis relay can observe connection metadata and control delivery. Continue "
                                "only if you trust it.",
                        "Use Relay", false});
  }
  runtime.relay_base_url = relay.back() == '/' ? relay.substr(0, relay.size() - 1) : relay;
  if (!relay_base_url_is_valid(runtime.relay_base_url)) pairing_fail(RELAY_TEXT_BAD_URL);

  SharedServerProfile offer = pairing_read_offer(relay_client_poll_message(runtime, run.session));
  pairing_prompt_ask(runtime, {"Receive a Shared Server",
                               account_line(offer) +
                                   "\n\nCompare this verification fingerprint with the sharing device. Accept only "
                                   "if they match.\n\n" +
                                   pairing_verification_fingerprint(run.session),
                               "Fingerprint Matches \u2014 Add Server", false});

  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  try {
    pairing_post_message(runtime, run.session,
                         pairing_write_access_request(identity, g_get_host_name(), PAIRING_DEVICE_PLATFORM));
    PairingBytes answer = relay_client_poll_message(runtime, run.session);
    pairing_receive_grant(runtime, identity, answer, &offer);
  } catch (...) {
    pairing_identity_wipe(identity);
    throw;
  }
  pairing_identity_wipe(identity);
  pairing_delete_mailbox(runtime, run.session);
}

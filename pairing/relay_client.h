// Client of the pairing relay's mailbox API: one blocking HTTPS request, and
// the poll for the other device's next message. Runs on the worker thread;
// which request is sent when is the flows' business.
#pragma once

#include <string>

#include "pairing/pairing_codec.h"
#include "pairing/pairing_link.h"
#include "pairing/pairing_runtime.h"

inline constexpr size_t RELAY_BODY_MAX = 65536;
inline constexpr unsigned RELAY_POLL_INTERVAL_MS = 250;

// The sentences of the relay client.
inline constexpr char RELAY_TEXT_NO_REQUEST[] = "Could not create the relay request.";
inline constexpr char RELAY_TEXT_GONE[] = "This request has expired. Go back and create a new request.";
inline constexpr char RELAY_TEXT_TOO_LARGE[] = "The relay response is too large.";
inline constexpr char RELAY_TEXT_LINK_EXPIRED[] = "This link has expired. Create a new link and try again.";
inline constexpr char RELAY_TEXT_BAD_URL[] = "Invalid pairing relay URL.";

// Sends one request to runtime.relay_base_url + path and returns the answer
// body. *status gets the HTTP status once the answer's head arrived (0
// before). Throws a PairingError with the transport's message, a rejection
// sentence for a status outside 2xx (redirects are not followed), or the
// too-large sentence. An empty token sends no Authorization, an empty body
// no body and no Content-Type. `session` defaults to runtime.http_session.
PairingBytes relay_client_request(PairingRuntime& runtime, const char* method, const std::string& path,
                                  const std::string& token, const PairingBytes& body, unsigned* status,
                                  SoupSession* session = nullptr);

// GETs the session's mailbox every 250 ms while the relay answers 204 and
// returns the first message, opened with the link key. Checks the cancel
// flag and the expiry before each GET.
PairingBytes relay_client_poll_message(PairingRuntime& runtime, const PairingSession& session);

// Whether a relay base URL may be used: "https://" and a host (optionally a
// port), printable ASCII only, without path, query, fragment or user part.
bool relay_base_url_is_valid(const std::string& url);

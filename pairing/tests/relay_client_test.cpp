// The relay client against the test relay over real TLS: statuses, size
// limits, headers, redirects, trust, polling, cancellation and the final
// delete's short time-out.
#include "pairing/relay_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pairing/pairing_message.h"
#include "pairing/pairing_seal.h"
#include "pairing/pairing_worker.h"
#include "pairing/tests/pairing_rig.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;
using Clock = std::chrono::steady_clock;

namespace {

const char kRogueHost[] = "rogue.relay.test";
const int kRoguePort = 8443;

class RelayClientTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    view_ = RelayView::enter({builtin_relay_host(), kRogueHost}, &why);
    if (!view_) GTEST_SKIP() << why;
    relay_ = std::make_unique<TestRelay>();
    pairing_runtime_init(runtime_);
  }
  void TearDown() override { pairing_runtime_release(runtime_); }

  // A new pairing on the relay; run_.session is the creator's side.
  PairingCreated create() { return pairing_create(runtime_, run_, false); }

  std::string error_of_request(const char* method, const std::string& path, const std::string& token = "",
                               unsigned* status = nullptr) {
    unsigned ignored = 0;
    return pairing_test::error_of(
        [&] { relay_client_request(runtime_, method, path, token, {}, status ? status : &ignored); });
  }

  std::unique_ptr<RelayView> view_;
  std::unique_ptr<TestRelay> relay_;
  PairingRuntime runtime_;
  PairingRun run_;
};

TEST_F(RelayClientTest, StatusesAndSizes) {
  PairingCreated created = create();
  const std::string messages = "/v1/pairings/" + created.pairing_id + "/messages";
  const struct {
    const char* fault;  // action on the next GET of the mailbox
    const char* error;  // "" for success
    unsigned status;
    size_t size;
  } cases[] = {
      {"body 65536", "", 200, 65536},
      {"body 65537", "The relay response is too large.", 200, 0},
      {"status 404", "This request has expired. Go back and create a new request.", 404, 0},
      {"status 410", "This request has expired. Go back and create a new request.", 410, 0},
      {"status 302", "The pairing relay rejected the request (HTTP 302).", 302, 0},
      {"status 403", "The pairing relay rejected the request (HTTP 403).", 403, 0},
      {"status 500", "The pairing relay rejected the request (HTTP 500).", 500, 0},
      {"status 202", "", 202, 0},
      {"status 204", "", 204, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    relay_->add_fault("GET " + messages + " " + c.fault);
    unsigned status = 0;
    PairingBytes body;
    std::string error = pairing_test::error_of(
        [&] { body = relay_client_request(runtime_, "GET", messages, run_.session.token, {}, &status); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.size(), c.size);
  }
  // The redirect was not followed.
  for (const RelayRequest& r : relay_->requests()) EXPECT_EQ(r.path.find("elsewhere"), std::string::npos);
}

TEST_F(RelayClientTest, HeadersFollowTokenAndBody) {
  PairingCreated created = create();
  pairing_post_message(runtime_, run_.session, pairing_test::text("hello"));
  unsigned status = 0;
  relay_client_request(runtime_, "DELETE", "/v1/pairings/" + created.pairing_id, run_.session.token, {}, &status);
  EXPECT_EQ(status, 204u);

  ASSERT_TRUE(relay_->wait_request("DELETE", "/v1/pairings/"));
  std::vector<RelayRequest> log = relay_->requests();
  ASSERT_EQ(log.size(), 3u);
  for (const RelayRequest& r : log) {
    EXPECT_EQ(r.accept, "application/octet-stream");
    EXPECT_EQ(r.user_agent, "Ivrel Vesk Linux/1.0");
  }
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/pairings");
  EXPECT_EQ(log[0].authorization, "") << "no Authorization without a token";
  EXPECT_EQ(log[0].content_type, "") << "no Content-Type without a body";
  EXPECT_EQ(log[0].length, 0u);
  EXPECT_EQ(log[1].authorization, "Bearer " + created.creator_token);
  EXPECT_EQ(log[1].content_type, "application/octet-stream");
  EXPECT_EQ(log[1].length, 5u + PAIRING_SEALED_MIN);
  EXPECT_EQ(log[2].method, "DELETE");
  EXPECT_EQ(log[2].authorization, "Bearer " + created.creator_token);
  EXPECT_EQ(log[2].content_type, "");
}

TEST_F(RelayClientTest, UnknownCertificateAuthorityIsRefusedBeforeAnyRequest) {
  TestRelay rogue(kRogueHost, kRoguePort, "other");
  runtime_.relay_base_url = rogue.base_url();
  unsigned status = 7;
  std::string error = error_of_request("POST", "/v1/pairings", "", &status);
  EXPECT_NE(error, "");
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(RelayClientTest, RelayBaseUrls) {
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://relay.example.net", true},
      {"https://relay.example.net:8443", true},
      {"https://10.0.0.1", true},
      {"http://relay.example.net", false},
      {"https://", false},
      {"https://relay.example.net/", false},
      {"https://relay.example.net/v1", false},
      {"https://user@relay.example.net", false},
      {"https://relay.example.net?x", false},
      {"https://relay.example.net#x", false},
      {"https://relay example.net", false},
      {"https://relay.example.net\x01", false},
      {"https://relay.example.net\x7f", false},
      {"https://r\xd0\xb5lay.example.net", false},       // Cyrillic look-alike "e"
      {"https://relay.\xe2\x80\xaeten.elpmaxe", false},  // right-to-left override
      {"https://relay.example.net\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(relay_base_url_is_valid(c.url), c.valid);
    if (!c.valid) {
      runtime_.relay_base_url = c.url;
      EXPECT_EQ(error_of_request("POST", "/v1/pairings"), "Invalid pairing relay URL.");
    }
  }
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(RelayClientTest, PollWaitsThroughEmptyAnswersUntilAMessage) {
  PairingCreated created = create();
  PairingSession joiner = run_.session;
  joiner.token = created.joiner_token;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    pairing_post_message(runtime_, joiner, pairing_test::text("from the other device"));
  });
  PairingBytes message = relay_client_poll_message(runtime_, run_.session);
  other.join();
  EXPECT_EQ(std::string(message.begin(), message.end()), "from the other device");

  std::vector<double> empty;
  int delivered = 0;
  // The relay logs a request after answering it.
  for (auto end = Clock::now() + std::chrono::seconds(3); delivered == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    empty.clear();
    for (const RelayRequest& r : relay_->requests()) {
      if (r.method != "GET") continue;
      if (r.status == 204) empty.push_back(r.time);
      if (r.status == 200) delivered++;
    }
  }
  EXPECT_EQ(delivered, 1);
  ASSERT_GE(empty.size(), 2u);
  EXPECT_LE(empty.size(), 5u) << "one GET per 250 ms";
  for (size_t i = 1; i < empty.size(); i++) EXPECT_GE(empty[i] - empty[i - 1], 0.24);
}

TEST_F(RelayClientTest, PollFailures) {
  PairingCreated created = create();
  const std::string messages = "/v1/pairings/" + created.pairing_id + "/messages";
  // A 200 without a body is not a sealed message.
  relay_->add_fault("GET " + messages + " body 0");
  EXPECT_PAIRING_ERROR(relay_client_poll_message(runtime_, run_.session), kInvalid);
  // A message sealed with another key.
  PairingSession other = run_.session;
  other.token = created.joiner_token;
  other.link_key = pairing_random_bytes(32);
  pairing_post_message(runtime_, other, pairing_test::text("x"));
  EXPECT_PAIRING_ERROR(relay_client_poll_message(runtime_, run_.session), kNotAuthentic);

  size_t before = relay_->requests().size();
  PairingSession expired = run_.session;
  expired.expires_at_ms = pairing_now_ms();
  EXPECT_PAIRING_ERROR(relay_client_poll_message(runtime_, expired),
                       "This link has expired. Create a new link and try again.");
  pairing_runtime_cancel(runtime_);
  EXPECT_PAIRING_ERROR(relay_client_poll_message(runtime_, run_.session), "Sharing cancelled.");
  EXPECT_EQ(relay_->requests().size(), before) << "neither sends a request";
}

TEST_F(RelayClientTest, CancellationEndsARequestInFlight) {
  PairingCreated created = create();
  relay_->add_fault("GET /v1/pairings/" + created.pairing_id + "/messages delay 10");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pairing_runtime_cancel(runtime_);
  });
  auto start = Clock::now();
  std::string error = pairing_test::error_of([&] { relay_client_poll_message(runtime_, run_.session); });
  auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(error, "Operation was cancelled");
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The delete must still go out after a cancellation, and must give up after
// about 3 s even on a session that already carried requests.
TEST_F(RelayClientTest, FinalDeleteIsSentAfterCancellationAndGivesUpAfterThreeSeconds) {
  PairingCreated created = create();
  relay_->add_fault("DELETE /v1/pairings/" + created.pairing_id + " delay 8");
  pairing_runtime_cancel(runtime_);
  auto start = Clock::now();
  pairing_delete_mailbox(runtime_, run_.session);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  std::optional<RelayRequest> deleted =
      relay_->wait_request("DELETE", "/v1/pairings/" + created.pairing_id, std::chrono::seconds(12));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->authorization, "Bearer " + created.creator_token);
}

}  // namespace

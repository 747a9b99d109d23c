// The editor's form as the profile it saves: trimming, IPv6 brackets, the
// strict port, the authentication choice and the fingerprint rule.
#include "browser/editor_rules.h"

#include <gtest/gtest.h>

namespace {

// Blanks around the number are dropped, but signs, inner blanks and trailing letters are refused.
// A refused text gives 0, the same as "0" itself. "022" is 22, not the octal 18.
TEST(EditorRules, PortIsADecimalNumberFrom1To65535) {
  struct {
    const char* text;
    gint32 port;
  } cases[] = {{"22", 22},  {" 2222 ", 2222}, {"65535", 65535}, {"1", 1},        {"0", 0},  {"65536", 0},
               {"22x", 0},  {"", 0},          {"  ", 0},        {"+22", 0},      {"-1", 0}, {"2 2", 0},
               {"0x16", 0}, {"022", 22},      {"999999", 0},    {"\t443\n", 443}};
  // The brackets make blanks in the failing text visible.
  for (const auto& c : cases) EXPECT_EQ(editor_parse_port(c.text), c.port) << "[" << c.text << "]";
}

// The fingerprint belongs to one host and port, so it survives only while both still equal those
// of working after trimming. Row one changes just the name and keeps it; row three changes port 22
// to 2222 and loses it.
TEST(EditorRules, FormBecomesTheProfileToSave) {
  ServerProfile* working = server_profile_new();
  server_profile_set_text(&working->name, "Old");
  server_profile_set_text(&working->host, "box.example");
  server_profile_set_text(&working->host_key_fingerprint, "SHA256:abc");
  working->port = 22;

  struct {
    EditorForm form;
    const char* host;
    gint32 port;
    bool fingerprint_kept;
    // The private-key and new-key choices are both saved as SERVER_AUTH_KEY.
    gint32 authentication;
  } cases[] = {
      // Only the name changes: the fingerprint stays.
      {{" New name ", "box.example", "ada", "22", "/k", EDITOR_AUTH_PRIVATE_KEY},
       "box.example",
       22,
       true,
       SERVER_AUTH_KEY},
      {{"n", " [fe80::1] ", "ada", "22", "", EDITOR_AUTH_PASSWORD}, "fe80::1", 22, false, SERVER_AUTH_PASSWORD},
      {{"n", "box.example", "ada", " 2222 ", "/k", EDITOR_AUTH_NEW_KEY}, "box.example", 2222, false, SERVER_AUTH_KEY},
      {{"n", "[", "ada", "22x", "", EDITOR_AUTH_PRIVATE_KEY}, "[", 0, false, SERVER_AUTH_KEY},
      {{"n", "[]", "ada", "22", "", EDITOR_AUTH_PRIVATE_KEY}, "", 22, false, SERVER_AUTH_KEY},
  };
  for (const auto& c : cases) {
    ServerProfile* p = editor_profile_from_form(working, &c.form);
    // The id carries over from working, so saving edits the same profile.
    EXPECT_STREQ(p->id, working->id);
    EXPECT_STREQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_STREQ(p->host_key_fingerprint, c.fingerprint_kept ? "SHA256:abc" : "") << c.form.host;
    EXPECT_EQ(p->authentication, c.authentication);
    EXPECT_STREQ(p->username, "ada");
    server_profile_free(p);
  }
  // The padded host trims to the stored one, so the fingerprint must stay.
  EditorForm spaces = {" Office ", " box.example ", " ada ", "22", " /keys/id ", EDITOR_AUTH_PRIVATE_KEY};
  ServerProfile* p = editor_profile_from_form(working, &spaces);
  EXPECT_STREQ(p->name, "Office");
  EXPECT_STREQ(p->username, "ada");
  EXPECT_STREQ(p->key_file, "/keys/id");
  EXPECT_STREQ(p->host_key_fingerprint, "SHA256:abc");
  // GLib needs a null error before each call that may set it, hence the clearing in the loop
  // below.
  GError* error = nullptr;
  EXPECT_TRUE(server_profile_validate(p, &error));
  server_profile_free(p);

  // The port the validation refuses.
  for (const char* port : {"0", "65536", "22x"}) {
    // All three texts parse to port 0, so one message covers them.
    EditorForm form = {"n", "box.example", "ada", port, "/k", EDITOR_AUTH_PRIVATE_KEY};
    ServerProfile* bad = editor_profile_from_form(working, &form);
    EXPECT_FALSE(server_profile_validate(bad, &error));
    EXPECT_STREQ(error->message, "SSH port must be between 1 and 65535.");
    g_clear_error(&error);
    server_profile_free(bad);
  }
  server_profile_free(working);
}

}  // namespace

// The server list text against GLib's own variant printer and parser, and
// against the gsettings command-line tool, which reads and prints the same
// text form.
#include "launcher/server_list_text.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/server_profile.h"
#include "tests/support/test_env.h"

using ivrel::test::run_command;
using ivrel::test::TempDir;
using ivrel::test::write_file;

namespace {

// Drops the one reference that the smart pointer holds, so a test that stops early at an ASSERT
// still releases its list.
struct ArrayDeleter {
  void operator()(GPtrArray* a) const { g_ptr_array_unref(a); }
};
using ProfileArray = std::unique_ptr<GPtrArray, ArrayDeleter>;

// The fields in the order of the tuple type (ssssusb). The fingerprint is missing on purpose,
// because the text form has no place for it.
struct Fields {
  const char* id;
  const char* name;
  const char* host;
  const char* username;
  gint32 port;
  const char* key_file;
  bool password;
};

// Turns a row into a profile. The fingerprint is a separate argument, as only the test that shows
// it is dropped needs one.
ServerProfile* make(const Fields& f, const char* fingerprint = "") {
  ServerProfile* p = server_profile_new();
  server_profile_set_text(&p->id, f.id);
  server_profile_set_text(&p->name, f.name);
  server_profile_set_text(&p->host, f.host);
  server_profile_set_text(&p->username, f.username);
  server_profile_set_text(&p->key_file, f.key_file);
  server_profile_set_text(&p->host_key_fingerprint, fingerprint);
  p->port = f.port;
  p->authentication = f.password ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY;
  return p;
}

// The array takes the pointers themselves and not copies, so a profile belongs in one list only.
ProfileArray list_of(const std::vector<ServerProfile*>& profiles) {
  ProfileArray a(server_profile_array_new());
  for (ServerProfile* p : profiles) g_ptr_array_add(a.get(), p);
  return a;
}

// What GLib itself prints for the same entries, built without the code under test.
std::string glib_printed(const std::vector<Fields>& entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssusb)"));
  // The variable arguments must have the exact types the format asks for: u needs a guint32, hence
  // the cast, and b needs a gboolean, which is the int that a bool is promoted to.
  for (const Fields& f : entries)
    g_variant_builder_add(&b, "(ssssusb)", f.id, f.name, f.host, f.username, static_cast<guint32>(f.port), f.key_file,
                          f.password);
  // The finished builder gives a floating reference. Sinking it makes it an owned one, which the
  // unref below then releases.
  GVariant* v = g_variant_ref_sink(g_variant_builder_end(&b));
  // TRUE asks for type annotations, so ports print as uint32 22 and an empty list prints with its
  // type.
  char* text = g_variant_print(v, TRUE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

std::string print(GPtrArray* list) {
  char* text = server_list_print(list);
  std::string out = text;
  g_free(text);
  return out;
}

// Compares a parsed profile with its row and requires an empty fingerprint each time, whatever the
// original profile held.
void expect_profile(const ServerProfile* p, const Fields& f) {
  EXPECT_STREQ(p->id, f.id);
  EXPECT_STREQ(p->name, f.name);
  EXPECT_STREQ(p->host, f.host);
  EXPECT_STREQ(p->username, f.username);
  EXPECT_EQ(p->port, f.port);
  EXPECT_STREQ(p->key_file, f.key_file);
  EXPECT_EQ(p->authentication, f.password ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY);
  EXPECT_STREQ(p->host_key_fingerprint, "");
}

const char* kIdA = "11111111-2222-4333-8444-555555555555";
// Upper and lower case are mixed because ids are compared as strings: a parser that changed the
// case of an id would fail here.
const char* kIdB = "AAAAAAAA-bbbb-4CCC-8ddd-EEEEEEEEEEEE";

// Entries that strain the text form: both kinds of quotes, backslashes and non-ASCII letters, then
// empty strings with port 0, then control characters. The first and the third share an id, so the
// parser must also let duplicates through and keep them in order.
const std::vector<Fields> kAwkward = {
    {kIdA, "Zoë's \"box\" \\ 東京", "example.org", "alice", 65535, "/home/zoë/it's \"key\"\\id", true},
    {kIdB, "", "10.0.0.1", "bob", 0, "", false},
    {kIdA, "tab\tand\nnewline", "h", "u", 22, "k", false},
};

ProfileArray list_of_awkward() {
  std::vector<ServerProfile*> profiles;
  for (const Fields& f : kAwkward) profiles.push_back(make(f));
  return list_of(profiles);
}

// Parses a text and compares it field by field with kAwkward. The ASSERTs leave only this
// function, so a caller goes on after a failure.
void expect_awkward(const std::string& text) {
  GError* error = nullptr;
  ProfileArray parsed(server_list_parse(text.c_str(), &error));
  ASSERT_TRUE(parsed) << error->message;
  ASSERT_EQ(parsed->len, kAwkward.size());
  for (size_t i = 0; i < kAwkward.size(); i++)
    expect_profile(static_cast<ServerProfile*>(g_ptr_array_index(parsed.get(), i)), kAwkward[i]);
}

// The expected text comes from glib_printed(), so a mistake shared by server_list_print and
// server_list_parse, which would cancel out in a round trip, still shows.
TEST(ServerListText, ThisPcPrintsAsGlibDoesAndParsesBack) {
  ProfileArray list = list_of({server_profile_new_this_pc()});
  std::string text = print(list.get());
  Fields this_pc{SERVER_PROFILE_THIS_PC_ID, "This PC", "localhost", g_get_user_name(), 0, "", false};
  EXPECT_EQ(text, glib_printed({this_pc}));

  GError* error = nullptr;
  ProfileArray parsed(server_list_parse(text.c_str(), &error));
  ASSERT_TRUE(parsed) << error->message;
  ASSERT_EQ(parsed->len, 1u);
  auto* p = static_cast<ServerProfile*>(g_ptr_array_index(parsed.get(), 0));
  expect_profile(p, this_pc);
  EXPECT_TRUE(server_profile_is_this_pc(p));
}

TEST(ServerListText, QuotesBackslashesAndNonAsciiSurviveInOrder) {
  // The temporary list lives until the end of this full expression, which is long enough for
  // print() to copy the text.
  std::string text = print(list_of_awkward().get());
  EXPECT_EQ(text, glib_printed(kAwkward));
  // The third entry has a newline in its name. It must be printed as an escape, so that the whole
  // list stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  expect_awkward(text);
}

TEST(ServerListText, FingerprintIsNeverCarried) {
  const char* fp = "SHA256:AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK";
  // The entry with the empty name and key file is used, so nothing else in the text could contain
  // the searched word.
  ProfileArray list = list_of({make(kAwkward[1], fp)});
  std::string text = print(list.get());
  EXPECT_EQ(text.find("SHA256"), std::string::npos) << text;
  ProfileArray parsed(server_list_parse(text.c_str(), nullptr));
  ASSERT_TRUE(parsed);
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(parsed.get(), 0))->host_key_fingerprint, "");
}

TEST(ServerListText, EmptyListCarriesItsType) {
  ProfileArray empty(server_profile_array_new());
  std::string text = print(empty.get());
  // A bare [] does not say what it is a list of, so the printer has to put the type in front.
  EXPECT_EQ(text, "@a(ssssusb) []");
  ProfileArray parsed(server_list_parse(text.c_str(), nullptr));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->len, 0u);
}

TEST(ServerListText, AcceptedTexts) {
  struct Row {
    const char* text;
    guint count;
  };
  // Trailing white space is no trailing text, an empty key file is no reason to refuse, and ports
  // 0 and 65535 are both still in range.
  const Row rows[] = {
      {"@a(ssssusb) []  \n\t", 0},
      {"[]", 0},
      // Without annotations the required type still tells the parser what 22 is.
      {"[('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', 22, 'k', false)]", 1},
      {"[('11111111-2222-4333-8444-555555555555', '', '', '', uint32 0, '', true),"
       " ('AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 'n', 'h', 'u', uint32 65535, 'k', false)]",
       2},
  };
  for (const Row& row : rows) {
    GError* error = nullptr;
    ProfileArray parsed(server_list_parse(row.text, &error));
    ASSERT_TRUE(parsed) << row.text << ": " << error->message;
    EXPECT_EQ(parsed->len, row.count) << row.text;
  }
}

// A refusal has one of two forms: GLib's own parse error, passed on unchanged, or "Invalid server
// profile." for a text whose syntax or contents the launcher's own checks turn down.
TEST(ServerListText, RejectedTextsGiveNoList) {
  const std::string good = "('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', uint32 22, 'k', false)";
  struct Row {
    std::string text;
    bool parser_error;  // else "Invalid server profile."
  };
  // The port rows show the border between the two. 4294967296 does not fit the type u, so the
  // parser itself refuses it. 65536 does fit and is refused as a port, and so is 4294967295, which
  // would turn into -1 as a signed 32-bit number. A valid entry beside a bad one does not save the
  // list.
  const Row rows[] = {
      {"@a(ssssusb) [] trailing", true},
      {"[" + good + "] x", true},
      {"", true},
      {"[(", true},
      {"@as ['x']", true},
      {"'x'", true},
      {"[('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', uint32 22, 'k', 'no')]", true},
      {"[('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', uint32 4294967296, 'k', false)]", true},
      {"[" + good + ", ('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', uint32 65536, 'k', false)]", false},
      {"[('11111111-2222-4333-8444-555555555555', 'n', 'h', 'u', uint32 4294967295, 'k', false)]", false},
      {"[" + good + ", ('not-a-uuid', 'n', 'h', 'u', uint32 22, 'k', false)]", false},
      {"[('11111111-2222-4333-8444-55555555555', 'n', 'h', 'u', uint32 22, 'k', false)]", false},
      // Not UTF-8: GLib's parser would fail without an error to pass on.
      {"[('11111111-2222-4333-8444-555555555555', 'n\xb1', 'h', 'u', uint32 22, 'k', false)]", false},
      {"[('{11111111-2222-4333-8444-555555555555}', 'n', 'h', 'u', uint32 22, 'k', false)]", false},
  };
  for (const Row& row : rows) {
    GError* error = nullptr;
    ProfileArray parsed(server_list_parse(row.text.c_str(), &error));
    EXPECT_FALSE(parsed) << row.text;
    ASSERT_NE(error, nullptr) << row.text;
    if (row.parser_error) {
      // The peer gets exactly what GLib's parser says about the text.
      GError* expected = nullptr;
      // The null end pointer makes GLib treat text after the value as an error, which is what the
      // first two rows expect.
      GVariant* v = g_variant_parse(G_VARIANT_TYPE("a(ssssusb)"), row.text.c_str(), nullptr, nullptr, &expected);
      ASSERT_EQ(v, nullptr) << row.text;
      EXPECT_EQ(error->domain, G_VARIANT_PARSE_ERROR) << row.text;
      EXPECT_EQ(error->code, expected->code) << row.text;
      EXPECT_STREQ(error->message, expected->message) << row.text;
      g_error_free(expected);
    } else {
      // These rows are told apart by domain and code as well as by the message, so a parse error
      // with similar words would not pass.
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA)) << row.text;
      EXPECT_STREQ(error->message, "Invalid server profile.") << row.text;
    }
    g_error_free(error);
  }
}

bool on_path(const char* program) {
  char* path = g_find_program_in_path(program);
  g_free(path);
  return path != nullptr;
}

// gsettings parses the printed text for a key of the same type and prints
// its stored value back the way GLib's tools print variants.
TEST(ServerListText, RoundTripThroughGsettings) {
  if (!on_path("glib-compile-schemas") || !on_path("gsettings"))
    GTEST_SKIP() << "glib-compile-schemas or gsettings missing";

  TempDir dir;
  // Defines one key of the list's type. glib-compile-schemas then writes its compiled form into
  // the same directory, where GSETTINGS_SCHEMA_DIR makes gsettings look for it.
  write_file(dir.file("org.ivrel.test.gschema.xml"),
             "<schemalist><schema id='org.ivrel.test' path='/org/ivrel/test/'>"
             "<key name='servers' type='a(ssssusb)'><default>[]</default></key>"
             "</schema></schemalist>\n");
  std::string out;
  ASSERT_EQ(run_command({"glib-compile-schemas", dir.path()}, &out), 0) << out;
  // The keyfile backend stores the value in a file below XDG_CONFIG_HOME. The set is therefore
  // still there for the separate process that does the get, and the settings of the user who runs
  // the tests are not touched.
  const std::map<std::string, std::string> env = {
      {"GSETTINGS_SCHEMA_DIR", dir.path()}, {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.file("config")}};

  std::string text = print(list_of_awkward().get());
  ASSERT_EQ(run_command({"gsettings", "set", "org.ivrel.test", "servers", text}, &out, env), 0) << out;
  std::string printed;
  ASSERT_EQ(run_command({"gsettings", "get", "org.ivrel.test", "servers"}, &printed, env), 0) << printed;
  ASSERT_FALSE(printed.empty());
  // The newline belongs to the tool's output and not to the value, and the comparison below is
  // exact.
  if (printed.back() == '\n') printed.pop_back();
  EXPECT_EQ(printed, text);

  // Equal text alone would not show that the launcher can read what another program printed, so it
  // is parsed as well.
  expect_awkward(printed);
  GError* error = nullptr;

  ProfileArray empty(server_profile_array_new());
  // The empty list goes the same way, because its text depends on the type annotation where the
  // others do not.
  ASSERT_EQ(run_command({"gsettings", "set", "org.ivrel.test", "servers", print(empty.get())}, &out, env), 0) << out;
  ASSERT_EQ(run_command({"gsettings", "get", "org.ivrel.test", "servers"}, &printed, env), 0) << printed;
  ProfileArray parsed_empty(server_list_parse(printed.c_str(), &error));
  ASSERT_TRUE(parsed_empty) << error->message;
  EXPECT_EQ(parsed_empty->len, 0u);
}

}  // namespace

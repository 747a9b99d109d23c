/*
 * Builds the WebKit view of a tab and answers the requests WebKit raises for it. The first
 * successful browser_web_view_new call creates the window's network session from a proxy URI and
 * keeps both on the window; later calls reuse that session and do not read the URI. Every view
 * gets its own content manager, which carries the injected scripts, and its own settings object.
 * The parsed URI has to stay on the window because browser_on_authenticate takes the user,
 * password, host and port from it when the proxy asks for credentials.
 */
#include "browser/web_view.h"

#include <errno.h>
#include <string.h>

#include "browser/page_api.h"
#include "browser/window.h"
#include "foundation/ui.h"

// Compared exactly with the identifiers WebKit lists. A name that the running WebKit does not have
// matches nothing and is passed over silently.
static const char* const kGpuFeatures[] = {"UseGPUProcessForWebGL", "AllowWebGLInWorkers", "OffscreenCanvas",
                                           "OffscreenCanvasInWorkers"};

// The features that need a GPU are switched on only with GPU rendering and a
// WebKit of at least 2.54.
static gboolean browser_gpu_features_wanted(const char* software_rendering, guint major, guint minor) {
  // Only the exact string "1" turns the features off. g_strcmp0 accepts NULL, so an unset variable
  // counts as GPU rendering being on.
  if (g_strcmp0(software_rendering, "1") == 0) return FALSE;
  // The minor number counts only within major 2: 2.54 and 3.0 pass, 2.53 does not.
  return major > 2 || (major == 2 && minor >= 54);
}

// The window's network session: storage under the server's profile id and
// the session's proxy for every host, loopback included.
static gboolean make_network_session(BrowserWindow* window, const char* proxy_uri) {
  // The profile id names the directory under both roots, so profiles with different ids keep
  // separate cookies and caches.
  char* data_dir = g_build_filename(window->context->data_dir, window->profile->id, NULL);
  char* cache_dir = g_build_filename(window->context->cache_dir, window->profile->id, NULL);
  // The && stops at the first failure, so errno still belongs to the failed call when the message
  // below reads it.
  gboolean ok = g_mkdir_with_parents(data_dir, 0700) == 0 && g_mkdir_with_parents(cache_dir, 0700) == 0;
  if (!ok) {
    browser_show_status(window, "Could not create browser storage", g_strerror(errno));
  } else {
    GError* error = NULL;
    // G_URI_FLAGS_HAS_PASSWORD makes GLib split the user info, so that user and password can be
    // read separately later. A URI that does not parse leaves proxy_uri NULL and no session is
    // made.
    window->proxy_uri = g_uri_parse(proxy_uri, G_URI_FLAGS_HAS_PASSWORD, &error);
    if (window->proxy_uri == NULL) {
      browser_show_status(window, "Could not load this page", error->message);
      g_error_free(error);
      ok = FALSE;
    }
  }
  if (ok) {
    // The window owns this reference until browser_window_free drops it.
    window->network_session = webkit_network_session_new(data_dir, cache_dir);
    webkit_website_data_manager_set_favicons_enabled(
        webkit_network_session_get_website_data_manager(window->network_session), TRUE);
    char* cookies = g_build_filename(data_dir, "cookies.sqlite", NULL);
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(window->network_session),
                                                 cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_free(cookies);
    // The credentials stay out of the settings: the proxy's challenge is
    // answered in browser_on_authenticate, and never stored.
    char* bare = g_uri_to_string_partial(window->proxy_uri, G_URI_HIDE_USERINFO);
    // NULL is the list of hosts to exempt: with none given, no host goes around the proxy.
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(bare, NULL);
    webkit_network_session_set_proxy_settings(window->network_session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    g_free(bare);
  }
  g_free(data_dir);
  g_free(cache_dir);
  return ok;
}

static WebKitSettings* make_settings(void) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Without GPU rendering, or on a WebKit that does not have them on by
  // default, WebKit's own defaults stand.
  if (browser_gpu_features_wanted(g_getenv("IVREL_VESK_SOFTWARE_RENDERING"), webkit_get_major_version(),
                                  webkit_get_minor_version())) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // Features are found by identifier, not by position. Each one belongs to the list, so the list
    // is released only after the loop.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      for (const char* wanted : kGpuFeatures)
        if (strcmp(webkit_feature_get_identifier(feature), wanted) == 0)
          webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
  }
  return settings;
}

// The page API in every page, and the compatibility script in pages on the
// tunnel and This PC domains; both before any script of the page runs.
static gboolean add_page_scripts(BrowserWindow* window, WebKitUserContentManager* content, const char* username) {
  char* text = page_api_script_new(username);
  // The two NULL lists set no limit on the page's URL, and ALL_FRAMES includes frames inside a
  // page.
  WebKitUserScript* script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  g_free(text);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GError* error = NULL;
  GBytes* bytes =
      g_resources_lookup_data(UI_RESOURCE_PREFIX "/LoopbackCompatibility.js", G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == NULL) {
    browser_show_status(window, "Could not load browser compatibility script", error->message);
    g_error_free(error);
    return FALSE;
  }
  gsize size = 0;
  const char* data = (const char*)g_bytes_get_data(bytes, &size);
  // A GBytes has a length but promises no terminator. The copy is a proper C string and stays
  // valid after the bytes are released.
  text = g_strndup(data, size);
  g_bytes_unref(bytes);
  // Here the allow list limits the script to the URL patterns in page_api_compatibility_hosts,
  // unlike the page API above.
  script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_api_compatibility_hosts, NULL);
  g_free(text);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return TRUE;
}

WebKitWebView* browser_web_view_new(BrowserWindow* window, const char* proxy_uri) {
  // The session is tested first, so a caller may pass NULL for proxy_uri once the window has one.
  if (window->network_session == NULL && (proxy_uri == NULL || !make_network_session(window, proxy_uri))) return NULL;
  const char* username = window->profile->username;
  // strlen counts bytes, not characters: 4096 bytes pass, 4097 do not.
  if (username == NULL || strlen(username) > BROWSER_USERNAME_MAX) {
    browser_show_status(window, "Could not create session context", "Allocation failed");
    return NULL;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!add_page_scripts(window, content, username)) {
    g_object_unref(content);
    return NULL;
  }
  WebKitSettings* settings = make_settings();
  // The session and the content manager can be set only while the view is constructed. The view
  // takes its own references, so the local ones are dropped right after.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", window->network_session,
                                            "user-content-manager", content, "settings", settings, NULL));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  return WEBKIT_WEB_VIEW(view);
}

// Returning FALSE leaves a request to WebKit's default handling, as for a challenge from a
// website. TRUE means it was answered here, with credentials or by cancelling.
gboolean browser_on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  if (!webkit_authentication_request_is_for_proxy(request) || window->proxy_uri == NULL) return FALSE;
  GUri* proxy = window->proxy_uri;
  // Credentials go out only on the first attempt, only for Basic, and only to the session's own
  // proxy. The cast keeps the port comparison signed, because g_uri_get_port gives -1 for a URI
  // without a port.
  if (!webkit_authentication_request_is_retry(request) &&
      webkit_authentication_request_get_scheme(request) == WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC &&
      g_strcmp0(webkit_authentication_request_get_host(request), g_uri_get_host(proxy)) == 0 &&
      (int)webkit_authentication_request_get_port(request) == g_uri_get_port(proxy)) {
    webkit_authentication_request_set_can_save_credentials(request, FALSE);
    const char* user = g_uri_get_user(proxy);
    const char* password = g_uri_get_password(proxy);
    // A credential needs strings, so a missing user or password is sent as an empty one.
    WebKitCredential* credential = webkit_credential_new(user != NULL ? user : "", password != NULL ? password : "",
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  // A retry means the proxy refused the session's own credentials: asking
  // again would only loop. The load then ends as cancelled, which alone
  // would leave a blank tab.
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab != NULL) tab->proxy_challenge_cancelled = TRUE;
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// Denies every request without asking the user; TRUE tells WebKit that it has been answered.
gboolean browser_on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer window) {
  webkit_permission_request_deny(request);
  return TRUE;
}

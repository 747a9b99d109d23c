#include "browser/page_policy.h"

#include <string.h>

#include "browser/page_rules.h"
#include "browser/window.h"

// Whether the user asked for this navigation: a gesture, or the address the
// window itself just loaded in the view (typed, home, an app link), or a
// redirect of a navigation the user asked for. Scripts can click links and
// open windows without a gesture; what they start must not reach the
// desktop or raise alerts.
static gboolean asked_by_user(BrowserTab* tab, WebKitNavigationAction* action, const char* uri) {
  if (webkit_navigation_action_is_user_gesture(action)) return TRUE;
  if (tab != NULL && webkit_navigation_action_is_redirect(action)) return tab->user_navigation;
  if (tab == NULL || tab->window_load_uri == NULL || strcmp(tab->window_load_uri, uri) != 0) return FALSE;
  g_clear_pointer(&tab->window_load_uri, g_free);
  return TRUE;
}

static void alert_if_asked(BrowserWindow* window, gboolean asked, const char* message, const char* detail) {
  if (asked) browser_alert(window->window, message, detail);
}

static gboolean decide_response(BrowserWindow* window, BrowserTab* tab, WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_mime_type_supported(decision)) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  alert_if_asked(window, tab != NULL && tab->user_navigation, "Cannot display this file",
                 "This Linux client cannot save downloads yet.");
  return TRUE;
}

// A new tab showing address, for a window asked for with a gesture.
static void open_in_new_tab(BrowserWindow* window, const WebAddress* address) {
  if (browser_tab_new(window, NULL)) browser_tab_load(window, window->current_view, address);
}

gboolean browser_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_response(window, tab, WEBKIT_RESPONSE_POLICY_DECISION(decision));

  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  gboolean new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  gboolean asked = asked_by_user(tab, action, uri);
  if (tab != NULL) tab->user_navigation = asked;

  gboolean clicked =
      new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const char* home = window->home_address != NULL ? window->home_address->url : NULL;
  if (clicked && webkit_navigation_action_is_user_gesture(action) && address_is_external_web(uri, home)) {
    webkit_policy_decision_ignore(decision);
    if (!browser_session_send(IPC_OPEN_LINK, 0, uri))
      browser_alert(window->window, "Could not open link", "The server connection process is unavailable.");
    return TRUE;
  }

  switch (page_uri_kind(uri)) {
    case PAGE_URI_APP_LINK: {
      webkit_policy_decision_ignore(decision);
      if (!webkit_navigation_action_is_user_gesture(action)) return TRUE;
      GError* error = NULL;
      WebAddress* address = address_parse_input(uri, NULL, &error);
      if (address == NULL) {
        browser_alert(window->window, "Cannot open this app link", error->message);
        g_error_free(error);
      } else if (new_window) {
        open_in_new_tab(window, address);
      } else {
        browser_tab_load(window, view, address);
      }
      address_free(address);
      return TRUE;
    }
    case PAGE_URI_FRAME_CONTENT:
      // Sub-frames built from inline content: nothing to refuse. A new
      // window cannot be one of them.
      if (!new_window) return FALSE;
      [[fallthrough]];
    case PAGE_URI_UNSUPPORTED:
      webkit_policy_decision_ignore(decision);
      alert_if_asked(window, asked, "Unsupported address", "This version opens HTTP, HTTPS, and Ivrel Dazi web apps.");
      return TRUE;
    case PAGE_URI_WEB:
      break;
  }
  if (!new_window) return FALSE;

  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action)) {
    WebAddress* address = address_parse_input(uri, NULL, NULL);
    if (address != NULL)
      open_in_new_tab(window, address);
    else if (browser_tab_new(window, NULL))
      webkit_web_view_load_uri(window->current_view, uri);  // about:blank
    address_free(address);
  }
  return TRUE;
}

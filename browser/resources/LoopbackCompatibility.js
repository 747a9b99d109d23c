// Pages served through the tunnel call their own server "localhost", which
// inside the sandbox is the browser itself. This script sends the page's own
// script calls to such URLs (fetch, Request, XMLHttpRequest, WebSocket,
// EventSource, sendBeacon) to the server instead, and shows the pseudo names
// in the page's text as the localhost names users expect. Links and forms
// are left alone: a page that builds its URLs from its own location already
// names the pseudo host.
//
// The build wraps this file in a function after the pseudo-domain constants
// it writes from foundation/pseudo_domains.h (IVREL_*): the names are never
// typed here.

function loopbackCompatibilityInstall() {
  if (window.__vadurUzorLoopbackCompatibilityInstalled) return;
  Object.defineProperty(window, '__vadurUzorLoopbackCompatibilityInstalled', {value: true});

  const thisPc = IVREL_THIS_PC_TLD;
  const serverLoopback = IVREL_LOOPBACK_PSEUDO_HOST;
  const aliasPrefix = IVREL_THIS_PC_LOOPBACK_PREFIX;

  function normaliseHost(host) {
    let h = String(host);
    if (h.startsWith('[')) h = h.slice(1);
    if (h.endsWith(']')) h = h.slice(0, -1);
    h = h.toLowerCase();
    while (h.endsWith('.')) h = h.slice(0, -1);
    return h;
  }

  function isThisPcHost(h) {
    return h === thisPc || h.endsWith('.' + thisPc);
  }

  function isLoopbackHost(h) {
    return h === 'localhost' || h === '127.0.0.1' || h.startsWith('127.') || h === '::1' || h === '0:0:0:0:0:0:0:1';
  }

  // The port of a This PC alias host (the alias prefix, a port, "." and the
  // This PC domain), or 0 when the host is none.
  function aliasPort(h) {
    const tail = '.' + thisPc;
    if (!h.startsWith(aliasPrefix) || !h.endsWith(tail)) return 0;
    const digits = h.slice(aliasPrefix.length, h.length - tail.length);
    if (!/^[1-9][0-9]{0,4}$/.test(digits)) return 0;
    const port = Number(digits);
    return port <= 65535 ? port : 0;
  }

  const pageHost = normaliseHost(window.location.hostname);
  if (!(isThisPcHost(pageHost) || pageHost === serverLoopback || pageHost.endsWith(IVREL_UNIX_SOCKET_SUFFIX) ||
        isLoopbackHost(pageHost)))
    return;

  // A URL object or string naming localhost, rewritten to reach the server
  // (or This PC's port); anything else comes back as it was.
  function rewriteUrl(input) {
    const isUrl = input instanceof URL;
    if (!isUrl && typeof input !== 'string') return input;
    let url;
    try {
      url = new URL(isUrl ? input.href : input, document.baseURI);
    } catch (e) {
      return input;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'ws:') return input;
    const host = normaliseHost(url.hostname);
    const alias = aliasPort(host) !== 0;
    if (alias && url.port === '') return input;
    if (!alias && !isLoopbackHost(host)) return input;
    const contextHost = alias ? host : pageHost;
    if (isThisPcHost(contextHost)) {
      const port = url.port === '' ? '80' : url.port;
      url.port = '';
      url.hostname = aliasPrefix + port + '.' + thisPc;
    } else {
      url.hostname = serverLoopback;
    }
    return isUrl ? url : url.href;
  }

  // A stand-in for a constructor whose URL argument is rewritten: the same
  // prototype (instanceof, subclasses), statics, name and length, and the
  // same TypeError when called without new.
  function wrapConstructor(Original, rewriteArguments) {
    const Wrapped = function () {
      if (new.target === undefined) return Original.apply(this, arguments);
      return Reflect.construct(Original, rewriteArguments(Array.from(arguments)), new.target);
    };
    Object.setPrototypeOf(Wrapped, Original);
    Object.defineProperty(Wrapped, 'name', {value: Original.name});
    Object.defineProperty(Wrapped, 'length', {value: Original.length});
    Object.defineProperty(Wrapped, 'prototype', {value: Original.prototype, writable: false});
    Object.defineProperty(Original.prototype, 'constructor', {value: Wrapped, writable: true, configurable: true});
    return Wrapped;
  }

  function replaceGlobal(name, value) {
    Object.defineProperty(window, name, {value: value, writable: true, configurable: true, enumerable: false});
  }

  function rewriteFirst(args) {
    if (args.length > 0) args[0] = rewriteUrl(args[0]);
    return args;
  }

  const OriginalRequest = window.Request;
  if (OriginalRequest) {
    replaceGlobal('Request', wrapConstructor(OriginalRequest, function (args) {
      return args.length > 0 && args[0] instanceof OriginalRequest ? args : rewriteFirst(args);
    }));
  }

  const originalFetch = window.fetch;
  if (originalFetch) {
    // Only a GET or HEAD Request is made again: any other carries a body
    // that a copy could not send.
    const fetch = function fetch(input, init) {
      const args = Array.from(arguments);
      if (OriginalRequest && input instanceof OriginalRequest) {
        if (input.method === 'GET' || input.method === 'HEAD') {
          const target = rewriteUrl(input.url);
          if (target !== input.url) args[0] = new OriginalRequest(target, input);
        }
      } else {
        rewriteFirst(args);
      }
      return originalFetch.apply(window, args);
    };
    replaceGlobal('fetch', fetch);
  }

  if (window.XMLHttpRequest) {
    const originalOpen = XMLHttpRequest.prototype.open;
    Object.defineProperty(XMLHttpRequest.prototype, 'open', {
      value: function open(method, url) {
        const args = Array.from(arguments);
        if (args.length > 1) args[1] = rewriteUrl(args[1]);
        return originalOpen.apply(this, args);
      },
      writable: true,
      configurable: true,
    });
  }

  for (const name of ['WebSocket', 'EventSource']) {
    if (window[name]) replaceGlobal(name, wrapConstructor(window[name], rewriteFirst));
  }

  if (window.Navigator && Navigator.prototype.sendBeacon) {
    const originalSendBeacon = Navigator.prototype.sendBeacon;
    Object.defineProperty(Navigator.prototype, 'sendBeacon', {
      value: function sendBeacon(url, data) {
        return originalSendBeacon.apply(this, rewriteFirst(Array.from(arguments)));
      },
      writable: true,
      configurable: true,
    });
  }

  // Display text: the pseudo names a page prints about itself read as the
  // localhost URLs the user knows.
  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }
  const end = '(?=[:/?#\\s"\'<>]|$)';
  const serverPattern = new RegExp('\\b(http|ws)://' + escapeRegExp(serverLoopback) + end, 'gi');
  const aliasPattern =
      new RegExp('\\b(http|ws)://' + escapeRegExp(aliasPrefix) + '([0-9]{1,5})\\.' + escapeRegExp(thisPc) + end, 'gi');
  const skippedParents = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);

  function fixTextNode(node) {
    const parent = node.parentNode;
    if (parent && parent.nodeType === Node.ELEMENT_NODE && skippedParents.has(parent.nodeName.toUpperCase())) return;
    const text = node.data;
    const lower = text.toLowerCase();
    if (!lower.includes(serverLoopback) && !lower.includes('.' + thisPc)) return;
    const fixed = text.replace(serverPattern, '$1://localhost').replace(aliasPattern, '$1://localhost:$2');
    // Unchanged text is not written back, so the observer's own changes end.
    if (fixed !== text) node.data = fixed;
  }

  function fixTree(root) {
    if (root.nodeType === Node.TEXT_NODE) {
      fixTextNode(root);
      return;
    }
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) fixTextNode(node);
  }

  function startDisplayText() {
    fixTree(document.documentElement);
    new MutationObserver(function (mutations) {
      for (const mutation of mutations) {
        if (mutation.type === 'characterData') fixTextNode(mutation.target);
        else for (const node of mutation.addedNodes) fixTree(node);
      }
    }).observe(document.documentElement, {childList: true, subtree: true, characterData: true});
  }

  if (document.documentElement) startDisplayText();
  else document.addEventListener('DOMContentLoaded', startDisplayText, {once: true});
}

loopbackCompatibilityInstall();

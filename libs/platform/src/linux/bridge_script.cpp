/*
 * Builds the JavaScript that links a page to the native side, by filling four placeholders of a
 * fixed template with quoted strings. In the page, the script stops unless it runs in the top
 * window of the expected origin and the message handler exists. Calls go out through invoke, which
 * posts the token, the command and its arguments as JSON text, then turns the JSON reply into a
 * value or a thrown error. Events come back through deliver, which drops a batch with another
 * token and passes the rest to the handlers that listen registered. Handlers of one event share
 * one native subscription, ended when the last of them is removed.
 */
#include "bridge_script.hpp"

#include <cstdio>

namespace platform::window {

namespace {

// @ORIGIN@, @TOKEN@, @HANDLER@ and @DELIVER@ are filled in. The handler
// reference is taken before the page runs, so a page that replaces
// window.webkit later cannot redirect the calls.
constexpr std::string_view kTemplate = R"JS((() => {
  'use strict';
  if (window.location.origin !== @ORIGIN@ || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[@HANDLER@];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = @TOKEN@;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('a command name must be a string');
    let text = '';
    if (args !== undefined && args !== null) {
      try { text = stringify(args); } catch (e) { return Promise.reject(String(e)); }
    }
    return post({ t: token, c: cmd, a: text }).then((reply) => {
      const answer = parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  };

  // event -> { entries: Set of { handler }, ready: Promise of the subscription }
  const subscriptions = new Map();
  const listen = async (event, handler) => {
    if (typeof event !== 'string') throw new TypeError('an event name must be a string');
    if (typeof handler !== 'function') throw new TypeError('a handler must be a function');
    let subscription = subscriptions.get(event);
    if (!subscription) {
      subscription = { entries: new Set(), ready: null };
      subscription.ready = invoke('plugin:event|listen', { event });
      subscriptions.set(event, subscription);
    }
    const entry = { handler };
    subscription.entries.add(entry);
    try {
      await subscription.ready;
    } catch (e) {
      subscription.entries.delete(entry);
      if (subscriptions.get(event) === subscription) subscriptions.delete(event);
      throw e;
    }
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      subscription.entries.delete(entry);
      if (subscription.entries.size === 0 && subscriptions.get(event) === subscription) {
        subscriptions.delete(event);
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  };

  const deliver = (key, batch) => {
    if (key !== token) return;
    for (const [event, payload] of batch) {
      const subscription = subscriptions.get(event);
      if (!subscription) continue;
      for (const entry of [...subscription.entries]) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    }
  };

  Object.defineProperty(window, @DELIVER@, { value: deliver });
  Object.defineProperty(window, '__TAVRINE__', { value: Object.freeze({ invoke, listen }) });
})();
)JS";

// The search goes on after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: it would match at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test for
        // control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':  // never "</script" in the text
                out += "\\u003c";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string bridge_script(std::string_view origin, std::string_view token) {
    // js_string adds the quotes, so the placeholders stand bare in the template. Each pass scans
    // the whole script, values put in earlier included, so a value must not contain the
    // placeholder of a later pass.
    std::string script(kTemplate);
    replace_all(script, "@ORIGIN@", js_string(origin));
    replace_all(script, "@TOKEN@", js_string(token));
    replace_all(script, "@HANDLER@", js_string(kMessageHandler));
    replace_all(script, "@DELIVER@", js_string(kDeliverFunction));
    return script;
}

}  // namespace platform::window

#include "host/bridge_script.hpp"

namespace qm::gtk {

namespace {

// Injected at document start, top frame only. The page's one way to reach the host.
constexpr const char* kScript = R"JS((() => {
  if (window.__quillmere) return;
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quillmere;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = '@TOKEN@';
  const listeners = new Map();
  const toError = (e) => (e instanceof Error ? e : new Error(typeof e === 'string' ? e : String(e)));
  const send = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ t: token, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(toError(e));
    }
    return post(text).then(
      (reply) => (reply === undefined || reply === null ? null : JSON.parse(reply)),
      (e) => { throw toError(e); });
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(payload, event); } catch (e) { console.error(e); }
    }
  };
  const api = {
    invoke(cmd, args) { return send(cmd, args); },
    listen(event, fn) {
      if (typeof fn !== 'function') throw new TypeError('listen needs a function');
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload, ev) => fn(payload, ev);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    ready() { send('shell:ready', {}).catch((e) => console.error(e)); },
    dialog: Object.freeze({
      open(options) { return send('shell:dialog.open', options || {}); },
      confirm(message, options) {
        return send('shell:dialog.confirm', Object.assign({}, options || {}, { message: String(message) }));
      },
    }),
    opener: Object.freeze({
      openUrl(url) { return send('shell:opener.open_url', { url: String(url) }).then(() => undefined); },
    }),
  };
  Object.defineProperty(api, '__deliver', {
    value: (batch) => { for (const [event, payload] of batch) dispatch(event, payload); },
    enumerable: false, writable: false, configurable: false,
  });
  Object.freeze(api);
  Object.defineProperty(window, '__quillmere', { value: api, enumerable: false, configurable: false, writable: false });
})();
)JS";

}  // namespace

// Copies kScript afresh and puts the token where the placeholder string stands, so every command
// the page sends carries it as t.
std::string bridge_script(const std::string& token) {
  std::string s = kScript;
  const std::string mark = "@TOKEN@";
  // Only the first occurrence is replaced, and kScript holds exactly one.
  s.replace(s.find(mark), mark.size(), token);
  return s;
}

}  // namespace qm::gtk

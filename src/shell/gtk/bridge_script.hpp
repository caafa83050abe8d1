#pragma once

namespace pennark::shell::gtk {

// Injected at document start: the global that marks the bridge and moves
// calls and events between the page and the host's message handler. Replies
// arrive as {ok, value} or {ok: false, error} so a refusal reaches the page
// as a plain text.
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PENNARK_HOST__ || !window.webkit || !window.webkit.messageHandlers.pennark) return;
  const handler = window.webkit.messageHandlers.pennark;
  const listeners = new Map();
  const bridge = {
    invoke(cmd, args) {
      return handler.postMessage({ cmd: String(cmd), args: args ?? {} }).then(
        (reply) => {
          if (reply && reply.ok === true) return reply.value ?? null;
          throw reply && typeof reply.error === "string" ? reply.error : "未知错误";
        },
        (failure) => {
          throw failure && failure.message ? failure.message : String(failure);
        });
    },
    listen(name, callback) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    emit(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, "__PENNARK_HOST__", { value: Object.freeze(bridge) });
})();)JS";

}  // namespace pennark::shell::gtk

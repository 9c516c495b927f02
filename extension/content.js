"use strict";
// Relays the page library's requests from this frame to the background, and each answer back
// to this frame only. Messages from other windows (frames, openers) are ignored: only the
// frame's own document can ask, and only it hears the answers.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const TAG = "kelvane";
  const origin = window.location.origin;
  const pending = new Set();
  let port = null;

  function post(message) {
    window.postMessage({ [TAG]: message.type, ...message }, origin);
  }

  function connect() {
    if (port) return port;
    port = api.runtime.connect({ name: TAG });
    port.onMessage.addListener((msg) => {
      if (!pending.delete(msg.seq)) return;
      post({ type: "answer", seq: msg.seq, answer: msg.answer, error: msg.error });
    });
    port.onDisconnect.addListener(() => {
      port = null;
      for (const seq of pending) {
        post({
          type: "answer",
          seq,
          error: { code: "extension", message: "The signing extension stopped before it answered" },
        });
      }
      pending.clear();
    });
    return port;
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!data || data[TAG] !== "request" || !Number.isSafeInteger(data.seq)) return;
    if (pending.has(data.seq)) return;
    const request = data.request ?? {};
    pending.add(data.seq);
    post({ type: "accepted", seq: data.seq });
    connect().postMessage({
      seq: data.seq,
      request: {
        stop: request.stop === true,
        function: typeof request.function === "string" ? request.function : "",
        params: request.params && typeof request.params === "object" ? request.params : undefined,
      },
    });
  });
})();

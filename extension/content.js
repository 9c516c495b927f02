// SPDX-License-Identifier: MIT
"use strict";
// Relays the page library's requests from this frame to the background, and each answer back
// to this frame only. Messages from other windows (frames, the parent, openers) are ignored:
// only the frame's own document can ask, and only it hears the answers. A frame of an opaque
// origin (sandboxed) is not served at all.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const TAG = "kelvane";
  const origin = window.origin;
  if (!origin || origin === "null" || origin !== window.location.origin) return;
  // seq -> { message, forwarded }: forwarded once the background gave it to the host.
  const pending = new Map();
  let port = null;
  let awake = null;

  function post(message) {
    window.postMessage({ [TAG]: message.type, ...message }, origin);
  }

  // Where this frame sits, for the consent question ("site B, inside site A").
  function ancestor() {
    const list = window.location.ancestorOrigins;
    return list && list.length ? list[list.length - 1] : undefined;
  }

  function connect() {
    if (port) return port;
    port = api.runtime.connect({ name: TAG });
    port.onMessage.addListener((msg) => {
      const request = pending.get(msg.seq);
      if (!request) return;
      if (msg.progress) {
        if (msg.progress.phase === "host") request.forwarded = true;
        post({ type: "progress", seq: msg.seq, progress: msg.progress });
        return;
      }
      pending.delete(msg.seq);
      idle();
      post({ type: "answer", seq: msg.seq, answer: msg.answer, error: msg.error, status: msg.status });
    });
    port.onDisconnect.addListener(() => {
      port = null;
      // The browser stops an idle background: what it had not yet given to the host is asked
      // again of the new one; what the host had is lost with the host's session.
      const again = [];
      for (const [seq, request] of pending) {
        if (request.forwarded) {
          pending.delete(seq);
          post({
            type: "answer",
            seq,
            error: { code: "extension", message: api.i18n.getMessage("errorExtensionStopped") },
          });
        } else {
          again.push(request);
        }
      }
      idle();
      if (again.length) {
        try {
          const p = connect();
          for (const request of again) p.postMessage(request.message);
        } catch (e) {
          // The extension itself is gone (disabled or updated): nothing answers any more.
          for (const [seq] of pending)
            post({ type: "answer", seq, error: { code: "extension", message: "The signing extension stopped" } });
          pending.clear();
        }
      }
    });
    return port;
  }

  // While a request waits (the user may take minutes to decide), a message now and then keeps
  // the background from being stopped as idle.
  function idle() {
    if (pending.size === 0 && awake !== null) {
      clearInterval(awake);
      awake = null;
    } else if (pending.size > 0 && awake === null) {
      awake = setInterval(() => port?.postMessage({}), 20000);
    }
  }

  const text = (v, n) => (typeof v === "string" ? v.slice(0, n) : undefined);

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!data || data[TAG] !== "request" || !Number.isSafeInteger(data.seq)) return;
    if (pending.has(data.seq)) return;
    const request = data.request ?? {};
    const message = {
      seq: data.seq,
      top: window.top === window ? undefined : ancestor(),
      request: {
        stop: request.stop === true,
        status: request.status === true,
        function: typeof request.function === "string" ? request.function : "",
        params: request.params && typeof request.params === "object" ? request.params : undefined,
        label: text(request.label, 200),
        library: text(request.library, 32),
      },
    };
    pending.set(data.seq, { message, forwarded: false });
    idle();
    post({ type: "accepted", seq: data.seq });
    connect().postMessage(message);
  });
})();

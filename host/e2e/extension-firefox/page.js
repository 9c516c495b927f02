// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: one request through the host, answered as the host's JSON object or as
// {"nativeError": "..."} when the browser reports a channel error.
window.sendToHost = (request) =>
  browser.runtime
    .sendNativeMessage("com.kelvane.tarvel", request)
    .catch((e) => ({ nativeError: String(e && e.message ? e.message : e) }));
// Several requests through one host session (one port), as in the Chromium test extension.
window.sessionToHost = (requests, count) =>
  new Promise((resolve) => {
    const frames = [];
    const port = browser.runtime.connectNative("com.kelvane.tarvel");
    port.onMessage.addListener((frame) => {
      frames.push(frame);
      if (frames.length === count) {
        port.disconnect();
        resolve(frames);
      }
    });
    port.onDisconnect.addListener((p) => {
      resolve(frames.concat([{ nativeError: p.error ? p.error.message : "disconnected" }]));
    });
    for (const r of requests) port.postMessage(r);
  });
window.helpersReady = true;

// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: one request through the host, answered as the host's JSON object or as
// {"nativeError": "..."} when the browser reports a channel error.
const HOST = "com.kelvane.tarvel";
const api = typeof browser !== "undefined" ? browser : chrome;

self.sendToHost = (request) =>
  new Promise((resolve) => {
    try {
      api.runtime.sendNativeMessage(HOST, request, (answer) => {
        const err = api.runtime.lastError;
        resolve(err ? { nativeError: err.message } : answer);
      });
    } catch (e) {
      resolve({ nativeError: String(e) });
    }
  });

// Several requests through one host session (one port): the frames the host wrote, in order,
// once count of them arrived, or with {nativeError} when the channel ended first.
self.sessionToHost = (requests, count) =>
  new Promise((resolve) => {
    const frames = [];
    const port = api.runtime.connectNative(HOST);
    port.onMessage.addListener((frame) => {
      frames.push(frame);
      if (frames.length === count) {
        port.disconnect();
        resolve(frames);
      }
    });
    port.onDisconnect.addListener(() => {
      const err = api.runtime.lastError;
      resolve(frames.concat([{ nativeError: err ? err.message : "disconnected" }]));
    });
    for (const r of requests) port.postMessage(r);
  });

self.helpersReady = true;

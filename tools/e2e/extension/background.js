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

self.helpersReady = true;

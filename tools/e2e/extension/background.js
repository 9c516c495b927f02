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

// Several requests over one port, so one host session: the answers in order, the last one
// {"nativeError": "..."} when the channel closed early.
self.sessionWithHost = (requests) =>
  new Promise((resolve) => {
    const answers = [];
    let port;
    try {
      port = api.runtime.connectNative(HOST);
    } catch (e) {
      resolve([{ nativeError: String(e) }]);
      return;
    }
    port.onMessage.addListener((answer) => {
      answers.push(answer);
      if (answers.length < requests.length) {
        port.postMessage(requests[answers.length]);
      } else {
        port.disconnect();
        resolve(answers);
      }
    });
    port.onDisconnect.addListener(() => {
      if (answers.length < requests.length) {
        const err = api.runtime.lastError;
        answers.push({ nativeError: err ? err.message : "disconnected" });
        resolve(answers);
      }
    });
    port.postMessage(requests[0]);
  });

self.helpersReady = true;

// Test helper: one request through the host, answered as the host's JSON object or as
// {"nativeError": "..."} when the browser reports a channel error.
window.sendToHost = (request) =>
  browser.runtime
    .sendNativeMessage("com.kelvane.tarvel", request)
    .catch((e) => ({ nativeError: String(e && e.message ? e.message : e) }));
// Several requests over one port, so one host session: the answers in order, the last one
// {"nativeError": "..."} when the channel closed early.
window.sessionWithHost = (requests) =>
  new Promise((resolve) => {
    const answers = [];
    const port = browser.runtime.connectNative("com.kelvane.tarvel");
    port.onMessage.addListener((answer) => {
      answers.push(answer);
      if (answers.length < requests.length) {
        port.postMessage(requests[answers.length]);
      } else {
        port.disconnect();
        resolve(answers);
      }
    });
    port.onDisconnect.addListener((p) => {
      if (answers.length < requests.length) {
        answers.push({ nativeError: String(p.error ? p.error.message : "disconnected") });
        resolve(answers);
      }
    });
    port.postMessage(requests[0]);
  });
window.helpersReady = true;

// Test helper: one request through the host, answered as the host's JSON object or as
// {"nativeError": "..."} when the browser reports a channel error.
window.sendToHost = (request) =>
  browser.runtime
    .sendNativeMessage("com.kelvane.tarvel", request)
    .catch((e) => ({ nativeError: String(e && e.message ? e.message : e) }));
window.helpersReady = true;

"use strict";
// The extension's background: one native-messaging port to the host per tab, opened on the
// tab's first request and closed with the tab, so that a tab's requests run in order in one
// host session. A site's requests reach the host only once the user allowed that site in the
// extension's own window; the stop and version requests need no consent.

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "com.kelvane.tarvel";
const CONSENT_PAGE = "consent.html";
const NO_CONSENT = new Set(["getversion"]);

// --- consent per site ---------------------------------------------------------------------

async function storedSites() {
  const { sites } = await api.storage.local.get("sites");
  return sites ?? {};
}

async function rememberSite(origin, allowed) {
  const sites = await storedSites();
  sites[origin] = { allowed, decided: new Date().toISOString() };
  await api.storage.local.set({ sites });
}

// origin -> { promise, resolve, windowId }: one question per site at a time.
const questions = new Map();

async function consentFor(origin) {
  const site = (await storedSites())[origin];
  if (site) return site.allowed === true;
  let question = questions.get(origin);
  if (!question) {
    question = {};
    question.promise = new Promise((resolve) => (question.resolve = resolve));
    questions.set(origin, question);
    const url = api.runtime.getURL(CONSENT_PAGE + "?origin=" + encodeURIComponent(origin));
    try {
      const win = await api.windows.create({ url, type: "popup", width: 480, height: 300 });
      question.windowId = win.id;
    } catch (e) {
      answerQuestion(origin, false, false);
    }
  }
  return question.promise;
}

function answerQuestion(origin, allowed, remember) {
  const question = questions.get(origin);
  if (!question) return;
  questions.delete(origin);
  const done = remember ? rememberSite(origin, allowed) : Promise.resolve();
  done.finally(() => question.resolve(allowed));
}

api.runtime.onMessage.addListener((msg, sender) => {
  // Only the extension's own consent page answers a question.
  const page = api.runtime.getURL(CONSENT_PAGE);
  if (sender.id !== api.runtime.id || !sender.url || !sender.url.startsWith(page)) return;
  if (msg && typeof msg.origin === "string" && typeof msg.allowed === "boolean") {
    answerQuestion(msg.origin, msg.allowed, true);
  }
});

// A consent window closed without an answer refuses this time and asks again next time.
api.windows.onRemoved.addListener((windowId) => {
  for (const [origin, question] of questions) {
    if (question.windowId === windowId) answerQuestion(origin, false, false);
  }
});

// --- one host session per tab -------------------------------------------------------------

function hostError(text) {
  const missing = /not found|no such native application|manifest/i.test(text);
  return missing
    ? {
        code: "host-missing",
        message:
          "The signing host Tarvel is not installed or not registered for this browser " +
          "(run Tarvel --install): " + text,
      }
    : { code: "host-exited", message: "The signing host Tarvel ended before it answered: " + text };
}

class Session {
  constructor(tabId) {
    this.tabId = tabId;
    this.port = null;
    this.next = 0;
    this.waiting = []; // in the order sent: { id, reply }
    this.parts = new Map(); // id -> texts received so far
    this.queue = Promise.resolve();
  }

  open() {
    if (this.port) return this.port;
    this.port = api.runtime.connectNative(HOST);
    this.port.onMessage.addListener((msg) => this.received(msg));
    this.port.onDisconnect.addListener((port) => {
      const error = port.error ?? api.runtime.lastError;
      this.ended(hostError(error?.message ?? "the connection closed"));
    });
    return this.port;
  }

  send(request, reply) {
    if (request.stop && !this.port) {
      // No host runs for this tab: nothing to stop.
      sessions.delete(this.tabId);
      reply({ answer: { text: "Stopping programm" } });
      return;
    }
    const port = this.open();
    const id = request.stop ? null : "k" + ++this.next;
    this.waiting.push({ id, reply });
    try {
      port.postMessage(
        request.stop
          ? { text: "#STOP#" }
          : { id, function: request.function, params: request.params ?? {}, Parts: 1 },
      );
    } catch (e) {
      this.ended(hostError(String(e?.message ?? e)));
      return;
    }
    // The host ends after the stop answer: later requests go to a new session.
    if (request.stop && sessions.get(this.tabId) === this) sessions.delete(this.tabId);
  }

  received(msg) {
    if (msg && typeof msg.part === "number" && typeof msg.data === "string") {
      const texts = this.parts.get(msg.id) ?? [];
      texts.push(msg.data);
      if (texts.length < msg.parts) {
        this.parts.set(msg.id, texts);
        return;
      }
      this.parts.delete(msg.id);
      try {
        msg = JSON.parse(texts.join(""));
      } catch (e) {
        msg = { id: msg.id, result: { success: "0", message: "The host's answer in parts did not join" } };
      }
    }
    // The host answers in order; an answer without an id of ours (the stop answer) is the
    // oldest request's.
    let at = this.waiting.findIndex((w) => w.id !== null && w.id === msg?.id);
    if (at < 0) at = 0;
    const [waiter] = this.waiting.splice(at, 1);
    waiter?.reply({ answer: msg });
  }

  ended(error) {
    this.port = null;
    if (sessions.get(this.tabId) === this) sessions.delete(this.tabId);
    const waiting = this.waiting;
    this.waiting = [];
    this.parts.clear();
    for (const w of waiting) w.reply({ error });
  }

  close() {
    if (this.port) this.port.disconnect();
    this.ended({ code: "tab-closed", message: "The tab was closed" });
  }
}

const sessions = new Map();

function sessionOf(tabId) {
  let session = sessions.get(tabId);
  if (!session) {
    session = new Session(tabId);
    sessions.set(tabId, session);
  }
  return session;
}

api.tabs.onRemoved.addListener((tabId) => {
  sessions.get(tabId)?.close();
});

// --- requests from the content scripts ----------------------------------------------------

function originOf(sender) {
  if (sender.origin && sender.origin !== "null") return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return null;
  }
}

api.runtime.onConnect.addListener((port) => {
  const sender = port.sender ?? {};
  const tabId = sender.tab?.id;
  const origin = originOf(sender);
  if (port.name !== "kelvane" || tabId === undefined || !origin) {
    port.disconnect();
    return;
  }
  let open = true;
  port.onDisconnect.addListener(() => (open = false));
  port.onMessage.addListener(({ seq, request } = {}) => {
    if (!request) return;
    const reply = (message) => {
      if (open) port.postMessage({ seq, ...message });
    };
    // Folded as the host folds function names: A-Z only.
    const name = String(request.function).replace(/[A-Z]/g, (c) => c.toLowerCase());
    const free = request.stop === true || NO_CONSENT.has(name);
    // Requests of a tab keep their order, also while one of them waits for the user.
    const session = sessionOf(tabId);
    session.queue = session.queue.then(async () => {
      if (!free && !(await consentFor(origin))) {
        reply({
          error: {
            code: "refused",
            message: "The user has not allowed " + origin + " to use the signing certificates",
          },
        });
        return;
      }
      sessionOf(tabId).send(request, reply);
    });
  });
});

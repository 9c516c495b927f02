// SPDX-License-Identifier: MIT
"use strict";
// The extension's background: one native-messaging port to the host per tab and frame origin,
// opened on that origin's first request in the tab and closed with the tab, so that a site's
// requests run in order in a host session of its own: files picked, the PIN, the chosen
// certificate and parameters never reach another origin framed in the same tab. A site's
// requests reach the host only once the user (or the organisation's policy) allowed the site,
// and each signature only once the user confirmed it; the stop, version and status requests
// need no consent.

if (typeof importScripts === "function") importScripts("sites.js");

const api = kvApi;
const HOST = "com.kelvane.tarvel";
const NO_CONSENT = new Set(["getversion"]);
// Every request named sign* uses a key, so it is confirmed, except these.
const NOT_SIGNING = new Set(["signconvertcreatecontext"]);

// Folded as the host folds function names: A-Z only.
function fold(name) {
  return String(name).replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// --- windows that ask the user --------------------------------------------------------------

// One open question per key; the windows that are open are also kept in the session storage,
// so that a background started anew (the browser stops an idle one) takes the user's answer
// to a window the old one opened instead of opening a second.
const asking = new Map(); // key -> { promise, resolve, windowId }

async function openWindows() {
  try {
    return (await api.storage.session.get("asking")).asking ?? {};
  } catch (e) {
    return {};
  }
}

// One change at a time: each reads what the one before wrote.
let keeping = Promise.resolve();

function keepWindow(key, windowId) {
  keeping = keeping.then(async () => {
    try {
      const all = await openWindows();
      if (windowId === undefined) delete all[key];
      else all[key] = windowId;
      await api.storage.session.set({ asking: all });
    } catch (e) {
      // Without the session storage a new background asks again.
    }
  });
  return keeping;
}

function ask(key, page, size) {
  let question = asking.get(key);
  if (question) return question.promise;
  question = {};
  question.promise = new Promise((resolve) => (question.resolve = resolve));
  asking.set(key, question);
  (async () => {
    const earlier = (await openWindows())[key];
    if (earlier !== undefined) {
      try {
        await api.windows.get(earlier);
        question.windowId = earlier;
        return;
      } catch (e) {
        // That window is gone.
      }
    }
    const win = await api.windows.create({ url: api.runtime.getURL(page), type: "popup", ...size });
    question.windowId = win.id;
    await keepWindow(key, win.id);
  })().catch(() => answer(key, null));
  return question.promise;
}

// value null: the window was closed without an answer.
function answer(key, value) {
  const question = asking.get(key);
  asking.delete(key);
  keepWindow(key, undefined);
  question?.resolve(value);
}

api.windows.onRemoved.addListener(async (windowId) => {
  for (const [key, question] of asking) if (question.windowId === windowId) answer(key, null);
  const all = await openWindows();
  for (const [key, id] of Object.entries(all)) if (id === windowId) keepWindow(key, undefined);
});

function fromOwnPage(sender, page) {
  return sender.id === api.runtime.id && typeof sender.url === "string" &&
    sender.url.startsWith(api.runtime.getURL(page));
}

// --- consent per site -----------------------------------------------------------------------

function siteName(origin, top) {
  return top && top !== origin ? kvText("siteInside", [origin, top]) : origin;
}

// { allowed } or { allowed: false, reason: "refused" | "revoked" | "blocked" | "dismissed" }.
// The user's answers being stored: a request asks for the site's state after them.
let storing = Promise.resolve();

async function consentFor(origin, top) {
  await storing;
  const site = await kvSiteState(origin);
  if (site.state === "allowed") return { allowed: true, confirm: site.confirm };
  if (site.state !== "ask") return { allowed: false, reason: site.state };
  const query = "?origin=" + encodeURIComponent(origin) + (top && top !== origin ? "&top=" + encodeURIComponent(top) : "");
  const got = await ask("consent " + origin, "consent.html" + query, { width: 520, height: 340 });
  if (got === null) return { allowed: false, reason: "dismissed" };
  // Stored before the next request of the site asks for it.
  await got.stored.catch(() => {});
  return got.allowed ? { allowed: true, confirm: true } : { allowed: false, reason: "refused" };
}

api.runtime.onMessage.addListener((msg, sender) => {
  if (!msg || typeof msg !== "object") return;
  if (msg.type === "consent" && fromOwnPage(sender, "consent.html") && typeof msg.origin === "string" &&
      typeof msg.allowed === "boolean") {
    // Answered at once: the window closes right after this message.
    const stored = storing.then(() => kvSetSite(msg.origin, { allowed: msg.allowed })).catch(() => {});
    storing = stored;
    answer("consent " + msg.origin, { allowed: msg.allowed, stored });
  } else if (msg.type === "confirm" && fromOwnPage(sender, "confirm.html") && typeof msg.key === "string") {
    answer(msg.key, { sign: msg.sign === true, trust: msg.trust === true });
  }
});

// A site the user allows anew, refuses or withdraws signs with confirmation again.
api.storage.onChanged.addListener((changes, area) => {
  if (area !== "local" || !changes.sites) return;
  const before = changes.sites.oldValue ?? {};
  const after = changes.sites.newValue ?? {};
  for (const key of trusted) {
    const origin = key.slice(key.indexOf(" ") + 1);
    if (JSON.stringify(before[origin]) !== JSON.stringify(after[origin])) trusted.delete(key);
  }
});

// --- confirmation of each signature ---------------------------------------------------------

// Tab and origin keys whose user said "don't ask again until the tab closes".
const trusted = new Set();

function base64Bytes(text) {
  try {
    const binary = atob(String(text).replace(/[\r\n\s]/g, ""));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch (e) {
    return null;
  }
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// What the window shows of a signing request: the certificate (asked of the site's own host
// session, so the number means what the host will use), the document's name, its hash and size.
async function describe(session, request) {
  const params = request.params ?? {};
  const shown = { function: String(request.function) };
  const index = params.CertIndex;
  shown.certificate = kvText("certificateNumber", [String(index)]);
  const cert = await session.internal("GetCertificate", { Index: index }).catch(() => null);
  const r = cert?.result;
  if (r && r.success === "1") {
    shown.certificate = r.Subject;
    shown.issuer = r.Issuer;
    shown.serial = r.SerialNumber;
    shown.validTo = r.EndDate;
  }
  const name = params.DocName ?? (typeof params.SrcFile === "string" ? params.SrcFile.split("/").pop() : undefined);
  if (typeof name === "string" && name) shown.name = name;
  if (request.label) shown.label = request.label;
  if (typeof params.B64Hash === "string") {
    const hash = base64Bytes(params.B64Hash);
    shown.hash = hash ? hex(hash) : params.B64Hash;
    return shown;
  }
  const payload = [params.B64Data, params.B64Xml, params.Xml].find((v) => typeof v === "string" && v !== "");
  if (payload !== undefined) {
    // Markup given as it is (B64Xml and Xml may be either) counts as its UTF-8 bytes.
    const bytes = (payload !== params.Xml && base64Bytes(payload)) || new TextEncoder().encode(payload);
    shown.size = bytes.length;
    shown.sha256 = hex(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)));
  }
  return shown;
}

// true when the user lets this signature go to the host.
async function confirmed(session, request, top) {
  if (trusted.has(session.key)) return true;
  const shown = await describe(session, request);
  shown.site = siteName(session.origin, top);
  // A key of its own: a window a stopped background left open never answers this request.
  const key = "confirm " + crypto.randomUUID();
  const page = "confirm.html?key=" + encodeURIComponent(key) + "#" + encodeURIComponent(JSON.stringify(shown));
  const choice = await ask(key, page, { width: 560, height: 460 });
  if (!choice?.sign) return false;
  if (choice.trust) trusted.add(session.key);
  return true;
}

// --- one host session per tab and origin ----------------------------------------------------

function hostError(text) {
  const missing = /not found|no such native application|manifest/i.test(text);
  return missing
    ? { code: "host-missing", message: kvText("errorHostMissing", [text]) }
    : { code: "host-exited", message: kvText("errorHostExited", [text]) };
}

// The versions' numbers compared: negative when a is older than b.
function compareVersions(a, b) {
  const x = String(a).split(".").map(Number);
  const y = String(b).split(".").map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d) return d;
  }
  return 0;
}

class Session {
  constructor(key, tabId, origin) {
    this.key = key;
    this.tabId = tabId;
    this.origin = origin;
    this.port = null;
    this.next = 0;
    this.waiting = []; // in the order sent: { id, reply, progress }
    this.parts = new Map(); // id -> texts received so far
    this.queue = Promise.resolve();
    this.version = null; // the host's version, once asked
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

  // reply({ answer } | { error }); progress({ part, parts }) as an answer in parts arrives.
  send(request, reply, progress) {
    if (this.closed) {
      // The tab closed while the user was deciding: no host starts for it.
      reply({ error: { code: "tab-closed", message: kvText("errorTabClosed") } });
      return;
    }
    if (request.stop && !this.port) {
      // No host runs for this origin in this tab: nothing to stop.
      if (sessions.get(this.key) === this) sessions.delete(this.key);
      reply({ answer: { text: "Stopping programm" } });
      return;
    }
    const port = this.open();
    const id = request.stop ? null : "k" + ++this.next;
    this.waiting.push({ id, reply, progress });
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
    if (request.stop && sessions.get(this.key) === this) sessions.delete(this.key);
  }

  // A request of the extension's own in this session: answers the host's answer object.
  internal(functionName, params = {}) {
    return new Promise((resolve, reject) =>
      this.send({ function: functionName, params }, (m) => (m.error ? reject(m.error) : resolve(m.answer))),
    );
  }

  async hostVersion() {
    if (!this.version) {
      const answer = await this.internal("getVersion");
      this.version = answer?.result?.version ?? "";
    }
    return this.version;
  }

  received(msg) {
    if (msg && typeof msg.part === "number" && typeof msg.data === "string") {
      const texts = this.parts.get(msg.id) ?? [];
      texts.push(msg.data);
      if (texts.length < msg.parts) {
        this.parts.set(msg.id, texts);
        this.waiting.find((w) => w.id === msg.id)?.progress?.({ part: texts.length, parts: msg.parts });
        return;
      }
      this.parts.delete(msg.id);
      try {
        msg = JSON.parse(texts.join(""));
      } catch (e) {
        msg = { id: msg.id, result: { success: "0", message: kvText("errorPartsJoin") } };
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
    this.version = null;
    if (sessions.get(this.key) === this) sessions.delete(this.key);
    const waiting = this.waiting;
    this.waiting = [];
    this.parts.clear();
    for (const w of waiting) w.reply({ error });
  }

  close() {
    this.closed = true;
    if (this.port) this.port.disconnect();
    this.ended({ code: "tab-closed", message: kvText("errorTabClosed") });
  }
}

const sessions = new Map(); // "tab origin" -> Session

function sessionOf(tabId, origin) {
  const key = tabId + " " + origin;
  let session = sessions.get(key);
  if (!session) {
    session = new Session(key, tabId, origin);
    sessions.set(key, session);
  }
  return session;
}

api.tabs.onRemoved.addListener((tabId) => {
  for (const session of [...sessions.values()]) if (session.tabId === tabId) session.close();
  for (const key of [...trusted]) if (key.startsWith(tabId + " ")) trusted.delete(key);
});

// --- requests from the content scripts ------------------------------------------------------

function originOf(url) {
  try {
    const origin = new URL(url).origin;
    return origin === "null" ? null : origin;
  } catch (e) {
    return null;
  }
}

// A frame's own origin: an opaque one (a sandboxed frame) gets no session.
function senderOrigin(sender) {
  if (sender.origin !== undefined) return sender.origin === "null" ? null : sender.origin;
  return originOf(sender.url);
}

// The origin of the page the frame is in: the tab's address, else what the frame's content
// script saw of its ancestors.
function topOrigin(sender, origin, reported) {
  if (sender.frameId === 0) return origin;
  return originOf(sender.tab?.url) ?? (typeof reported === "string" ? originOf(reported) : null) ?? "?";
}

async function handle(session, request, top, reply, progress) {
  if (request.status) {
    const status = { extension: api.runtime.getManifest().version };
    try {
      status.host = await session.hostVersion();
    } catch (error) {
      status.hostError = error;
    }
    reply({ status });
    return;
  }
  const name = fold(request.function);
  if (request.stop !== true && !NO_CONSENT.has(name)) {
    progress({ phase: "consent" });
    const consent = await consentFor(session.origin, top);
    if (!consent.allowed) {
      const text = { refused: "errorRefused", dismissed: "errorRefused", revoked: "errorRevoked", blocked: "errorBlocked" };
      reply({ error: { code: "refused", reason: consent.reason, message: kvText(text[consent.reason], [session.origin]) } });
      return;
    }
    if (typeof request.library === "string") {
      let version;
      try {
        version = await session.hostVersion();
      } catch (error) {
        reply({ error });
        return;
      }
      // A host that gives no version is not refused on a guess.
      if (version && compareVersions(version, request.library) < 0) {
        reply({ error: { code: "update", message: kvText("errorUpdate", [version, request.library]) } });
        return;
      }
    }
    if (name.startsWith("sign") && !NOT_SIGNING.has(name) && consent.confirm) {
      progress({ phase: "confirm" });
      if (!(await confirmed(session, request, top))) {
        reply({ error: { code: "declined", message: kvText("errorDeclined", [session.origin]) } });
        return;
      }
    }
  }
  progress({ phase: "host" });
  session.send(request, reply, (p) => progress({ phase: "receiving", ...p }));
}

api.runtime.onConnect.addListener((port) => {
  const sender = port.sender ?? {};
  const tabId = sender.tab?.id;
  const origin = senderOrigin(sender);
  if (port.name !== "kelvane" || tabId === undefined || !origin) {
    port.disconnect();
    return;
  }
  let open = true;
  port.onDisconnect.addListener(() => (open = false));
  port.onMessage.addListener(({ seq, request, top } = {}) => {
    // A message without a request keeps the background awake while the user decides.
    if (!request) return;
    const post = (message) => {
      if (open) port.postMessage({ seq, ...message });
    };
    const reply = (message) => post({ done: true, ...message });
    const progress = (p) => post({ progress: p });
    // Requests of an origin in a tab keep their order, also while one waits for the user.
    const session = sessionOf(tabId, origin);
    const frameTop = topOrigin(sender, origin, top);
    session.queue = session.queue.then(() =>
      handle(sessionOf(tabId, origin), request, frameTop, reply, progress).catch((e) =>
        reply({ error: { code: "extension", message: String(e?.message ?? e) } }),
      ),
    );
  });
});

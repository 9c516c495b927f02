// SPDX-License-Identifier: MIT
// Kelvane page library: signs through the Kelvane browser extension and the host Tarvel.
//
//   import * as kelvane from "kelvane";           // or "./kelvane.js" served by your site
//   const certs = await kelvane.certificates();
//   const signature = await kelvane.signData(bytes, certs[0].index, { detached: true });
//
// Every function answers a promise. A failure rejects with a KelvaneError whose message is the
// host's "message" (or the extension's own text) and whose code says where it failed.

const TAG = "kelvane";
// The library's version, the system's own: a host older than this gives the "update" error.
export const libraryVersion = "2.2.0";
let nextSeq = 1;
const waiting = new Map(); // seq -> { resolve, reject, timer, timeout, accepted, onProgress }

export class KelvaneError extends Error {
  // code: "host" (the host answered "success" "0"; result holds its answer), "refused" (the
  // site may not sign: reason "refused", "revoked", "blocked" or "dismissed"), "declined" (the
  // user declined this one signature), "update" (the host is older than this library),
  // "no-extension", "timeout", "host-missing", "host-exited", "tab-closed", "extension".
  constructor(message, code, result = undefined, reason = undefined) {
    super(message);
    this.name = "KelvaneError";
    this.code = code;
    this.result = result;
    if (reason !== undefined) this.reason = reason;
  }
}

// How long a request may take (the user may be choosing a certificate or typing a PIN), and
// how long the extension has to take a request before it counts as not installed.
export const defaults = { timeout: 5 * 60 * 1000, extensionTimeout: 3000 };

function settle(seq, fn) {
  const w = waiting.get(seq);
  if (!w) return;
  waiting.delete(seq);
  clearTimeout(w.timer);
  fn(w);
  tell(w, { phase: "done" });
}

function tell(w, progress) {
  if (typeof w.onProgress !== "function") return;
  try {
    w.onProgress(progress);
  } catch (e) {
    // The page's callback does not decide the request.
  }
}

function restartTimer(seq, w) {
  clearTimeout(w.timer);
  w.timer = setTimeout(
    () => settle(seq, (x) => x.reject(new KelvaneError("The signing request timed out", "timeout"))),
    w.timeout,
  );
}

window.addEventListener("message", (event) => {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || !waiting.has(data.seq)) return;
  const w = waiting.get(data.seq);
  if (data[TAG] === "accepted") {
    w.accepted = true;
    restartTimer(data.seq, w);
    tell(w, { phase: "accepted" });
  } else if (data[TAG] === "progress" && data.progress && typeof data.progress === "object") {
    // The user answering a window or the host sending parts: the time starts anew.
    if (w.accepted) restartTimer(data.seq, w);
    const { phase, part, parts } = data.progress;
    tell(w, typeof part === "number" ? { phase, part, parts } : { phase });
  } else if (data[TAG] === "answer") {
    settle(data.seq, (x) => {
      const e = data.error;
      if (e) x.reject(new KelvaneError(String(e.message), String(e.code), undefined, e.reason));
      else x.resolve(data.status ?? data.answer);
    });
  }
});

// One request through the extension; answers the host's whole answer object.
// options.onProgress({ phase, part, parts }) hears how it goes: "accepted" (the extension took
// it), "consent" and "confirm" (waiting for the user), "host" (the host has it), "receiving"
// (part of parts of a large answer arrived), "done".
function send(request, options = {}) {
  const seq = nextSeq++;
  const timeout = options.timeout ?? defaults.timeout;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () =>
        settle(seq, (w) =>
          w.reject(
            new KelvaneError(
              "The Kelvane signing extension is not installed or not enabled for this site",
              "no-extension",
            ),
          ),
        ),
      options.extensionTimeout ?? defaults.extensionTimeout,
    );
    waiting.set(seq, { resolve, reject, timer, timeout, accepted: false, onProgress: options.onProgress });
    const message = { ...request, library: libraryVersion };
    if (typeof options.name === "string") message.label = options.name;
    window.postMessage({ [TAG]: "request", seq, request: message }, window.location.origin);
  });
}

// true while a request of this page waits for its answer.
export function busy() {
  return waiting.size > 0;
}

// Any host request by name: answers its "result" object; rejects when "success" is "0".
export async function call(functionName, params = {}, options = {}) {
  const answer = await send({ function: functionName, params }, options);
  const result = answer?.result;
  if (!result || typeof result !== "object")
    throw new KelvaneError("The host's answer has no result", "host", answer);
  if (result.success === "0")
    throw new KelvaneError(result.message || "The host could not do " + functionName, "host", result);
  return result;
}

// Ends this site's host session in the tab (its PIN and picked files are forgotten); needs no
// consent, and never ends another site's session.
export async function stop(options = {}) {
  return send({ stop: true }, options);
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

// Whether the extension and the host are there, and their versions; never asks the user and
// never rejects for a missing part: { library, extension: { version } | null, host: { version }
// | null, hostError: { code, message } (when the host did not answer), update: true when the
// host is older than this library }.
export async function status(options = {}) {
  const out = { library: libraryVersion, extension: null, host: null, update: false };
  let answer;
  try {
    answer = await send({ status: true }, options);
  } catch (e) {
    if (e.code === "no-extension") return out;
    throw e;
  }
  out.extension = { version: String(answer?.extension ?? "") };
  if (typeof answer?.host === "string" && answer.host) {
    out.host = { version: answer.host };
    out.update = compareVersions(answer.host, libraryVersion) < 0;
  } else {
    const e = answer?.hostError ?? {};
    out.hostError = { code: String(e.code ?? "host-exited"), message: String(e.message ?? "") };
  }
  return out;
}

// --- Base64 and bytes ---------------------------------------------------------------------

// Uint8Array, ArrayBuffer, any typed array or DataView, or a Base64 text, as Base64.
export function toBase64(data) {
  if (typeof data === "string") return data;
  let bytes;
  if (data instanceof Uint8Array) bytes = data;
  else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
  else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  else throw new TypeError("Expected bytes (Uint8Array, ArrayBuffer) or a Base64 text");
  const chunks = [];
  for (let i = 0; i < bytes.length; i += 0x8000)
    chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  return btoa(chunks.join(""));
}

// Base64 (one line or lines of 64 characters) as bytes; bytes as they are.
export function fromBase64(text) {
  if (text instanceof Uint8Array) return text;
  const binary = atob(String(text).replace(/[\r\n\s]/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The text as UTF-8 bytes (for signing a text).
export function utf8(text) {
  return new TextEncoder().encode(text);
}

function output(base64, options) {
  return options.as === "base64" ? String(base64).replace(/[\r\n]/g, "") : fromBase64(base64);
}

// --- the common requests ------------------------------------------------------------------

export async function version(options = {}) {
  return (await call("getVersion", {}, options)).version;
}

// The certificates the host lists: { index, subject, issuer, serialNumber, startDate, endDate,
// algorithm, certificate } with the certificate as bytes or Base64 (options.as).
export async function certificates(options = {}) {
  const result = await call("GetCertificateList", {}, options);
  const list = [];
  for (const [key, entry] of Object.entries(result)) {
    if (/^\d+$/.test(key)) list.push(describe(Number(key), entry, options));
  }
  return list.sort((a, b) => a.index - b.index);
}

function describe(index, entry, options) {
  return {
    index,
    subject: entry.Subject,
    issuer: entry.Issuer,
    serialNumber: entry.SerialNumber,
    startDate: entry.StartDate,
    endDate: entry.EndDate,
    algorithm: Number(entry.Algorithm),
    certificate: output(entry.Certificate, options),
  };
}

export async function certificate(index, options = {}) {
  return describe(index, await call("GetCertificate", { Index: index }, options), options);
}

// The host's certificate choice dialog; answers its result.
export async function selectCertificate(options = {}) {
  return call("SelectCertificateUI", {}, options);
}

// CAdES-BES of data (bytes or Base64): attached, or detached with { detached: true }.
export async function signData(data, certIndex, options = {}) {
  const result = await call(
    "SignDataCAdES_BES",
    // The certificate and the form before the data, as the host reads a detached payload best.
    { CertIndex: certIndex, Detached: options.detached ? 1 : 0, B64Data: toBase64(data) },
    options,
  );
  return output(result.body, options);
}

// A detached signature over a hash: { algId } the certificate's sign type (1 GOST R 34.10-2001,
// 2 and 3 GOST R 34.10-2012 256 and 512; by default the certificate's own, as "Algorithm"
// gives it), { format } 1 CAdES-BES (default), 2 CMS.
export async function signHash(hash, certIndex, options = {}) {
  const own = { timeout: options.timeout, extensionTimeout: options.extensionTimeout };
  const algId = options.algId ?? (await certificate(certIndex, own)).algorithm;
  const result = await call(
    "SignHash",
    {
      CertIndex: certIndex,
      B64Hash: toBase64(hash),
      SignFormat: options.format ?? 1,
      TSPUrl: options.tspUrl ?? "",
      DocID: options.docId ?? "",
      AlgId: algId,
    },
    options,
  );
  return output(result.body, options);
}

// { algId } 32801 GOST R 34.11-2012 256 (default), 32802 512, 32798 GOST R 34.11-94.
export async function hash(data, options = {}) {
  // The digest's id before the data: the host hashes the data as it reads it.
  const result = await call("HashData", { AlgId: options.algId ?? 32801, B64Data: toBase64(data) }, options);
  return output(result.body, options);
}

// Checks a signature (attached, or detached with { data }): answers the host's result, whose
// "valid" is "1" only for a valid signature ("success" "1" alone does not mean valid), with
// valid as a boolean, body the signed content of an attached signature as the host gives it (a
// Base64 text, "" for a detached one) and content the same as bytes (or Base64 with { as }).
export async function verify(signature, options = {}) {
  const params = { B64Sign: toBase64(signature), B64Data: options.data ? toBase64(options.data) : "" };
  const result = await call("verifySign", params, options);
  const body = typeof result.body === "string" ? result.body : "";
  return { ...result, body, valid: result.valid === "1", content: output(body, options) };
}

// The signed PDF document.
export async function signPdf(pdf, certIndex, options = {}) {
  const result = await call("SignPDF", { CertIndex: certIndex, B64Data: toBase64(pdf) }, options);
  return output(result.data, options);
}

// Standard XMLDSig that any XMLDSig verifier checks: the signed document (enveloped, the
// default) or the Signature (enveloping, detached). { variant } 2 enveloped, 3 enveloping, 1
// detached; { canonicalization } the method's URI (exclusive C14N by default); { referenceId }
// the element (enveloped) or Object (enveloping) Id; { dataUri } the detached data's URI.
export async function signXmlStandard(xml, certIndex, options = {}) {
  const params = xmlParams(xml, certIndex, options, {
    ReferenceId: options.referenceId ?? "",
    DataURI: options.dataUri ?? "",
  });
  const result = await call("SignXmlStandard", params, options);
  return output(result.signature, options);
}

// The signed XML document: { variant } 2 enveloped (default), 3 enveloping, else detached;
// { canonicalization } the method's URI (exclusive C14N by default).
export async function signXml(xml, certIndex, options = {}) {
  const params = xmlParams(xml, certIndex, options, { SignType: options.signType ?? 0 });
  const result = await call("SignXML", params, options);
  return output(result.data, options);
}

// What both XML signers send, in the host's order: the document (a string as UTF-8 with
// { text }), the certificate, the canonicalisation and the variant, then the signer's own.
function xmlParams(xml, certIndex, options, own) {
  const bytes = typeof xml === "string" && options.text ? utf8(xml) : xml;
  return {
    CertIndex: certIndex,
    B64Xml: toBase64(bytes),
    CanonizationMethod: options.canonicalization ?? "http://www.w3.org/2001/10/xml-exc-c14n#",
    AttachmentVariant: options.variant ?? 2,
    ...own,
  };
}

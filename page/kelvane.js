// Kelvane page library: signs through the Kelvane browser extension and the host Tarvel.
//
//   import * as kelvane from "./kelvane.js";
//   const certs = await kelvane.certificates();
//   const signature = await kelvane.signData(bytes, certs[0].index, { detached: true });
//
// Every function answers a promise. A failure rejects with a KelvaneError whose message is the
// host's "message" (or the extension's own text) and whose code says where it failed.

const TAG = "kelvane";
let nextSeq = 1;
const waiting = new Map(); // seq -> { resolve, reject, timer, accepted }

export class KelvaneError extends Error {
  // code: "host" (the host answered "success" "0"; result holds its answer), "refused" (the
  // user did not allow this site), "no-extension", "timeout", "host-missing", "host-exited",
  // "tab-closed", "extension".
  constructor(message, code, result = undefined) {
    super(message);
    this.name = "KelvaneError";
    this.code = code;
    this.result = result;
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
}

window.addEventListener("message", (event) => {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data;
  if (!data || typeof data !== "object" || !waiting.has(data.seq)) return;
  if (data[TAG] === "accepted") {
    const w = waiting.get(data.seq);
    w.accepted = true;
    clearTimeout(w.timer);
    w.timer = setTimeout(
      () => settle(data.seq, (x) => x.reject(new KelvaneError("The signing request timed out", "timeout"))),
      w.timeout,
    );
  } else if (data[TAG] === "answer") {
    settle(data.seq, (w) => {
      if (data.error) w.reject(new KelvaneError(String(data.error.message), String(data.error.code)));
      else w.resolve(data.answer);
    });
  }
});

// One request through the extension; answers the host's whole answer object.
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
    waiting.set(seq, { resolve, reject, timer, timeout, accepted: false });
    window.postMessage({ [TAG]: "request", seq, request }, window.location.origin);
  });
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

// Ends the tab's host session (its PIN is forgotten); needs no consent.
export async function stop(options = {}) {
  return send({ stop: true }, options);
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

// Base64 (one line or lines of 64 characters) as bytes.
export function fromBase64(text) {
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
    { B64Data: toBase64(data), CertIndex: certIndex, Detached: options.detached ? 1 : 0 },
    options,
  );
  return output(result.body, options);
}

// A detached signature over a hash: { algId } the certificate's sign type (1 GOST R 34.10-2001,
// 2 and 3 GOST R 34.10-2012 256 and 512), { format } 1 CAdES-BES (default), 2 CMS.
export async function signHash(hash, certIndex, options = {}) {
  const result = await call(
    "SignHash",
    {
      CertIndex: certIndex,
      B64Hash: toBase64(hash),
      SignFormat: options.format ?? 1,
      TSPUrl: options.tspUrl ?? "",
      DocID: options.docId ?? "",
      AlgId: options.algId ?? 1,
    },
    options,
  );
  return output(result.body, options);
}

// { algId } 32801 GOST R 34.11-2012 256 (default), 32802 512, 32798 GOST R 34.11-94.
export async function hash(data, options = {}) {
  const result = await call("HashData", { B64Data: toBase64(data), AlgId: options.algId ?? 32801 }, options);
  return output(result.body, options);
}

// Checks a signature (attached, or detached with { data }): answers the host's result, whose
// "valid" is "1" only for a valid signature ("success" "1" alone does not mean valid).
export async function verify(signature, options = {}) {
  const params = { B64Sign: toBase64(signature), B64Data: options.data ? toBase64(options.data) : "" };
  const result = await call("verifySign", params, options);
  return { ...result, valid: result.valid === "1" };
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
  const bytes = typeof xml === "string" && options.text ? utf8(xml) : xml;
  const result = await call(
    "SignXmlStandard",
    {
      CertIndex: certIndex,
      B64Xml: toBase64(bytes),
      CanonizationMethod: options.canonicalization ?? "http://www.w3.org/2001/10/xml-exc-c14n#",
      AttachmentVariant: options.variant ?? 2,
      ReferenceId: options.referenceId ?? "",
      DataURI: options.dataUri ?? "",
    },
    options,
  );
  return output(result.signature, options);
}

// The signed XML document: { variant } 2 enveloped (default), 3 enveloping, else detached;
// { canonicalization } the method's URI (exclusive C14N by default).
export async function signXml(xml, certIndex, options = {}) {
  const bytes = typeof xml === "string" && options.text ? utf8(xml) : xml;
  const result = await call(
    "SignXML",
    {
      CertIndex: certIndex,
      B64Xml: toBase64(bytes),
      CanonizationMethod: options.canonicalization ?? "http://www.w3.org/2001/10/xml-exc-c14n#",
      AttachmentVariant: options.variant ?? 2,
      SignType: options.signType ?? 0,
    },
    options,
  );
  return output(result.data, options);
}

// SPDX-License-Identifier: MIT
// Types of the Kelvane page library (kelvane.js).

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView | string; // string: Base64

export type ErrorCode =
  | "host"
  | "refused"
  | "declined"
  | "update"
  | "no-extension"
  | "timeout"
  | "host-missing"
  | "host-exited"
  | "tab-closed"
  | "extension";

export type RefusalReason = "refused" | "revoked" | "blocked" | "dismissed";

export class KelvaneError extends Error {
  constructor(message: string, code: ErrorCode, result?: Record<string, unknown>, reason?: RefusalReason);
  readonly code: ErrorCode;
  /** The host's result object when code is "host". */
  readonly result?: Record<string, unknown>;
  /** Why the site may not sign, when code is "refused". */
  readonly reason?: RefusalReason;
}

export type Phase = "accepted" | "consent" | "confirm" | "host" | "receiving" | "done";

export interface Progress {
  phase: Phase;
  /** With "receiving": parts of the answer received so far, of parts. */
  part?: number;
  parts?: number;
}

export interface Status {
  /** This library's version. */
  library: string;
  /** null when no extension took the request. */
  extension: { version: string } | null;
  /** null when the host did not answer (hostError says why). */
  host: { version: string } | null;
  hostError?: { code: ErrorCode; message: string };
  /** true when the host is older than this library. */
  update: boolean;
}

export interface Options {
  /** Milliseconds a request may take once the extension took it (default 5 minutes). */
  timeout?: number;
  /** Milliseconds the extension has to take the request (default 3000). */
  extensionTimeout?: number;
  /** Hears how the request goes, also while the user decides. */
  onProgress?: (progress: Progress) => void;
  /** What the user sees as the document's name when asked to confirm a signature. */
  name?: string;
}

export interface OutputOptions extends Options {
  /** "base64" for a Base64 text; bytes (Uint8Array) otherwise. */
  as?: "bytes" | "base64";
}

export type Output<O> = O extends { as: "base64" } ? string : Uint8Array;

export interface Certificate<C = Uint8Array | string> {
  index: number;
  subject: string;
  issuer: string;
  serialNumber: string;
  startDate: string;
  endDate: string;
  /** 1 GOST R 34.10-2001, 2 and 3 GOST R 34.10-2012 256 and 512. */
  algorithm: number;
  certificate: C;
}

export const defaults: { timeout: number; extensionTimeout: number };
export const libraryVersion: string;
export function status(options?: Options): Promise<Status>;
export function busy(): boolean;

export function call(
  functionName: string,
  params?: Record<string, string | number | unknown[]>,
  options?: Options,
): Promise<Record<string, any>>;
export function stop(options?: Options): Promise<{ text: string }>;

export function toBase64(data: Bytes): string;
export function fromBase64(text: string | Uint8Array): Uint8Array;
export function utf8(text: string): Uint8Array;

export function version(options?: Options): Promise<string>;
export function certificates<O extends OutputOptions>(options?: O): Promise<Certificate<Output<O>>[]>;
export function certificate<O extends OutputOptions>(index: number, options?: O): Promise<Certificate<Output<O>>>;
export function selectCertificate(options?: Options): Promise<Record<string, any>>;
export function signData<O extends OutputOptions & { detached?: boolean }>(
  data: Bytes,
  certIndex: number,
  options?: O,
): Promise<Output<O>>;
export function signHash<
  O extends OutputOptions & { algId?: number; format?: 1 | 2 | 93; tspUrl?: string; docId?: string },
>(hash: Bytes, certIndex: number, options?: O): Promise<Output<O>>;
export function hash<O extends OutputOptions & { algId?: number }>(data: Bytes, options?: O): Promise<Output<O>>;
export interface Verification<C = Uint8Array | string> {
  /** true only for a valid signature. */
  valid: boolean;
  /** The signed content of an attached signature as the host gives it, Base64 ("" when detached). */
  body: string;
  /** The same content as bytes (Base64 with { as: "base64" }). */
  content: C;
  documentName?: string;
  documentDescription?: string;
  message?: string;
  success: string;
  [key: string]: unknown;
}
export function verify<O extends OutputOptions & { data?: Bytes }>(
  signature: Bytes,
  options?: O,
): Promise<Verification<Output<O>>>;
export function signPdf<O extends OutputOptions>(pdf: Bytes, certIndex: number, options?: O): Promise<Output<O>>;
export function signXmlStandard<
  O extends OutputOptions & {
    variant?: number;
    canonicalization?: string;
    referenceId?: string;
    dataUri?: string;
    text?: boolean;
  },
>(xml: Bytes, certIndex: number, options?: O): Promise<Output<O>>;
export function signXml<
  O extends OutputOptions & { variant?: number; canonicalization?: string; signType?: number; text?: boolean },
>(xml: Bytes, certIndex: number, options?: O): Promise<Output<O>>;

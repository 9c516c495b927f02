// Types of the Kelvane page library (kelvane.js).

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView | string; // string: Base64

export type ErrorCode =
  | "host"
  | "refused"
  | "no-extension"
  | "timeout"
  | "host-missing"
  | "host-exited"
  | "tab-closed"
  | "extension";

export class KelvaneError extends Error {
  readonly code: ErrorCode;
  /** The host's result object when code is "host". */
  readonly result?: Record<string, unknown>;
}

export interface Options {
  /** Milliseconds a request may take once the extension took it (default 5 minutes). */
  timeout?: number;
  /** Milliseconds the extension has to take the request (default 3000). */
  extensionTimeout?: number;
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

export function call(
  functionName: string,
  params?: Record<string, string | number | unknown[]>,
  options?: Options,
): Promise<Record<string, any>>;
export function stop(options?: Options): Promise<{ text: string }>;

export function toBase64(data: Bytes): string;
export function fromBase64(text: string): Uint8Array;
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
export function verify(
  signature: Bytes,
  options?: Options & { data?: Bytes },
): Promise<Record<string, any> & { valid: boolean }>;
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

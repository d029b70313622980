// Types of the print service's client (index.js).

export declare const DEFAULT_BASE_URL: "http://127.0.0.1:3001";

/** Any failure of a call to the print service. */
export declare class PrintServiceError extends Error {}
/** Nothing answers on the service's address: the desktop program is not running. */
export declare class ServiceNotRunningError extends PrintServiceError {}
/** The service runs but refuses this page's origin. */
export declare class OriginNotAllowedError extends PrintServiceError {}
/**
 * The browser keeps this page from reaching the service on this device: the user has not allowed
 * the site to "Access other apps and services on this device" (site settings). Whether the program
 * runs cannot be known until they do.
 */
export declare class LoopbackAccessDeniedError extends PrintServiceError {}
/** The printer, or the connection test, failed; `message` is the service's text. */
export declare class PrinterFailedError extends PrintServiceError {}
/** Too many jobs are waiting for the printers, or the program is about to update itself. */
export declare class BusyError extends PrintServiceError {}
/**
 * The desktop program predates the route asked for (`status`, `printers`): it still prints, and
 * `print` with `checkStatus` prints there as on a printer that could not be asked.
 */
export declare class ServiceTooOldError extends PrintServiceError {}
/** The service could not use the request (no `printerName` in USB mode); `message` is its text. */
export declare class InvalidRequestError extends PrintServiceError {}

/** What keeps a printer from printing. */
export type NotReadyReason = "offline" | "cover_open" | "paper_end" | "error" | "paused";

/**
 * `print` with `checkStatus` found the printer not ready and sent nothing.
 * `message` reads e.g. "the printer is not ready: offline, out of paper".
 */
export declare class PrinterNotReadyError extends PrintServiceError {
  readonly status: PrinterStatus;
  /** Each reason that holds, in this order: offline, cover_open, paper_end, error, paused. */
  readonly reasons: NotReadyReason[];
}

export interface Health {
  status: "ok";
  version: string;
}

/**
 * What a printer can do now, as the service sees it. `null` is what its source cannot tell: a
 * network printer knows nothing of `paused`, the spooler nothing of `feedButton`, and a printer
 * that did not answer nothing at all.
 */
export interface PrinterStatus {
  /**
   * `not_ready` when offline, cover open, out of paper, in error or paused; `printing` while this
   * service (or the spooler) sends it a job; `unknown` when it could not be asked or answered
   * nonsense (`reason` says which).
   */
  state: "ready" | "printing" | "not_ready" | "unknown";
  online: boolean | null;
  coverOpen: boolean | null;
  /** `near_end` still prints. */
  paper: "ok" | "near_end" | "end" | null;
  error: "none" | "recoverable" | "unrecoverable" | "cutter" | "other" | null;
  paused: boolean | null;
  feedButton: boolean | null;
  /** Why the state is unknown, or what the spooler said besides the fields above. */
  reason: string | null;
}

/** A printer installed in Windows (a CUPS queue on Linux). */
export interface InstalledPrinter {
  /** The name to give as `printerName` with `usb: true`. */
  name: string;
  default: boolean;
  status: PrinterStatus;
}

/** A printer on the network. */
export interface NetworkPrinter {
  usb?: false;
  /** The printer's host name or address; the program's default printer when left out. */
  host?: string;
  /** 0 to 65535; 9100 when left out. */
  port?: number;
}

/** A printer installed in Windows, or a CUPS queue on Linux. */
export interface UsbPrinter {
  usb: true;
  /** The printer's (or queue's) name. */
  printerName: string;
}

/** Which printer: a network one unless `usb` is true. */
export type PrinterTarget = NetworkPrinter | UsbPrinter;

/** Where and how to print. Network mode unless `usb` is true. */
export type PrintOptions = (
  | (NetworkPrinter & { copies?: number; retries?: number })
  | (UsbPrinter & { retries?: number })
) & {
  /**
   * Ask the printer's status first and reject with PrinterNotReadyError, sending nothing, when it
   * is `not_ready`. A printer that is `printing` (it takes the job after the one before) or
   * `unknown` (it could not be asked; the job may still go through) is sent the job, and so is
   * any printer when the program is too old to tell.
   */
  checkStatus?: boolean;
};

/** Integers 0 to 255; anything else is refused before a request is sent. */
export type Bytes = ArrayLike<number> & Iterable<number> | ArrayBuffer | ArrayBufferView;

export interface PrintClient {
  health(): Promise<Health>;
  /**
   * Resolves when every copy was sent; rejects with PrinterFailedError otherwise, or with
   * PrinterNotReadyError when `checkStatus` found the printer not ready.
   */
  print(bytes: Bytes, options?: PrintOptions): Promise<void>;
  /** Resolves when the printer accepts a connection within 5 seconds. */
  testPrinter(host?: string, port?: number): Promise<void>;
  /** The printer's status, asked within 2 seconds; InvalidRequestError when the target lacks a name. */
  status(target?: PrinterTarget): Promise<PrinterStatus>;
  /** The printers installed in Windows (CUPS queues on Linux), each with its status. */
  printers(): Promise<InstalledPrinter[]>;
}

export interface ClientOptions {
  /** The service's address; http://127.0.0.1:3001 by default. */
  baseUrl?: string;
  /** The fetch to use; the global one by default. */
  fetch?: typeof fetch;
}

export declare function createClient(options?: ClientOptions): PrintClient;
export declare function health(): Promise<Health>;
export declare function print(bytes: Bytes, options?: PrintOptions): Promise<void>;
export declare function testPrinter(host?: string, port?: number): Promise<void>;
export declare function status(target?: PrinterTarget): Promise<PrinterStatus>;
export declare function printers(): Promise<InstalledPrinter[]>;

/** Text in code page 858; characters it lacks become "?" (0x3F). */
export declare function encodeCp858(text: string): number[];

/** Pixels as a canvas gives them: 4 bytes a pixel, RGBA, rows top down. */
export interface Pixels {
  width: number;
  height: number;
  data: ArrayLike<number>;
}

/** The bytes of one receipt for an ESC/POS printer, in code page 858. */
export declare class Receipt {
  text(text: string): this;
  line(text?: string): this;
  feed(lines?: number): this;
  align(alignment: "left" | "center" | "right"): this;
  bold(on?: boolean): this;
  size(width?: number, height?: number): this;
  image(pixels: Pixels, options?: { threshold?: number }): this;
  raw(bytes: Bytes): this;
  cut(): this;
  bytes(): Uint8Array;
}

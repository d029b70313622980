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

export interface Health {
  status: "ok";
  version: string;
}

/** Where and how to print. Network mode unless `usb` is true. */
export type PrintOptions =
  | {
      usb?: false;
      /** The printer's host name or address; the program's default printer when left out. */
      host?: string;
      /** 0 to 65535; 9100 when left out. */
      port?: number;
      copies?: number;
      retries?: number;
    }
  | {
      usb: true;
      /** The name of a printer installed in Windows, or of a CUPS queue on Linux. */
      printerName: string;
      retries?: number;
    };

/** Integers 0 to 255; anything else is refused before a request is sent. */
export type Bytes = ArrayLike<number> & Iterable<number> | ArrayBuffer | ArrayBufferView;

export interface PrintClient {
  health(): Promise<Health>;
  /** Resolves when every copy was sent; rejects with PrinterFailedError otherwise. */
  print(bytes: Bytes, options?: PrintOptions): Promise<void>;
  /** Resolves when the printer accepts a connection within 5 seconds. */
  testPrinter(host?: string, port?: number): Promise<void>;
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

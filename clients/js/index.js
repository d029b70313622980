// The print service's client for the hosted page: typed errors for what a page can do something
// about, and a small builder for the receipt bytes it prints. No dependencies; runs in browsers
// and in Node 18 or later.

export const DEFAULT_BASE_URL = "http://127.0.0.1:3001";

// --- Errors -------------------------------------------------------------------------------------

export class PrintServiceError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// Nothing answers on the service's address: the desktop program is not running.
export class ServiceNotRunningError extends PrintServiceError {}

// The service runs but refuses this page's origin (or the Host it was reached by).
export class OriginNotAllowedError extends PrintServiceError {}

// The browser keeps this page from reaching the service on this device: the user has not allowed
// the site to "Access other apps and services on this device" (Chromium's local network access
// guard). Nothing tells whether the program runs until they do.
export class LoopbackAccessDeniedError extends PrintServiceError {}

// The printer (or the connection test) failed; `message` is the service's text.
export class PrinterFailedError extends PrintServiceError {}

// Too many jobs are waiting for the printers; try again later.
export class BusyError extends PrintServiceError {}

// The desktop program predates the route asked for (the printers' status): it prints, but cannot
// tell more until it updates itself.
export class ServiceTooOldError extends PrintServiceError {}

// The service could not use the request (no printerName in USB mode, say); `message` is its text.
export class InvalidRequestError extends PrintServiceError {}

// `print` with `checkStatus` found the printer unable to print, and sent nothing. `status` is the
// printer's status as the service gave it; `reasons` says what keeps it from printing.
export class PrinterNotReadyError extends PrintServiceError {
  constructor(status) {
    const reasons = notReadyReasons(status);
    // The spooler's own words only when no field says why: beside a field they repeat it.
    const words = reasons.length ? reasons.map((reason) => REASON_WORDS[reason]) : [status.reason];
    const known = words.filter((word) => typeof word === "string" && word !== "");
    super(known.length ? `the printer is not ready: ${known.join(", ")}` : "the printer is not ready");
    this.status = status;
    this.reasons = reasons;
  }
}

const REASON_WORDS = {
  offline: "offline",
  cover_open: "cover open",
  paper_end: "out of paper",
  error: "in error",
  paused: "paused",
};

// What in a status keeps the printer from printing, in a fixed order.
function notReadyReasons(status) {
  const reasons = [];
  if (status.online === false) reasons.push("offline");
  if (status.coverOpen === true) reasons.push("cover_open");
  if (status.paper === "end") reasons.push("paper_end");
  if (typeof status.error === "string" && status.error !== "none") reasons.push("error");
  if (status.paused === true) reasons.push("paused");
  return reasons;
}

// --- Requests -----------------------------------------------------------------------------------

// The bytes as an array of integers 0 to 255, or a TypeError/RangeError naming the first bad one.
function checkedBytes(bytes) {
  if (bytes instanceof ArrayBuffer) return Array.from(new Uint8Array(bytes));
  if (ArrayBuffer.isView(bytes)) {
    return Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  if (!Array.isArray(bytes)) {
    throw new TypeError("bytes must be an array of integers 0 to 255, a Uint8Array or an ArrayBuffer");
  }
  bytes.forEach((value, index) => {
    if (typeof value !== "number" || !Number.isInteger(value)) {
      throw new TypeError(`bytes[${index}] is not an integer: ${String(value)}`);
    }
    if (value < 0 || value > 255) {
      throw new RangeError(`bytes[${index}] is outside 0 to 255: ${value}`);
    }
  });
  return bytes.slice();
}

function checkedPort(port) {
  if (port === undefined) return undefined;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new RangeError(`port must be an integer 0 to 65535: ${String(port)}`);
  }
  return port;
}

// The members of a request that name the printer: network mode unless `usb` is true.
function targetBody(target) {
  if (target.usb) return { usb: true, printerName: target.printerName };
  const body = {};
  if (target.host !== undefined) body.host = target.host;
  if (target.port !== undefined) body.port = checkedPort(target.port);
  return body;
}

function checkedCount(name, value) {
  if (value === undefined) return undefined;
  if (!Number.isInteger(value) || value < 0 || value > 4294967295) {
    throw new RangeError(`${name} must be an integer 0 to 4294967295: ${String(value)}`);
  }
  return value;
}

// Whether a page at `host` is itself on this device, where the browser guards nothing.
function isLoopbackHost(host) {
  const name = String(host ?? "").toLowerCase().replace(/\.$/, "");
  return name === "localhost" || name.endsWith(".localhost") || name === "[::1]" ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name);
}

// Whether the browser blocked a failed request to the loopback: the page's permission to reach
// this device is denied, or it was asked for and not given (the prompt dismissed). A page on the
// loopback itself is never asked, and its state stays "prompt", so that state counts only for a
// page elsewhere. Browsers without the permission (Firefox, older Chromium, Node) block nothing.
async function loopbackBlocked() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return false;
  let state;
  try {
    ({ state } = await permissions.query({ name: "loopback-network" }));
  } catch {
    return false;
  }
  return state === "denied" || (state === "prompt" && !isLoopbackHost(globalThis.location?.hostname));
}

export function createClient({ baseUrl = DEFAULT_BASE_URL, fetch: fetchFunction } = {}) {
  const base = baseUrl.replace(/\/+$/, "");
  const send = fetchFunction ?? ((...args) => globalThis.fetch(...args));

  // A request whose reply never came: in a browser a refused origin looks exactly like a service
  // that is not there (the refusal carries no CORS headers), so an opaque request tells them apart.
  async function unreachable(cause) {
    // Node names the refused connection; a browser says nothing, and a probe must tell.
    for (let error = cause; error; error = error.cause) {
      if (error.code === "ECONNREFUSED") {
        return new ServiceNotRunningError(`the print service does not answer at ${base}`, { cause });
      }
    }
    if (await loopbackBlocked()) {
      return new LoopbackAccessDeniedError(
        "the browser keeps this page from reaching the print service on this device: allow " +
          "\"Access other apps and services on this device\" in this site's settings",
        { cause },
      );
    }
    try {
      await send(`${base}/health`, { mode: "no-cors", cache: "no-store", targetAddressSpace: "loopback" });
    } catch {
      return new ServiceNotRunningError(`the print service does not answer at ${base}`, { cause });
    }
    return new OriginNotAllowedError("the print service refuses this page's origin", { cause });
  }

  async function call(method, path, body) {
    // The address space tells a browser that guards the loopback what the request is for; others
    // ignore the unknown option.
    const init = { method, cache: "no-store", targetAddressSpace: "loopback" };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    let reply;
    try {
      reply = await send(`${base}${path}`, init);
    } catch (cause) {
      throw await unreachable(cause);
    }
    let parsed = null;
    try {
      parsed = await reply.json();
    } catch {
      // left null: the status says what happened
    }
    const text = parsed && typeof parsed.error === "string" ? parsed.error : `status ${reply.status}`;
    switch (reply.status) {
      case 200:
        return parsed;
      case 400:
        throw new InvalidRequestError(text);
      case 403:
        throw new OriginNotAllowedError(text);
      case 404:
        // Every route this client calls exists in current programs; only an older one lacks it.
        throw new ServiceTooOldError(`the print service does not know ${method} ${path} (${text})`);
      case 503:
        throw new BusyError(text);
      default:
        throw new PrintServiceError(text);
    }
  }

  // A PrintReply: resolves on success, else the printer's failure.
  function settle(reply) {
    if (reply && reply.success === true) return;
    throw new PrinterFailedError(reply && typeof reply.error === "string" ? reply.error : "unknown failure");
  }

  async function status(target = {}) {
    return call("POST", "/status", targetBody(target));
  }

  return {
    async health() {
      return call("GET", "/health");
    },

    async print(bytes, options = {}) {
      const body = { data: checkedBytes(bytes), ...targetBody(options) };
      if (options.copies !== undefined) body.copies = checkedCount("copies", options.copies);
      if (options.retries !== undefined) body.retries = checkedCount("retries", options.retries);
      if (options.checkStatus) {
        // Only a printer known to be unable to print stops the job: one that could not be asked
        // may still take it, and one that is printing takes it after the job before. A program
        // too old to ask is the same as a printer that could not be asked.
        const current = await status(options).catch((error) => {
          if (error instanceof ServiceTooOldError) return null;
          throw error;
        });
        if (current && current.state === "not_ready") throw new PrinterNotReadyError(current);
      }
      settle(await call("POST", "/print", body));
    },

    status,

    async printers() {
      return (await call("GET", "/printers")).printers;
    },

    async testPrinter(host, port) {
      settle(await call("POST", "/test", { host, port: checkedPort(port) }));
    },
  };
}

const defaultClient = createClient();
export const health = () => defaultClient.health();
export const print = (bytes, options) => defaultClient.print(bytes, options);
export const testPrinter = (host, port) => defaultClient.testPrinter(host, port);
export const status = (target) => defaultClient.status(target);
export const printers = () => defaultClient.printers();

// --- Receipts -----------------------------------------------------------------------------------

const ESC = 0x1b;
const GS = 0x1d;
// Code page 858 (Western European with the euro sign), 0x80 to 0xFF; the printer selects it with
// ESC t 19.
const CP858_HIGH =
  "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜø£Ø×ƒáíóúñÑªº¿®¬½¼¡«»░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐└┴┬├─┼ãÃ╚╔╩╦╠═╬¤ðÐÊËÈ€ÍÎÏ┘┌█▄¦Ì▀ÓßÔÒõÕµþÞÚÛÙýÝ¯´\u00ad±‗¾¶§÷¸°¨·¹³²■\u00a0";
const CP858 = new Map([...CP858_HIGH].map((character, index) => [character, 0x80 + index]));
const ALIGNMENT = { left: 0, center: 1, right: 2 };

// Text in code page 858; characters it lacks become "?".
export function encodeCp858(text) {
  const bytes = [];
  for (const character of text) {
    const code = character.codePointAt(0);
    if (code < 0x80) bytes.push(code);
    else bytes.push(CP858.get(character) ?? 0x3f);
  }
  return bytes;
}

// Builds the bytes of one receipt for an ESC/POS printer: initialised, code page 858, then what
// the calls add, in order.
export class Receipt {
  #bytes = [ESC, 0x40, ESC, 0x74, 19];

  text(text) {
    this.#bytes.push(...encodeCp858(String(text)));
    return this;
  }

  line(text = "") {
    return this.text(text).feed(1);
  }

  feed(lines = 1) {
    if (!Number.isInteger(lines) || lines < 0 || lines > 255) {
      throw new RangeError(`lines must be an integer 0 to 255: ${String(lines)}`);
    }
    if (lines === 1) this.#bytes.push(0x0a);
    else this.#bytes.push(ESC, 0x64, lines);
    return this;
  }

  align(alignment) {
    if (!(alignment in ALIGNMENT)) throw new RangeError(`alignment must be left, center or right`);
    this.#bytes.push(ESC, 0x61, ALIGNMENT[alignment]);
    return this;
  }

  bold(on = true) {
    this.#bytes.push(ESC, 0x45, on ? 1 : 0);
    return this;
  }

  // Characters `width` and `height` times their size, 1 to 8 each.
  size(width = 1, height = width) {
    for (const value of [width, height]) {
      if (!Number.isInteger(value) || value < 1 || value > 8) {
        throw new RangeError(`a size must be an integer 1 to 8: ${String(value)}`);
      }
    }
    this.#bytes.push(GS, 0x21, ((width - 1) << 4) | (height - 1));
    return this;
  }

  // A raster image from canvas pixels (an ImageData, or {width, height, data} with 4 bytes a
  // pixel, RGBA, rows top down): a pixel prints when it is darker than `threshold` (0 to 255)
  // after blending on white paper.
  image({ width, height, data }, { threshold = 128 } = {}) {
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 ||
        width > 65535 || height > 65535 || data.length !== width * height * 4) {
      throw new RangeError("image needs width and height of 1 to 65535 and 4 bytes a pixel");
    }
    const rowBytes = Math.ceil(width / 8);
    this.#bytes.push(GS, 0x76, 0x30, 0, rowBytes & 0xff, rowBytes >> 8, height & 0xff, height >> 8);
    for (let y = 0; y < height; ++y) {
      for (let column = 0; column < rowBytes; ++column) {
        let byte = 0;
        for (let bit = 0; bit < 8; ++bit) {
          const x = column * 8 + bit;
          if (x >= width) break;
          const at = (y * width + x) * 4;
          const alpha = data[at + 3] / 255;
          const luminance = 0.299 * data[at] + 0.587 * data[at + 1] + 0.114 * data[at + 2];
          const onPaper = luminance * alpha + 255 * (1 - alpha);
          if (onPaper < threshold) byte |= 0x80 >> bit;
        }
        this.#bytes.push(byte);
      }
    }
    return this;
  }

  // Bytes the builder has no call for (a barcode, a drawer kick), as they are: an array of
  // integers 0 to 255, a Uint8Array or an ArrayBuffer.
  raw(bytes) {
    this.#bytes.push(...checkedBytes(bytes));
    return this;
  }

  // Feeds the paper past the cutter and cuts.
  cut() {
    this.#bytes.push(GS, 0x56, 66, 3);
    return this;
  }

  bytes() {
    return Uint8Array.from(this.#bytes);
  }
}

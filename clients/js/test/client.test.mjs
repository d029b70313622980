// The client against the real print service (QUELM_PRINT_SERVICE names its executable; it listens
// on 127.0.0.1:3001), raw printer stand-ins on loopback ports of their own (one of them answers
// status requests as a printer in a given state), the virtual printer (QUELM_VIRTUAL_PRINTER),
// which draws what it receives, and a CUPS scheduler of the test's own for USB mode.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";

import {
  BusyError,
  InvalidRequestError,
  OriginNotAllowedError,
  PrinterFailedError,
  PrinterNotReadyError,
  Receipt,
  ServiceNotRunningError,
  ServiceTooOldError,
  createClient,
  health,
  print,
  printers,
  status,
  testPrinter,
} from "../index.js";

const SERVICE = process.env.QUELM_PRINT_SERVICE;
const VIRTUAL_PRINTER = process.env.QUELM_VIRTUAL_PRINTER;
const CUPSD_INSTALLED = fs.existsSync("/usr/sbin/cupsd");

// A raw printer: each connection's bytes are one job.
async function startPrinter() {
  const jobs = [];
  const server = net.createServer((socket) => {
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => jobs.push(Buffer.concat(chunks)));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { jobs, port: server.address().port, close: () => server.close() };
}

async function closedPort() {
  const server = net.createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const STATUS_REQUESTS = Buffer.from([0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 3, 0x10, 4, 4]);

// A raw printer that answers each real-time status request (DLE EOT n) with answers[n - 1], as a
// printer in that state does; each connection's bytes are one entry of `connections`.
async function startStatusPrinter(answers) {
  const connections = [];
  const request = Buffer.from([0x10, 4]);
  const server = net.createServer((socket) => {
    const chunks = [];
    let unanswered = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      chunks.push(chunk);
      unanswered = Buffer.concat([unanswered, chunk]);
      for (let at; (at = unanswered.indexOf(request)) >= 0 && at + 2 < unanswered.length;) {
        socket.write(Buffer.from([answers[unanswered[at + 2] - 1]]));
        unanswered = unanswered.subarray(at + 3);
      }
    });
    socket.on("end", () => connections.push(Buffer.concat(chunks)));
    socket.on("error", () => {});
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { connections, port: server.address().port, close: () => server.close() };
}

// The virtual printer on a port of its own, drawing into a temporary folder: `saved` gives the path
// of each receipt it draws, as it draws it. With "--control-port", `control(command)` changes its
// state and gives the answer line.
async function startVirtualPrinter(args = []) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-receipts-"));
  const drawer = spawn(VIRTUAL_PRINTER, ["--port", "0", "--out", out, ...args]);
  const close = () => {
    drawer.kill();
    fs.rmSync(out, { recursive: true, force: true });
  };
  let port;
  let controlPort;
  const controlled = args.includes("--control-port");
  for await (const line of readline.createInterface({ input: drawer.stderr })) {
    port ??= /listening on 127\.0\.0\.1:(\d+)/.exec(line)?.[1];
    controlPort ??= /control on 127\.0\.0\.1:(\d+)/.exec(line)?.[1];
    if (port && (controlPort || !controlled)) break;
  }
  if (!port || (controlled && !controlPort)) {
    close();
    throw new Error(`the virtual printer did not start with ${args.join(" ")}`);
  }
  const saved = readline.createInterface({ input: drawer.stdout })[Symbol.asyncIterator]();
  const control = async (command) => {
    const socket = net.connect(Number(controlPort), "127.0.0.1");
    socket.end(`${command}\n`);
    for await (const line of readline.createInterface({ input: socket })) return line;
    throw new Error(`no answer to ${command}`);
  };
  return { out, port: Number(port), saved, control, close };
}

// A CUPS scheduler of the test's own on a loopback port, with raw queues whose backend writes each
// job to a file: "caja" (the default, idle) and "detenida" (stopped). Under root it runs as nobody,
// since cupsd runs no jobs as root. Undefined when it does not start.
async function startPrivateCups() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-cups-"));
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  for (const folder of ["conf/ppd", "spool/tmp", "cache", "state", "log", "bin/backend", "out"]) {
    fs.mkdirSync(path.join(root, folder), { recursive: true });
  }
  fs.symlinkSync("/usr/lib/cups/daemon", path.join(root, "bin/daemon"));
  fs.writeFileSync(path.join(root, "bin/backend/capture"),
    '#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat ${6:+"$6"} > "${DEVICE_URI#capture://}/$1.part" && ' +
    'mv "${DEVICE_URI#capture://}/$1.part" "${DEVICE_URI#capture://}/$1.job"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(root, "conf/printers.conf"),
    `<DefaultPrinter caja>\nDeviceURI capture://${root}/out\nState Idle\nAccepting Yes\n</Printer>\n` +
    `<Printer detenida>\nDeviceURI capture://${root}/out\nState Stopped\nAccepting Yes\n</Printer>\n`);
  fs.writeFileSync(path.join(root, "conf/cups-files.conf"),
    [["ServerRoot", "conf"], ["RequestRoot", "spool"], ["TempDir", "spool/tmp"], ["CacheDir", "cache"],
     ["StateDir", "state"], ["ServerBin", "bin"], ["ErrorLog", "log/error_log"],
     ["AccessLog", "log/access_log"], ["PageLog", "log/page_log"], ["Printcap", "state/printcap"]]
      .map(([name, folder]) => `${name} ${root}/${folder}\n`).join(""));
  const port = await closedPort();
  fs.writeFileSync(path.join(root, "conf/cupsd.conf"),
    `Listen 127.0.0.1:${port}\nFatalErrors all\nLogLevel warn\nBrowsing No\nWebInterface No\n` +
    "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" +
    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  fs.chmodSync(root, 0o755);
  const user = [];
  if (process.getuid() === 0) {
    for (const entry of [root, ...fs.readdirSync(root, { recursive: true }).map((name) => path.join(root, name))]) {
      fs.lchownSync(entry, 65534, 65534);
    }
    user.push("--reuid=65534", "--regid=65534", "--clear-groups");
  }
  const conf = (name) => path.join(root, "conf", name);
  const scheduler = spawn("setpriv", ["--pdeathsig=KILL", ...user, "/usr/sbin/cupsd", "-f",
    "-c", conf("cupsd.conf"), "-s", conf("cups-files.conf")], { stdio: "ignore" });
  let exited = false;
  scheduler.on("exit", () => (exited = true));
  const answers = async () => {
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/`, { method: "HEAD" });
      return (reply.headers.get("server") ?? "").startsWith("CUPS/");
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 300 && !exited; ++i) {
    if (await answers()) {
      return {
        server: `127.0.0.1:${port}`,
        // The jobs the queues' backend wrote, in job order.
        jobs: () =>
          fs.readdirSync(path.join(root, "out"))
            .filter((name) => name.endsWith(".job"))
            .sort((a, b) => parseInt(a, 10) - parseInt(b, 10))
            .map((name) => fs.readFileSync(path.join(root, "out", name))),
        close: () => (scheduler.kill("SIGKILL"), remove()),
      };
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  scheduler.kill("SIGKILL");
  remove();
  return undefined;
}

// A client that notes the path of each request it makes.
function recordingClient() {
  const paths = [];
  const client = createClient({
    fetch: (url, init) => {
      paths.push(new URL(url).pathname);
      return fetch(url, init);
    },
  });
  return { client, paths };
}

const eventually = async (condition, seconds = 5) => {
  for (let i = 0; i < seconds * 40 && !condition(); ++i) await new Promise((r) => setTimeout(r, 25));
  assert.ok(condition());
};

describe("against the real service", { skip: !SERVICE && "QUELM_PRINT_SERVICE is not set" }, () => {
  let service;
  let printer;
  let cups;

  before(async () => {
    // USB mode goes to the test's own scheduler, or to none at all: never the machine's.
    if (CUPSD_INSTALLED) cups = await startPrivateCups();
    const env = { ...process.env, CUPS_SERVER: cups?.server ?? "/nonexistent/cups.sock" };
    service = spawn(SERVICE, [], { stdio: ["ignore", "ignore", "pipe"], env });
    let seen = "";
    for await (const chunk of service.stderr) {
      seen += chunk;
      if (seen.includes("escuchando en http://127.0.0.1:3001")) break;
    }
    printer = await startPrinter();
  });

  after(() => {
    service?.kill();
    printer?.close();
    cups?.close();
  });

  it("reads the health", async () => {
    assert.deepEqual(await health(), { status: "ok", version: "desktop-1.0.0" });
  });

  it("prints the exact bytes, receipts included", async () => {
    const receipt = new Receipt().align("center").bold().line("Café ñandú 9,99 €").bold(false).cut();
    await print(receipt.bytes(), { host: "127.0.0.1", port: printer.port });
    await print(new Uint8Array([0, 255, 10]).buffer, { host: "127.0.0.1", port: printer.port, copies: 2 });
    await eventually(() => printer.jobs.length === 3);
    assert.deepEqual(printer.jobs[0], Buffer.from(receipt.bytes()));
    assert.deepEqual(printer.jobs.slice(1), [Buffer.from([0, 255, 10]), Buffer.from([0, 255, 10])]);
  });

  it("tells a failed printer by the service's text", async () => {
    const port = await closedPort();
    await assert.rejects(testPrinter("127.0.0.1", port), (error) => {
      assert.ok(error instanceof PrinterFailedError);
      assert.equal(error.message, "Timeout: impresora no responde");
      return true;
    });
    await testPrinter("127.0.0.1", printer.port);
    await assert.rejects(print([65], { usb: true }), {
      name: "PrinterFailedError",
      message: "Missing printerName for USB mode",
    });
    await assert.rejects(print([65], { host: "127.0.0.1", port }), PrinterFailedError);
  });

  it("prints receipts that the virtual printer draws without skipping a command", {
    skip: !VIRTUAL_PRINTER && "QUELM_VIRTUAL_PRINTER is not set",
  }, async () => {
    const drawer = await startVirtualPrinter(["--paper", "58"]);
    try {
      const logo = { width: 40, height: 16, data: new Uint8ClampedArray(40 * 16 * 4) }; // black
      const receipt = new Receipt()
        .align("center").image(logo).feed(1)
        .bold().size(2, 2).line("Ñandú").size(1, 1).bold(false)
        .align("right").line("9,99 €").feed(2).cut();
      await print(receipt.bytes(), { host: "127.0.0.1", port: drawer.port });

      const png = (await drawer.saved.next()).value;
      assert.equal(path.dirname(png), drawer.out);
      const header = fs.readFileSync(png).subarray(16, 24);
      assert.equal(header.readUInt32BE(0), 464, "58 mm paper at 203 dpi");
      // Beside each receipt, the commands it skipped: none.
      const notes = fs.readdirSync(drawer.out).filter((name) => name.endsWith(".txt"));
      for (const name of notes) {
        assert.equal(fs.readFileSync(path.join(drawer.out, name), "utf8"), "", name);
      }
    } finally {
      drawer.close();
    }
  });

  it("reads a network printer's state, and prints with checkStatus only on one that can print", async () => {
    const receipt = new Receipt().line("Estado").cut().bytes();
    const ready = [0x12, 0x12, 0x12, 0x12];
    const cases = [
      ["ready", ready, { state: "ready", online: true, coverOpen: false, paper: "ok", error: "none" }, null],
      ["paper near its end", [0x12, 0x12, 0x12, 0x1e], { state: "ready", paper: "near_end" }, null],
      ["paper end", [0x1a, 0x32, 0x12, 0x72], { state: "not_ready", paper: "end" }, ["offline", "paper_end"]],
      ["cover open", [0x1a, 0x16, 0x12, 0x12], { state: "not_ready", coverOpen: true }, ["offline", "cover_open"]],
      ["offline", [0x1a, 0x12, 0x12, 0x12], { state: "not_ready", online: false }, ["offline"]],
      ["cutter error", [0x1a, 0x52, 0x1a, 0x12], { state: "not_ready", error: "cutter" }, ["offline", "error"]],
    ];
    for (const [name, answers, expected, reasons] of cases) {
      const standIn = await startStatusPrinter(answers);
      try {
        const target = { host: "127.0.0.1", port: standIn.port };
        const got = await status(target);
        assert.deepEqual(Object.keys(got).sort(), [
          "coverOpen", "error", "feedButton", "online", "paper", "paused", "reason", "state",
        ]);
        assert.deepEqual(got, { ...got, ...expected }, name);

        const { client, paths } = recordingClient();
        if (reasons === null) {
          await client.print(receipt, { ...target, checkStatus: true });
          assert.deepEqual(paths, ["/status", "/print"], name);
          await eventually(() => standIn.connections.length === 3);
          assert.deepEqual(standIn.connections, [STATUS_REQUESTS, STATUS_REQUESTS, Buffer.from(receipt)], name);
          continue;
        }
        await assert.rejects(client.print(receipt, { ...target, checkStatus: true }), (error) => {
          assert.ok(error instanceof PrinterNotReadyError, String(error));
          assert.deepEqual(error.reasons, reasons, name);
          assert.deepEqual(error.status, got, name);
          return true;
        });
        assert.deepEqual(paths, ["/status"], name);
        await eventually(() => standIn.connections.length === 2);
        assert.deepEqual(standIn.connections, [STATUS_REQUESTS, STATUS_REQUESTS], `${name}: no job`);
      } finally {
        standIn.close();
      }
    }
  });

  it("sends a checked job to a printer that is busy with another, after it", async () => {
    // A printer that takes the first job's connection but reads nothing of it until let go, so
    // that the job is still being sent when the second one is checked.
    const received = [];
    const server = net.createServer({ pauseOnConnect: true }, (socket) => {
      const chunks = [];
      socket.on("data", (chunk) => chunks.push(chunk));
      socket.on("end", () => received.push(Buffer.concat(chunks).length));
    });
    const connection = () => once(server, "connection").then(([socket]) => socket);
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    try {
      const target = { host: "127.0.0.1", port: server.address().port };
      let connected = connection();
      // More zeros than the sockets between the service and the printer hold, posted as they are:
      // the client would spend seconds checking them.
      const size = 8 << 20;
      const first = fetch("http://127.0.0.1:3001/print", {
        method: "POST",
        body: `{"data":[${"0,".repeat(size - 1)}0],"host":"127.0.0.1","port":${target.port}}`,
      }).then((reply) => reply.json());
      const held = await connected;
      assert.equal((await status(target)).state, "printing");
      const { client, paths } = recordingClient();
      const second = client.print([66, 10], { ...target, checkStatus: true });
      await eventually(() => paths.length === 2);
      assert.deepEqual(paths, ["/status", "/print"]);
      connected = connection();
      held.resume();
      assert.deepEqual(await first, { success: true });
      (await connected).resume();
      await second;
      await eventually(() => received.length === 2);
      assert.deepEqual(received, [size, 2]);
    } finally {
      server.close();
    }
  });

  it("holds a checked job while the virtual printer cannot print, and prints it once it can", {
    skip: !VIRTUAL_PRINTER && "QUELM_VIRTUAL_PRINTER is not set",
  }, async () => {
    const receipt = new Receipt().line("Ticket 42").cut().bytes();
    const cases = [
      [["--paper", "end"], { state: "not_ready", paper: "end" }, "paper_end", "paper ok"],
      [["--cover", "open"], { state: "not_ready", coverOpen: true }, "cover_open", "cover closed"],
      [["--offline"], { state: "not_ready", online: false }, "offline", "online"],
      [["--error", "cutter"], { state: "not_ready", error: "cutter" }, "error", "error none"],
      [["--paper", "near-end"], { state: "ready", paper: "near_end" }, null, null],
    ];
    for (const [args, expected, reason, remedy] of cases) {
      const drawer = await startVirtualPrinter([...args, "--control-port", "0"]);
      try {
        const target = { host: "127.0.0.1", port: drawer.port };
        const got = await status(target);
        assert.deepEqual(got, { ...got, ...expected }, args.join(" "));
        if (reason !== null) {
          const { client, paths } = recordingClient();
          await assert.rejects(client.print(receipt, { ...target, checkStatus: true }), (error) => {
            assert.ok(error instanceof PrinterNotReadyError, String(error));
            assert.ok(error.reasons.includes(reason), `${error.reasons} lacks ${reason}`);
            return true;
          });
          assert.deepEqual(paths, ["/status"], args.join(" "));
          await drawer.control(remedy);
          assert.equal((await status(target)).state, "ready", remedy);
        }
        await print(receipt, { ...target, checkStatus: true });
        assert.equal(path.dirname((await drawer.saved.next()).value), drawer.out, args.join(" "));
      } finally {
        drawer.close();
      }
    }
  });

  it("says when a printer cannot be asked, and still tries to print there", async () => {
    const port = await closedPort();
    const got = await status({ host: "127.0.0.1", port });
    assert.equal(got.state, "unknown");
    assert.equal(typeof got.reason, "string");
    assert.equal(got.online, null);
    const { client, paths } = recordingClient();
    await assert.rejects(client.print([65], { host: "127.0.0.1", port, checkStatus: true }), PrinterFailedError);
    assert.deepEqual(paths, ["/status", "/print"]);
  });

  it("lists the installed printers, and prints with checkStatus only on one that is not stopped", {
    skip: !CUPSD_INSTALLED && "cupsd is not installed",
  }, async () => {
    assert.ok(cups, "the test's own cupsd did not start");
    const list = await printers();
    assert.deepEqual(list.map((entry) => [entry.name, entry.default, entry.status.state]).sort(), [
      ["caja", true, "ready"],
      ["detenida", false, "not_ready"],
    ]);
    assert.equal(list.find(({ name }) => name === "detenida").status.paused, true);
    assert.deepEqual(await status({ usb: true, printerName: "detenida" }),
                     list.find(({ name }) => name === "detenida").status);

    const { client, paths } = recordingClient();
    await assert.rejects(client.print([65, 10], { usb: true, printerName: "detenida", checkStatus: true }), {
      name: "PrinterNotReadyError",
      reasons: ["paused"],
    });
    await client.print([66, 10], { usb: true, printerName: "caja", checkStatus: true });
    assert.deepEqual(paths, ["/status", "/status", "/print"]);
    await eventually(() => cups.jobs().length === 1, 30);
    assert.deepEqual(cups.jobs(), [Buffer.from([66, 10])]);
  });

  it("gives the service's text for a status request it cannot use", async () => {
    for (const call of [() => status({ usb: true }), () => print([65], { usb: true, checkStatus: true })]) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof InvalidRequestError, String(error));
        assert.match(error.message, /printerName/);
        return true;
      });
    }
  });

  it("tells a refused origin", async () => {
    // Node's fetch lets a caller name the Origin, so the refusal is readable here; see below for
    // a browser, where it is not.
    const client = createClient({
      fetch: (url, init) =>
        fetch(url, { ...init, headers: { ...init.headers, Origin: "https://evil.example" } }),
    });
    await assert.rejects(client.health(), OriginNotAllowedError);
    await assert.rejects(client.status({ host: "127.0.0.1", port: printer.port }), OriginNotAllowedError);
    await assert.rejects(client.printers(), OriginNotAllowedError);
  });
});

describe("without the real service", () => {
  it("tells a service that is not running", async () => {
    const client = createClient({ baseUrl: `http://127.0.0.1:${await closedPort()}` });
    await assert.rejects(client.health(), ServiceNotRunningError);
    await assert.rejects(client.print([65]), ServiceNotRunningError);
  });

  it("tells a refused origin as a browser shows it: a failed request to a service that runs", async () => {
    // The browser hides the 403 (it has no CORS headers); an opaque request still reaches it.
    const browserLike = async (url, init) => {
      if (init.mode === "no-cors") return new Response(null, { status: 200 });
      throw new TypeError("Failed to fetch");
    };
    await assert.rejects(createClient({ fetch: browserLike }).health(), OriginNotAllowedError);
  });

  it("takes a refused connection for a service that is not running, even if it starts at once", async () => {
    // The service comes up between the failed request and the probe, as at start-up.
    const startingNow = async (url, init) => {
      if (init.mode === "no-cors") return new Response(null, { status: 200 });
      throw new TypeError("fetch failed", { cause: Object.assign(new Error("refused"), { code: "ECONNREFUSED" }) });
    };
    await assert.rejects(createClient({ fetch: startingNow }).health(), ServiceNotRunningError);
  });

  it("tells a busy service", async () => {
    const server = http.createServer((request, response) => {
      response.writeHead(503, { "Content-Type": "application/json" }).end('{"error":"Busy"}');
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    try {
      const client = createClient({ baseUrl: `http://127.0.0.1:${server.address().port}` });
      await assert.rejects(client.print([65]), { name: "BusyError", message: "Busy" });
      await assert.rejects(client.print([65]), BusyError);
    } finally {
      server.close();
    }
  });

  it("stops a checked job only on a printer that is not ready, naming why", async () => {
    // Each state the service can give, among them the spooler's (paused, its own words) that no
    // network printer here can produce.
    const unknown = { online: null, coverOpen: null, paper: null, error: null, paused: null, feedButton: null };
    const fine = { online: true, coverOpen: false, paper: "ok", error: "none", paused: null, feedButton: false, reason: null };
    const cases = [
      [{ ...fine, state: "ready" }, null],
      [{ ...fine, state: "ready", paper: "near_end" }, null],
      [{ ...fine, state: "printing" }, null],
      [{ ...unknown, state: "unknown", reason: "Timeout: impresora no responde" }, null],
      [{ ...fine, state: "not_ready", online: false }, ["offline"], "offline"],
      [{ ...fine, state: "not_ready", online: false, coverOpen: true, paper: "end" },
        ["offline", "cover_open", "paper_end"], "offline, cover open, out of paper"],
      [{ ...fine, state: "not_ready", error: "cutter" }, ["error"], "in error"],
      [{ ...unknown, state: "not_ready", paused: true, reason: "paused" }, ["paused"], "paused"],
      [{ ...unknown, state: "not_ready", reason: "media-jam-error" }, [], "media-jam-error"],
      [{ ...unknown, state: "not_ready", reason: null }, [], null],
    ];
    for (const target of [{ host: "printer.test", port: 9101 }, { usb: true, printerName: "caja" }]) {
      for (const [reply, reasons, words] of cases) {
        const requests = [];
        const client = createClient({
          fetch: async (url, init) => {
            requests.push([new URL(url).pathname, JSON.parse(init.body)]);
            return Response.json(url.endsWith("/status") ? reply : { success: true });
          },
        });
        const printing = client.print([65], { ...target, retries: 1, checkStatus: true });
        if (reasons === null) {
          await printing;
          assert.deepEqual(requests, [["/status", target], ["/print", { data: [65], ...target, retries: 1 }]]);
          continue;
        }
        await assert.rejects(printing, (error) => {
          assert.ok(error instanceof PrinterNotReadyError);
          assert.deepEqual(error.reasons, reasons);
          assert.deepEqual(error.status, reply);
          assert.equal(error.message, words ? `the printer is not ready: ${words}` : "the printer is not ready");
          return true;
        }, JSON.stringify(reply));
        assert.deepEqual(requests, [["/status", target]]);
      }
    }
  });

  it("prints a checked job through a program too old to tell the printer's status", async () => {
    // What a desktop program that predates /status and /printers answers, as it answers it.
    const paths = [];
    const server = http.createServer((request, response) => {
      paths.push(`${request.method} ${request.url}`);
      const known = request.method === "POST" && request.url === "/print";
      response.writeHead(known ? 200 : 404, { "Content-Type": "application/json" })
        .end(known ? '{"success":true}' : '{"error":"Not found"}');
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    try {
      const client = createClient({ baseUrl: `http://127.0.0.1:${server.address().port}` });
      for (const call of [() => client.status({ host: "127.0.0.1" }), () => client.printers()]) {
        await assert.rejects(call(), (error) => {
          assert.ok(error instanceof ServiceTooOldError, String(error));
          assert.match(error.message, /^the print service does not know (POST \/status|GET \/printers) \(Not found\)$/);
          return true;
        });
      }
      await client.print([65], { host: "127.0.0.1", checkStatus: true });
      assert.deepEqual(paths, ["POST /status", "GET /printers", "POST /status", "POST /print"]);
    } finally {
      server.close();
    }
  });

  it("refuses bad bytes before sending anything", async () => {
    let sent = 0;
    const client = createClient({ fetch: async () => (++sent, new Response("{}")) });
    const cases = [
      [[256], RangeError],
      [[-1], RangeError],
      [[1.5], TypeError],
      [[Number.NaN], TypeError],
      [["65"], TypeError],
      [[1, null], TypeError],
      ["AQ==", TypeError],
      [undefined, TypeError],
    ];
    for (const [bytes, kind] of cases) {
      await assert.rejects(client.print(bytes), kind, JSON.stringify(bytes));
    }
    await assert.rejects(client.print([1], { port: 70000 }), RangeError);
    await assert.rejects(client.print([1], { copies: -1 }), RangeError);
    assert.equal(sent, 0);
  });
});

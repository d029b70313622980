// The JavaScript client in headless Chromium, which guards the loopback: a page of a public
// address must be allowed to reach the print service on this device. Runs in a network namespace
// of its own (see CMakeLists.txt) in which PUBLIC_ADDRESS sits on the loopback device, so that a
// page can be served from an address the browser takes for a public one without leaving the
// machine. QUELM_PRINT_SERVICE names the service's executable (the test build, whose one allowed
// origin is https://app.quelm.example).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./chromium.mjs";

const SERVICE = process.env.QUELM_PRINT_SERVICE;
const CLIENT = fileURLToPath(new URL("../../clients/js/index.js", import.meta.url));
const PUBLIC_ADDRESS = "203.0.113.10";
const ALLOWED_NAME = "app.quelm.example";
const RECEIPT = [0x1b, 0x40, 0x48, 0x6f, 0x6c, 0x61, 0x0a, 0x1d, 0x56, 0x42, 0x03];

// A raw printer on loopback: each connection's bytes are one job.
async function startPrinter() {
  const jobs = [];
  const server = net.createServer((socket) => {
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => jobs.push([...Buffer.concat(chunks)]));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  // The job that ends the `count`th connection: the service may answer before the printer has
  // seen the end of it.
  const job = async (count) => {
    for (let i = 0; i < 400 && jobs.length < count; ++i) await new Promise((r) => setTimeout(r, 25));
    assert.equal(jobs.length, count);
    return jobs[count - 1];
  };
  return { jobs, job, port: server.address().port, close: () => server.close() };
}

// The page and the client, over https on port 443 of `addresses`, with a certificate made here
// (the browsers ignore certificate errors: the page stays a secure context).
async function startSite(addresses) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-site-"));
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
    "-subj", `/CN=${ALLOWED_NAME}`, "-keyout", path.join(folder, "key.pem"),
    "-out", path.join(folder, "cert.pem"),
  ], { stdio: "ignore" });
  const options = {
    key: fs.readFileSync(path.join(folder, "key.pem")),
    cert: fs.readFileSync(path.join(folder, "cert.pem")),
  };
  const handler = (request, reply) => {
    if (request.url === "/client.js") {
      reply.setHeader("Content-Type", "text/javascript");
      reply.end(fs.readFileSync(CLIENT));
    } else {
      reply.setHeader("Content-Type", "text/html");
      reply.end("<!doctype html><title>caja</title>");
    }
  };
  const servers = [];
  for (const address of addresses) {
    const server = https.createServer(options, handler).listen(443, address);
    await once(server, "listening");
    servers.push(server);
  }
  return () => {
    for (const server of servers) {
      server.close();
      server.closeAllConnections();
    }
    fs.rmSync(folder, { recursive: true, force: true });
  };
}

async function startService() {
  const service = spawn(SERVICE, [], { stdio: ["ignore", "ignore", "pipe"] });
  const [line] = await Promise.race([
    once(service.stderr, "data"),
    once(service, "exit").then(() => [Buffer.from("the service ended at start")]),
  ]);
  assert.match(line.toString(), /escuchando/);
  return service;
}

// What the page gets from printing RECEIPT on `printerPort` through the client: "printed", or
// the error's class and message.
function printFromPage(page, printerPort) {
  return page.evaluate(`import("/client.js").then(async (client) => {
    try {
      await client.print(${JSON.stringify(RECEIPT)}, { host: "127.0.0.1", port: ${printerPort} });
      return "printed";
    } catch (error) {
      return error.name + ": " + error.message;
    }
  })`);
}

const loopbackPermission = (page) =>
  page.evaluate(`navigator.permissions.query({ name: "loopback-network" }).then((s) => s.state)`);

describe("the client in Chromium", { skip: !SERVICE && "QUELM_PRINT_SERVICE is not set", timeout: 120_000 }, () => {
  let printer;
  let stopSite;
  let service;
  // One browser reaches the allowed name on loopback, the other on the public address.
  let onLoopback;
  let onPublic;

  before(async () => {
    printer = await startPrinter();
    stopSite = await startSite(["127.0.0.1", PUBLIC_ADDRESS]);
    service = await startService();
    onLoopback = await launchChromium([
      "--ignore-certificate-errors",
      `--host-resolver-rules=MAP ${ALLOWED_NAME} 127.0.0.1`,
    ]);
    onPublic = await launchChromium([
      "--ignore-certificate-errors",
      `--host-resolver-rules=MAP ${ALLOWED_NAME} ${PUBLIC_ADDRESS}`,
    ]);
  });

  after(async () => {
    service?.kill();
    await onLoopback?.close();
    await onPublic?.close();
    stopSite?.();
    printer?.close();
  });

  it("prints from an allowed page on loopback, which needs no permission", async () => {
    const page = await onLoopback.open(`https://${ALLOWED_NAME}/`);
    const jobs = printer.jobs.length;
    assert.equal(await printFromPage(page, printer.port), "printed");
    assert.deepEqual(await printer.job(jobs + 1), RECEIPT);
  });

  it("says that the browser blocked a public page, then lets the service's origin list decide", async () => {
    const page = await onLoopback.open(`https://${PUBLIC_ADDRESS}/`);
    const jobs = printer.jobs.length;
    assert.match(await printFromPage(page, printer.port), /^LoopbackAccessDeniedError: /);
    assert.equal(await loopbackPermission(page), "denied");

    await onLoopback.send("Browser.grantPermissions", {
      origin: `https://${PUBLIC_ADDRESS}`,
      permissions: ["loopbackNetwork"],
    });
    assert.equal(await loopbackPermission(page), "granted");
    assert.match(await printFromPage(page, printer.port), /^OriginNotAllowedError: /);
    assert.equal(printer.jobs.length, jobs);
  });

  it("prints from an allowed public page once the permission is granted", async () => {
    const page = await onPublic.open(`https://${ALLOWED_NAME}/`);
    const jobs = printer.jobs.length;
    assert.match(await printFromPage(page, printer.port), /^LoopbackAccessDeniedError: /);
    await onPublic.send("Browser.grantPermissions", {
      origin: `https://${ALLOWED_NAME}`,
      permissions: ["loopbackNetwork"],
    });
    assert.equal(await printFromPage(page, printer.port), "printed");
    assert.deepEqual(await printer.job(jobs + 1), RECEIPT);
  });

  it("still says the service is not running when nothing answers", async () => {
    service.kill();
    await once(service, "exit");
    // A page on this device is never asked for the permission, and the client knows it by its
    // host name.
    const onDevice = await onLoopback.open("https://localhost/");
    assert.match(await printFromPage(onDevice, printer.port), /^ServiceNotRunningError: /);
    // A public page allowed to reach the loopback finds nothing there either.
    const allowed = await onPublic.open(`https://${ALLOWED_NAME}/`);
    assert.match(await printFromPage(allowed, printer.port), /^ServiceNotRunningError: /);
  });
});

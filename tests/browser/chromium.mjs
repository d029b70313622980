// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe: one
// JSON message per NUL-terminated text on descriptors 3 and 4), so no port is opened for it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const CHROMIUM = process.env.QUELM_CHROMIUM ?? "chromium";

// A browser with a fresh profile; `flags` are added to its command line.
export async function launchChromium(flags = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-chromium-"));
  const child = spawn(
    CHROMIUM,
    [
      "--headless=new",
      // The tests run as root in a namespace of their own, where Chromium's sandbox cannot start.
      "--no-sandbox",
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      "--no-first-run",
      "--disable-gpu",
      "--disable-crash-reporter",
      ...flags,
      "about:blank",
    ],
    // A process group of its own, so that its helper processes end with it.
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], detached: true },
  );
  const killAll = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // the group has ended
    }
  };
  let log = "";
  child.stderr.on("data", (chunk) => {
    if (log.length < 1 << 16) log += chunk;
  });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  const pending = new Map();
  const events = [];
  let nextId = 0;
  let unread = Buffer.alloc(0);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error(`Chromium ended:\n${log}`));
    pending.clear();
  });
  fromBrowser.on("data", (chunk) => {
    unread = Buffer.concat([unread, chunk]);
    for (let end; (end = unread.indexOf(0)) >= 0; ) {
      const message = JSON.parse(unread.subarray(0, end).toString("utf8"));
      unread = unread.subarray(end + 1);
      const waiting = pending.get(message.id);
      if (waiting) {
        pending.delete(message.id);
        if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
        else waiting.resolve(message.result);
      } else if (message.method) {
        events.push(message);
      }
    }
  });

  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      pending.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId && { sessionId }) }) + "\0");
    });

  return {
    send,
    events,
    // A new tab at `url`, once its page has loaded; evaluate() runs an expression in it and
    // yields its value, awaiting a promise.
    async open(url) {
      const { targetId } = await send("Target.createTarget", { url: "about:blank" });
      const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
      await send("Page.enable", {}, sessionId);
      const loaded = waitForEvent(events, "Page.loadEventFired", sessionId);
      const { errorText } = await send("Page.navigate", { url }, sessionId);
      if (errorText) throw new Error(`${url}: ${errorText}`);
      await loaded;
      return {
        async evaluate(expression) {
          const { result, exceptionDetails } = await send(
            "Runtime.evaluate",
            { expression, awaitPromise: true, returnByValue: true },
            sessionId,
          );
          if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
          return result.value;
        },
        close: () => send("Target.closeTarget", { targetId }),
      };
    },
    async close() {
      killAll("SIGTERM");
      const killer = setTimeout(() => killAll("SIGKILL"), 5000);
      await exited;
      clearTimeout(killer);
      killAll("SIGKILL");
      toBrowser.destroy();
      fromBrowser.destroy();
      child.stderr.destroy();
      // Helper processes may still be writing their last files for a moment.
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

async function waitForEvent(events, method, sessionId) {
  for (let i = 0; i < 600; ++i) {
    if (events.some((event) => event.method === method && event.sessionId === sessionId)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no ${method} within 30 s`);
}

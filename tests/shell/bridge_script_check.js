// Runs the web view's bridge script (the file named on the command line) against a stand-in of
// window.chrome.webview and checks what a page sees: the envelope it posts, the replies it gets
// back, and that a page can neither replace the bridge nor inject it twice.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const vm = require("node:vm");

const script = fs.readFileSync(process.argv[2], "utf8");
const posted = [];
const listeners = [];
let refuse = false;
const window = {
  chrome: {
    webview: {
      postMessage(message) {
        if (refuse) throw new Error("could not be cloned");
        posted.push(JSON.parse(JSON.stringify(message)));
      },
      addEventListener(type, listener) {
        assert.equal(type, "message");
        listeners.push(listener);
      },
    },
  },
};
window.window = window;
const context = vm.createContext(window);
const deliver = (data) => listeners.forEach((listener) => listener({data}));
// Objects made inside the page's context have that context's prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));

(async () => {
  vm.runInContext(script, context);
  vm.runInContext(script, context);  // a second document-created run changes nothing
  assert.equal(listeners.length, 1);
  const bridge = window.__QUELM_BRIDGE__;

  const first = bridge.invoke("plugin:window|title");
  const second = bridge.invoke("plugin:app|version", {a: "ñ"});
  assert.deepEqual(posted, [
    {id: 1, cmd: "plugin:window|title", args: {}},
    {id: 2, cmd: "plugin:app|version", args: {a: "ñ"}},
  ]);
  deliver({id: 99, result: "nobody's"});
  deliver("not an object");
  deliver(null);
  deliver({id: 2, error: "Command plugin:app|version not allowed by ACL"});
  deliver({id: 1, result: "Quelm"});
  assert.deepEqual(plain(await second), {error: "Command plugin:app|version not allowed by ACL"});
  assert.deepEqual(plain(await first), {result: "Quelm"});

  refuse = true;
  const refused = await bridge.invoke("plugin:window|title", {});
  assert.match(refused.error, /^invalid bridge message: could not be cloned$/);

  vm.runInContext("window.__QUELM_BRIDGE__ = {invoke: () => 'forged'}", context);
  assert.equal(window.__QUELM_BRIDGE__, bridge);
  assert.throws(() => vm.runInContext("'use strict'; window.__QUELM_BRIDGE__.invoke = null", context));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

// The receipt builder's bytes, as a receipt printer reads them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { Receipt, encodeCp858 } from "../index.js";

const INIT = [0x1b, 0x40, 0x1b, 0x74, 19];

describe("Receipt", () => {
  it("writes each command as the printer expects it", () => {
    const cases = [
      [(r) => r, []],
      [(r) => r.text("Hi"), [0x48, 0x69]],
      [(r) => r.line("A"), [0x41, 0x0a]],
      [(r) => r.feed(3), [0x1b, 0x64, 3]],
      [(r) => r.align("center").align("right").align("left"), [0x1b, 0x61, 1, 0x1b, 0x61, 2, 0x1b, 0x61, 0]],
      [(r) => r.bold().bold(false), [0x1b, 0x45, 1, 0x1b, 0x45, 0]],
      [(r) => r.size(2, 3), [0x1d, 0x21, 0x12]],
      [(r) => r.cut(), [0x1d, 0x56, 66, 3]],
      [(r) => r.raw([0x1b, 0x70, 0, 25, 250]).raw(Uint8Array.of(0x0a)), [0x1b, 0x70, 0, 25, 250, 0x0a]],
    ];
    for (const [build, expected] of cases) {
      assert.deepEqual([...build(new Receipt()).bytes()], [...INIT, ...expected], build.toString());
    }
  });

  it("encodes text in code page 858", () => {
    assert.deepEqual(encodeCp858("ñÑ€áé¿¡ü"), [0xa4, 0xa5, 0xd5, 0xa0, 0x82, 0xa8, 0xad, 0x81]);
    assert.deepEqual(encodeCp858("a✓b😀"), [0x61, 0x3f, 0x62, 0x3f]);
  });

  it("rasters canvas pixels, darker than the threshold printing, on white paper", () => {
    // 10 by 2 pixels: row 0 black, white, then transparent black (paper); row 1 grey at 100 and 200.
    const width = 10;
    const data = new Uint8ClampedArray(width * 2 * 4);
    const set = (x, y, [r, g, b, a]) => data.set([r, g, b, a], (y * width + x) * 4);
    for (let x = 0; x < width; ++x) {
      set(x, 0, x < 3 ? [0, 0, 0, 255] : x < 6 ? [255, 255, 255, 255] : [0, 0, 0, 0]);
      set(x, 1, x % 2 === 0 ? [100, 100, 100, 255] : [200, 200, 200, 255]);
    }
    const bytes = [...new Receipt().image({ width, height: 2, data }).bytes()].slice(INIT.length);
    assert.deepEqual(bytes, [0x1d, 0x76, 0x30, 0, 2, 0, 2, 0, 0b11100000, 0, 0b10101010, 0b10000000]);
  });

  it("refuses what no printer could take", () => {
    assert.throws(() => new Receipt().feed(256), RangeError);
    assert.throws(() => new Receipt().size(9), RangeError);
    assert.throws(() => new Receipt().align("middle"), RangeError);
    assert.throws(() => new Receipt().image({ width: 2, height: 2, data: [0, 0, 0] }), RangeError);
    assert.throws(() => new Receipt().raw([0x1b, 256]), RangeError);
    assert.throws(() => new Receipt().raw([0x1b, 1.5]), TypeError);
  });
});

// The demo's sample receipt, the same for the page's button and for demo/print_sample.mjs: text
// with accents in code page 858, a logo as a raster image, a CODE128 barcode and a cut.
import { Receipt } from "../clients/js/index.js";

export const TICKET = "T-000123";

// CODE128 in code set B through GS k, 80 dots high with its text under it.
function code128(text) {
  const data = [0x7b, 0x42, ...new TextEncoder().encode(text)];
  return [0x1d, 0x68, 80, 0x1d, 0x77, 2, 0x1d, 0x48, 2, 0x1d, 0x6b, 73, data.length, ...data];
}

const COLUMNS = 48;
const row = (left, right) => left + " ".repeat(Math.max(1, COLUMNS - left.length - right.length)) + right;

// `logo` is canvas pixels ({width, height, data}, RGBA); `when` is printed as the receipt's date.
export function sampleReceipt(logo, when) {
  return new Receipt()
    .align("center").image(logo).feed(1)
    .bold().size(2, 2).line("Café Ñandú").size(1, 1).bold(false)
    .line("Calle Mayor 7, Logroño")
    .line(when)
    .align("left").line("-".repeat(COLUMNS))
    .line(row("2 x Café con leche", "3,00 €"))
    .line(row("1 x Tostada de jamón", "4,50 €"))
    .line(row("1 x Zumo de naranja", "2,75 €"))
    .line("-".repeat(COLUMNS))
    .bold().line(row("TOTAL", "10,25 €")).bold(false)
    .align("center").line("¡Gracias por su visita!").feed(1)
    .raw(code128(TICKET)).feed(4)
    .cut()
    .bytes();
}

// A logo drawn without a canvas: a disc and a row of bars, 192 by 64 pixels.
export function drawnLogo() {
  const width = 192;
  const height = 64;
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const inDisc = (x - 32) ** 2 + (y - 32) ** 2 <= 26 ** 2;
      const inBar = x >= 70 && x < 186 && y >= 24 && y < 40 && (x - 70) % 24 < 18;
      if (inDisc || inBar) data.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
    }
  }
  return { width, height, data };
}

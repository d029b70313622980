// Prints the sample receipt through the print service without a window (the demo on a machine
// with no display): what the page's first button prints, with a drawn logo in place of the
// canvas one.
import { Receipt, print } from "../clients/js/index.js";

const width = 192;
const height = 64;
const data = new Uint8ClampedArray(width * height * 4).fill(255);
for (let y = 0; y < height; ++y) {
  for (let x = 0; x < width; ++x) {
    const inCircle = (x - 32) ** 2 + (y - 32) ** 2 <= 26 ** 2;
    const inBar = x >= 70 && x < 186 && y >= 24 && y < 40 && (x - 70) % 24 < 18;
    if (inCircle || inBar) data.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
  }
}

const receipt = new Receipt()
  .align("center").image({ width, height, data }).feed(1)
  .bold().size(2, 2).line("Café Ñandú").size(1, 1).bold(false)
  .line("Calle Mayor 7, Logroño")
  .align("left").line("-".repeat(48))
  .line("2 x Café con leche          3,00 €")
  .line("1 x Tostada de jamón        4,50 €")
  .line("-".repeat(48))
  .bold().line("TOTAL                       7,50 €").bold(false)
  .align("center").line("¡Gracias por su visita!")
  .feed(3).cut();
await print(receipt.bytes());
console.log("sample receipt sent");

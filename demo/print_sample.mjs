// Prints the demo's sample receipt through the print service, waiting up to a minute for the
// service to start: the demo's first receipt on a machine with no display.
import { ServiceNotRunningError, health, print } from "../clients/js/index.js";
import { drawnLogo, sampleReceipt } from "./sample.js";

for (let attempt = 0; ; ++attempt) {
  try {
    await health();
    break;
  } catch (error) {
    if (!(error instanceof ServiceNotRunningError) || attempt === 600) throw error;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
await print(sampleReceipt(drawnLogo(), new Date().toLocaleString("es-ES")));
console.log("demo: sample receipt printed");

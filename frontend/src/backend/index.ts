import { createBackendClient, type BackendClient } from "./client";
import { promptForPaths } from "./pathPrompt";
import { createPageShell } from "./shell";
import { takeBridgeToken } from "./token";
import { detectCarrier, Transport, type Carrier } from "./transport";

export { BackendFailure, Channel, Transport } from "./transport";
export type { BackendClient } from "./client";
export type * from "./types";

// The transport of this page, set up once at start: the headless carrier takes the token from
// the address, the window carrier installs the function the native side pushes messages through.
export function createPageTransport(carrier: Carrier = detectCarrier(window.location)): Transport {
  const token = carrier === "headless" ? takeBridgeToken(window) : null;
  const transport = new Transport({ carrier, token, fetch: window.fetch.bind(window) });
  if (carrier === "window") window.__mirrowlaneReceive = (line) => transport.receive(line);
  return transport;
}

export function createPageBackend(): { backend: BackendClient; carrier: Carrier } {
  const carrier = detectCarrier(window.location);
  const shell = createPageShell({ desktop: carrier === "window", prompt: promptForPaths });
  return { backend: createBackendClient(createPageTransport(carrier), shell), carrier };
}

import { createBackendClient, type BackendClient } from "./client";
import { promptForPaths } from "./pathPrompt";
import { createPageShell, createWindowShell } from "./shell";
import { takeBridgeToken } from "./token";
import { detectCarrier, Transport, type Carrier } from "./transport";

export { BackendFailure, Channel, Transport } from "./transport";
export type { BackendClient } from "./client";
export { savedNotice, type SavedFile } from "./shell";
export type * from "./types";

// The transport of this page, set up once at start: the headless carrier takes the token from
// the address, the window carrier installs the function the native side pushes messages through.
export function createPageTransport(carrier: Carrier = detectCarrier(window.location)): Transport {
  const token = carrier === "headless" ? takeBridgeToken(window) : null;
  const transport = new Transport({ carrier, token, fetch: window.fetch.bind(window) });
  if (carrier === "window") {
    // Lines pushed before this ran waited in the page, in send order.
    const early = window.__mirrowlaneEarlyLines ?? [];
    delete window.__mirrowlaneEarlyLines;
    window.__mirrowlaneReceive = (line) => transport.receive(line);
    for (const line of early) transport.receive(line);
  }
  return transport;
}

// `connected` is false when the headless page was opened without its token: nothing it asks
// would be answered, so it says so instead of showing an empty library.
export function createPageBackend(): {
  backend: BackendClient;
  carrier: Carrier;
  connected: boolean;
  transport: Transport;
} {
  const carrier = detectCarrier(window.location);
  const transport = createPageTransport(carrier);
  const shell =
    carrier === "window"
      ? createWindowShell((command, args) => transport.invoke(command, args))
      : createPageShell({ desktop: false, prompt: promptForPaths });
  return {
    backend: createBackendClient(transport, shell),
    carrier,
    connected: carrier === "window" || transport.hasToken,
    transport,
  };
}

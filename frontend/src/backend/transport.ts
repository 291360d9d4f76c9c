// The page's one way to the back-end. Both carriers take calls as `POST /ipc/<command>` on the
// page's own origin; they differ in how pushed messages (channel messages and application
// events) arrive:
// - headless (the page is served over http://127.0.0.1:N): calls carry the bridge token, and
//   pushed messages come on the long-lived `GET /events` stream of newline-delimited JSON;
// - window (the page is served from the program's own scheme): the native side pushes each
//   message by calling `window.__mirrowlaneReceive(line)` (kept in `window.__mirrowlaneEarlyLines`
//   while the bundle has not started yet).
// Either way a pushed line is `{"channel":ID,"message":…}` or `{"event":NAME,"payload":…}`.

import { uiText } from "../i18n/uiText";
import { LineSplitter } from "./ndjson";

export type Carrier = "headless" | "window";

// A rejected call. `message` is the back-end's error text exactly as it was sent.
export class BackendFailure extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BackendFailure";
  }
}

// The commands that answer raw bytes instead of JSON.
const BYTES_RESULTS: ReadonlySet<string> = new Set(["load_chat_background"]);

// Ids start at a random point so that two tabs sharing one bridge do not pick the same ids.
let nextChannelId = 1 + Math.floor(Math.random() * 2 ** 40);

// A per-call channel: pass it as an argument and the back-end's messages on it reach `onmessage`
// in send order. A channel without a handler is still passed; its messages are dropped.
export class Channel<T = unknown> {
  readonly id: number = nextChannelId++;
  onmessage: ((message: T) => void) | undefined;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage;
  }
}

export type CallArgs = Record<string, unknown>;
export type RawPayload = Uint8Array | ArrayBuffer | Blob;

export interface TransportOptions {
  carrier: Carrier;
  // The bridge token (headless only).
  token: string | null;
  fetch: typeof fetch;
  // Prefix of the /ipc and /events paths; empty for the page's own origin.
  base?: string;
  // Pauses between attempts to reopen the event stream: the first, doubled up to the last.
  retryDelayMs?: { first: number; max: number };
  // How long a channel keeps receiving after its call has been answered. The answer and the
  // last channel messages travel on different connections, so the answer may come first.
  channelLingerMs?: number;
}

type EventHandler = (payload: unknown) => void;

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

export class Transport {
  private readonly carrier: Carrier;
  private readonly token: string | null;
  private readonly fetchFn: typeof fetch;
  private readonly base: string;
  private readonly retryFirst: number;
  private readonly retryMax: number;
  private readonly lingerMs: number;

  private readonly channels = new Map<number, { channel: Channel<never>; uses: number }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  private streamRunning = false;
  private streamConnected = false;
  // Set when the bridge refused the stream for good (a wrong token does not get better).
  private streamRefused: BackendFailure | null = null;
  private waiters: Waiter[] = [];
  private readonly refusedListeners = new Set<() => void>();
  private readonly abort = new AbortController();
  private closed = false;

  constructor(options: TransportOptions) {
    this.carrier = options.carrier;
    this.token = options.token;
    this.fetchFn = options.fetch;
    this.base = options.base ?? "";
    this.retryFirst = options.retryDelayMs?.first ?? 500;
    this.retryMax = options.retryDelayMs?.max ?? 10_000;
    this.lingerMs = options.channelLingerMs ?? 5_000;
  }

  // Calls `command` with a JSON argument object, or with raw bytes as the whole payload.
  // Resolves with the JSON result (bytes for the commands that answer bytes); rejects with a
  // `BackendFailure` carrying the back-end's error text.
  async invoke<T>(command: string, args: CallArgs | RawPayload = {}): Promise<T> {
    const headers: Record<string, string> = {};
    if (this.token !== null) headers["Authorization"] = `Bearer ${this.token}`;

    let body: BodyInit;
    let sent: Channel<never>[] = [];
    if (isRawPayload(args)) {
      headers["Content-Type"] = "application/octet-stream";
      body = args instanceof Uint8Array ? new Uint8Array(args) : args;
    } else {
      headers["Content-Type"] = "application/json";
      const found: Channel<never>[] = [];
      body = JSON.stringify(args, (_key, value: unknown) => {
        if (value instanceof Channel) {
          found.push(value as Channel<never>);
          return { __channel: value.id };
        }
        return value;
      });
      sent = found;
    }

    // Messages sent before the stream is open would be lost, so a call with channels waits for it.
    if (sent.length > 0 && this.carrier === "headless") await this.openStream();

    for (const channel of sent) this.retain(channel);
    try {
      return await this.post<T>(command, headers, body);
    } finally {
      if (sent.length > 0) setTimeout(() => sent.forEach((channel) => this.release(channel)), this.lingerMs);
    }
  }

  // Whether the page has a token to show the headless bridge; the window needs none.
  get hasToken(): boolean {
    return this.token !== null;
  }

  // Calls `listener` whenever the bridge refuses the page's token (a page kept open across a
  // restart of the program holds the old one). Returns the function that stops listening.
  onRefused(listener: () => void): () => void {
    this.refusedListeners.add(listener);
    return () => void this.refusedListeners.delete(listener);
  }

  // Calls `handler` with the payload of every application event named `event`, in send order.
  // Returns the function that stops listening.
  listen<T>(event: string, handler: (payload: T) => void): () => void {
    const entry = handler as EventHandler;
    let set = this.listeners.get(event);
    if (set === undefined) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(entry);
    if (this.carrier === "headless") {
      this.openStream().catch((error: unknown) => console.error("Event stream unavailable:", error));
    }
    return () => {
      this.listeners.get(event)?.delete(entry);
    };
  }

  // Delivers one pushed line. Lines that are not one of the two message forms are dropped.
  receive(line: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      console.warn("Dropped an unreadable pushed message:", line);
      return;
    }
    if (typeof parsed !== "object" || parsed === null) return;
    const record = parsed as Record<string, unknown>;
    if (typeof record["channel"] === "number") {
      const channel = this.channels.get(record["channel"])?.channel;
      if (channel?.onmessage) deliver(channel.onmessage, record["message"] as never);
    } else if (typeof record["event"] === "string") {
      const set = this.listeners.get(record["event"]);
      if (set) for (const handler of [...set]) deliver(handler, record["payload"]);
    }
  }

  // Stops the event stream and any reconnecting.
  close(): void {
    this.closed = true;
    this.abort.abort();
    this.failWaiters(new BackendFailure(uiText("backendUnreachable")));
  }

  private async post<T>(command: string, headers: Record<string, string>, body: BodyInit): Promise<T> {
    let response: Response;
    try {
      response = await this.fetchFn(`${this.base}/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        headers,
        body,
      });
    } catch {
      throw new BackendFailure(uiText("backendUnreachable"));
    }
    if (response.status === 200) {
      if (BYTES_RESULTS.has(command)) return new Uint8Array(await response.arrayBuffer()) as T;
      const text = await response.text();
      try {
        return JSON.parse(text) as T;
      } catch {
        throw new BackendFailure(uiText("backendAnswerUnreadable"));
      }
    }
    if (response.status === 401) this.refused();
    throw new BackendFailure(await errorText(response));
  }

  private refused(): void {
    for (const listener of [...this.refusedListeners]) deliver(listener, undefined);
  }

  private retain(channel: Channel<never>): void {
    const entry = this.channels.get(channel.id);
    if (entry) entry.uses++;
    else this.channels.set(channel.id, { channel, uses: 1 });
  }

  private release(channel: Channel<never>): void {
    const entry = this.channels.get(channel.id);
    if (entry && --entry.uses === 0) this.channels.delete(channel.id);
  }

  // Resolves once the event stream is connected; starts it when it is not running.
  private openStream(): Promise<void> {
    if (this.streamRefused) return Promise.reject(this.streamRefused);
    if (this.closed) return Promise.reject(new BackendFailure(uiText("backendUnreachable")));
    if (this.streamConnected) return Promise.resolve();
    const ready = new Promise<void>((resolve, reject) => this.waiters.push({ resolve, reject }));
    if (!this.streamRunning) {
      this.streamRunning = true;
      void this.runStream();
    }
    return ready;
  }

  private async runStream(): Promise<void> {
    let delay = this.retryFirst;
    while (!this.closed) {
      const headers: Record<string, string> = {};
      if (this.token !== null) headers["Authorization"] = `Bearer ${this.token}`;
      let response: Response;
      try {
        response = await this.fetchFn(`${this.base}/events`, { headers, signal: this.abort.signal, cache: "no-store" });
      } catch {
        this.failWaiters(new BackendFailure(uiText("backendUnreachable")));
        if (!(await this.pause(delay))) break;
        delay = Math.min(delay * 2, this.retryMax);
        continue;
      }
      if (response.status !== 200 || response.body === null) {
        const failure = new BackendFailure(await errorText(response));
        this.failWaiters(failure);
        if (response.status === 401 || response.status === 403) {
          this.streamRefused = failure;
          if (response.status === 401) this.refused();
          break;
        }
        if (!(await this.pause(delay))) break;
        delay = Math.min(delay * 2, this.retryMax);
        continue;
      }

      delay = this.retryFirst;
      this.streamConnected = true;
      const waiters = this.waiters;
      this.waiters = [];
      waiters.forEach((waiter) => waiter.resolve());

      const splitter = new LineSplitter();
      const reader = response.body.getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (const line of splitter.push(value)) this.receive(line);
        }
        for (const line of splitter.end()) this.receive(line);
      } catch {
        // The connection broke; a torn last line is dropped and the stream is reopened.
      }
      this.streamConnected = false;
      if (!(await this.pause(this.retryFirst))) break;
    }
    this.streamRunning = false;
  }

  private failWaiters(error: unknown): void {
    const waiters = this.waiters;
    this.waiters = [];
    waiters.forEach((waiter) => waiter.reject(error));
  }

  // Waits `ms`; false when the transport was closed meanwhile.
  private pause(ms: number): Promise<boolean> {
    return new Promise((resolve) => {
      if (this.closed) return resolve(false);
      const onAbort = () => {
        clearTimeout(timer);
        resolve(false);
      };
      const timer = setTimeout(() => {
        this.abort.signal.removeEventListener("abort", onAbort);
        resolve(!this.closed);
      }, ms);
      this.abort.signal.addEventListener("abort", onAbort, { once: true });
    });
  }
}

function isRawPayload(args: CallArgs | RawPayload): args is RawPayload {
  return (
    args instanceof Uint8Array || args instanceof ArrayBuffer || (typeof Blob !== "undefined" && args instanceof Blob)
  );
}

// A failed answer's body is the error text as a JSON string; anything else is described by status.
async function errorText(response: Response): Promise<string> {
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (typeof parsed === "string") return parsed;
  } catch {
    // Not JSON: fall through to the status.
  }
  return uiText("backendStatus", response.status);
}

// One handler's fault must not stop the messages after it.
function deliver<T>(handler: (value: T) => void, value: T): void {
  try {
    handler(value);
  } catch (error) {
    console.error("A message handler failed:", error);
  }
}

declare global {
  interface Window {
    // The window carrier's way in: the native side calls it with one pushed line, a JSON text of
    // the form `{"channel":ID,"message":…}` or `{"event":NAME,"payload":…}`, in send order.
    __mirrowlaneReceive?: (line: string) => void;
    // Lines the native side pushed before `__mirrowlaneReceive` was in place, oldest first.
    __mirrowlaneEarlyLines?: string[];
  }
}

// The carrier of this page: the headless bridge serves it over HTTP, the window from its own scheme.
export function detectCarrier(location: Pick<Location, "protocol">): Carrier {
  return location.protocol === "http:" || location.protocol === "https:" ? "headless" : "window";
}

// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendFailure, Channel, detectCarrier, Transport, type TransportOptions } from "./transport";

const TOKEN = "ab".repeat(32);
const encoder = new TextEncoder();

interface Request {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

// A stand-in for the bridge: records every request; answers calls through `answer` and hands
// each /events request a stream the test writes to.
class FakeBridge {
  readonly requests: Request[] = [];
  readonly streams: ReadableStreamDefaultController<Uint8Array>[] = [];
  answer: (command: string, request: Request) => Response | Promise<Response> = () => json(null);
  events: () => Response | "offline" = () => this.openStream();

  readonly fetch = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const request: Request = {
      url: String(input),
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body,
    };
    this.requests.push(request);
    if (request.url.endsWith("/events")) {
      const answer = this.events();
      if (answer === "offline") throw new TypeError("Failed to fetch");
      return answer;
    }
    return this.answer(decodeURIComponent(request.url.replace(/^.*\/ipc\//, "")), request);
  }) as typeof fetch;

  openStream(): Response {
    const stream = new ReadableStream<Uint8Array>({ start: (controller) => void this.streams.push(controller) });
    return new Response(stream, { status: 200, headers: { "Content-Type": "application/x-ndjson" } });
  }

  // Writes text to the newest stream, as the given chunks of bytes.
  write(...chunks: Array<string | Uint8Array>): void {
    const stream = this.streams.at(-1)!;
    for (const chunk of chunks) stream.enqueue(typeof chunk === "string" ? encoder.encode(chunk) : chunk);
  }
}

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

const transports: Transport[] = [];
function transport(bridge: FakeBridge, options: Partial<TransportOptions> = {}): Transport {
  const made = new Transport({
    carrier: "headless",
    token: TOKEN,
    fetch: bridge.fetch,
    retryDelayMs: { first: 5, max: 20 },
    ...options,
  });
  transports.push(made);
  return made;
}
afterEach(() => {
  transports.splice(0).forEach((made) => made.close());
  vi.restoreAllMocks();
});

// Lets pending reads and promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

describe("calls", () => {
  it("posts the JSON arguments with the token and answers the JSON result", async () => {
    const bridge = new FakeBridge();
    bridge.answer = () =>
      json([{ id: "p1", title: "Карта", icon: null, cardCount: 3, hasRepository: false, access: "owner" }]);

    const result = await transport(bridge).invoke("get_project", { id: "p1", route: ["a", "б"] });

    expect(result).toEqual([
      { id: "p1", title: "Карта", icon: null, cardCount: 3, hasRepository: false, access: "owner" },
    ]);
    expect(bridge.requests).toEqual([
      {
        url: "/ipc/get_project",
        method: "POST",
        headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" },
        body: '{"id":"p1","route":["a","б"]}',
      },
    ]);
  });

  it("sends an empty object for a command without arguments", async () => {
    const bridge = new FakeBridge();
    await transport(bridge).invoke("list_projects");
    expect(bridge.requests[0]!.body).toBe("{}");
  });

  it("in the window sends no token, to the same origin", async () => {
    const bridge = new FakeBridge();
    await transport(bridge, { carrier: "window", token: null }).invoke("list_projects");
    expect(bridge.requests[0]).toMatchObject({
      url: "/ipc/list_projects",
      headers: { "Content-Type": "application/json" },
    });
    expect(bridge.requests[0]!.headers).not.toHaveProperty("Authorization");
  });

  it.each([
    { name: "a command error", answer: () => json("Проект не найден: p1", 400), text: "Проект не найден: p1" },
    { name: "an unknown command", answer: () => json("Command nope not found", 404), text: "Command nope not found" },
    { name: "a refused token", answer: () => json("Unauthorized", 401), text: "Unauthorized" },
    {
      name: "a body that is not a JSON string",
      answer: () => new Response("<h1>oops</h1>", { status: 500 }),
      text: "Программа ответила кодом HTTP 500",
    },
    {
      name: "a JSON error that is not a string",
      answer: () => json({ error: "x" }, 400),
      text: "Программа ответила кодом HTTP 400",
    },
    {
      name: "an unreadable result",
      answer: () => new Response("{", { status: 200 }),
      text: "Не удалось прочитать ответ программы",
    },
    {
      name: "no connection",
      answer: () => {
        throw new TypeError("Failed to fetch");
      },
      text: "Нет связи с программой",
    },
  ])("rejects $name with the exact text", async ({ answer, text }) => {
    const bridge = new FakeBridge();
    bridge.answer = answer;
    const call = transport(bridge).invoke("nope");
    await expect(call).rejects.toBeInstanceOf(BackendFailure);
    await expect(call).rejects.toThrow(new BackendFailure(text));
  });

  it("sends raw bytes as the whole payload and reads the bytes answer", async () => {
    const bridge = new FakeBridge();
    bridge.answer = (command) =>
      command === "load_chat_background"
        ? new Response(new Uint8Array([0xff, 0xd8, 0x00, 0x0a]), { status: 200 })
        : json({ preset: null, imageId: "i1", revision: 1 });
    const client = transport(bridge);

    const upload = await client.invoke("upload_chat_background", new Uint8Array([1, 2, 0, 255]));
    const image = await client.invoke<Uint8Array>("load_chat_background", { imageId: "i1" });

    expect(upload).toEqual({ preset: null, imageId: "i1", revision: 1 });
    expect(bridge.requests[0]!.headers["Content-Type"]).toBe("application/octet-stream");
    expect([...(bridge.requests[0]!.body as Uint8Array)]).toEqual([1, 2, 0, 255]);
    expect(image).toBeInstanceOf(Uint8Array);
    expect([...image]).toEqual([0xff, 0xd8, 0x00, 0x0a]);
  });
});

describe("channels and events", () => {
  it("passes channels as {__channel: id} and opens the event stream before the call", async () => {
    const bridge = new FakeBridge();
    const progress = new Channel<number>();
    const preview = new Channel<string>();

    await transport(bridge).invoke("research_project", {
      id: "p1",
      input: { depth: 2, onPreview: preview },
      onProgress: progress,
    });

    expect(bridge.requests.map((request) => request.url)).toEqual(["/events", "/ipc/research_project"]);
    expect(bridge.requests[0]!.headers).toEqual({ Authorization: `Bearer ${TOKEN}` });
    expect(bridge.requests[1]!.body).toBe(
      `{"id":"p1","input":{"depth":2,"onPreview":{"__channel":${preview.id}}},"onProgress":{"__channel":${progress.id}}}`,
    );
    expect(preview.id).not.toBe(progress.id);
  });

  it.each([
    { cut: "as one chunk", chunks: (bytes: Uint8Array) => [bytes] },
    // Every split point at once: inside lines, inside two-byte letters, between \r and \n.
    { cut: "one byte per chunk", chunks: (bytes: Uint8Array) => [...bytes].map((byte) => new Uint8Array([byte])) },
  ])("delivers channel messages and events in send order, $cut", async ({ chunks }) => {
    const bridge = new FakeBridge();
    let answer!: (response: Response) => void;
    bridge.answer = () => new Promise((resolve) => (answer = resolve));
    const client = transport(bridge);
    const seen: unknown[] = [];
    const progress = new Channel<unknown>((message) => seen.push(["progress", message]));
    const other = new Channel<unknown>((message) => seen.push(["other", message]));
    client.listen("mirrowlane-import", (payload) => seen.push(["import", payload]));

    const call = client.invoke("refresh_project", { id: "p1", onProgress: progress, other });
    await settle();
    const text =
      `{"channel":${progress.id},"message":{"percent":10,"message":"Читаем карточки"}}\n` +
      `{"event":"mirrowlane-import","payload":{"id":"p1","error":null}}\r\n` +
      `\n` +
      `{"channel":${other.id},"message":"второй"}\n` +
      `{"channel":${progress.id},"message":{"percent":100}}\n`;
    bridge.write(...chunks(encoder.encode(text)));
    await settle();
    answer(json(true));
    await call;

    expect(seen).toEqual([
      ["progress", { percent: 10, message: "Читаем карточки" }],
      ["import", { id: "p1", error: null }],
      ["other", "второй"],
      ["progress", { percent: 100 }],
    ]);
  });

  it("keeps a channel for a while after its answer, then drops its messages", async () => {
    const bridge = new FakeBridge();
    const client = transport(bridge, { channelLingerMs: 30 });
    const seen: unknown[] = [];
    const progress = new Channel<unknown>((message) => seen.push(message));

    await client.invoke("refresh_project", { onProgress: progress });
    bridge.write(`{"channel":${progress.id},"message":"late"}\n`);
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 40));
    bridge.write(`{"channel":${progress.id},"message":"too late"}\n`);
    await settle();

    expect(seen).toEqual(["late"]);
  });

  it("passes a channel without a handler and ignores its messages", async () => {
    const bridge = new FakeBridge();
    const client = transport(bridge);
    const seen: unknown[] = [];
    client.listen("e", (payload) => seen.push(payload));
    const silent = new Channel();
    await client.invoke("install_native_update", { progress: silent });
    bridge.write(`{"channel":${silent.id},"message":5}\n{"event":"e","payload":1}\n`);
    await settle();
    expect(seen).toEqual([1]);
  });

  it("calls every listener of an event, stops after unlisten, and survives a failing handler", async () => {
    const bridge = new FakeBridge();
    const client = transport(bridge);
    const seen: unknown[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    client.listen("mirrowlane-import", () => {
      throw new Error("handler fault");
    });
    const stopFirst = client.listen("mirrowlane-import", (payload) => seen.push(["first", payload]));
    client.listen("mirrowlane-import", (payload) => seen.push(["second", payload]));
    client.listen("mirrowlane-browser-sign-in", (payload) => seen.push(["sign-in", payload]));
    await settle();

    bridge.write(
      '{"event":"mirrowlane-import","payload":{"id":"a"}}\n',
      "not json\n",
      '{"event":"other","payload":0}\n',
    );
    await settle();
    stopFirst();
    bridge.write(
      '{"event":"mirrowlane-import","payload":{"id":"b"}}\n{"event":"mirrowlane-browser-sign-in","payload":{"failed":true}}\n',
    );
    await settle();

    expect(seen).toEqual([
      ["first", { id: "a" }],
      ["second", { id: "a" }],
      ["second", { id: "b" }],
      ["sign-in", { failed: true }],
    ]);
    expect(bridge.requests.filter((request) => request.url === "/events")).toHaveLength(1);
  });

  it("reopens the stream after it ends or cannot connect", async () => {
    const bridge = new FakeBridge();
    const attempts: Array<"offline" | "stream"> = ["offline", "stream", "offline", "stream"];
    bridge.events = () => (attempts.shift() === "offline" ? "offline" : bridge.openStream());
    const client = transport(bridge);
    const seen: unknown[] = [];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    client.listen("e", (payload) => seen.push(payload));

    await vi.waitFor(() => expect(bridge.streams).toHaveLength(1));
    bridge.write('{"event":"e","payload":1}\n{"event":"e","pay');
    bridge.streams[0]!.close();
    await vi.waitFor(() => expect(bridge.streams).toHaveLength(2));
    bridge.write('{"event":"e","payload":2}\n');
    await settle();

    // The torn line of the closed stream is complete JSON neither way, so it is dropped.
    expect(seen).toEqual([1, 2]);
    expect(bridge.requests.filter((request) => request.url === "/events")).toHaveLength(4);
    expect(errors.mock.calls).toEqual([["Event stream unavailable:", new BackendFailure("Нет связи с программой")]]);
  });

  it("fails a channel call when the bridge refuses the stream's token, and stops trying", async () => {
    const bridge = new FakeBridge();
    bridge.events = () => json("Неверный токен", 401);
    const client = transport(bridge);

    await expect(client.invoke("refresh_project", { onProgress: new Channel() })).rejects.toThrow(
      new BackendFailure("Неверный токен"),
    );
    await expect(client.invoke("refresh_project", { onProgress: new Channel() })).rejects.toThrow(
      new BackendFailure("Неверный токен"),
    );
    await settle();

    expect(bridge.requests.map((request) => request.url)).toEqual(["/events"]);
  });

  it("in the window takes pushed lines without any stream", async () => {
    const bridge = new FakeBridge();
    const client = transport(bridge, { carrier: "window", token: null });
    const seen: unknown[] = [];
    const progress = new Channel<unknown>((message) => seen.push(message));
    client.listen("mirrowlane-import", (payload) => seen.push(payload));

    await client.invoke("refresh_project", { onProgress: progress });
    client.receive(`{"channel":${progress.id},"message":50}`);
    client.receive('{"event":"mirrowlane-import","payload":{"id":"p"}}');

    expect(seen).toEqual([50, { id: "p" }]);
    expect(bridge.requests.map((request) => request.url)).toEqual(["/ipc/refresh_project"]);
  });
});

describe("detectCarrier", () => {
  it.each([
    { protocol: "http:", carrier: "headless" },
    { protocol: "https:", carrier: "headless" },
    { protocol: "mirrowlane:", carrier: "window" },
  ])("$protocol is $carrier", ({ protocol, carrier }) => {
    expect(detectCarrier({ protocol })).toBe(carrier);
  });
});

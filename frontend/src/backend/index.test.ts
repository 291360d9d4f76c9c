// @vitest-environment jsdom
import { afterEach, expect, it, vi } from "vitest";
import { createPageTransport, Transport } from "./index";

afterEach(() => {
  delete window.__mirrowlaneReceive;
  delete window.__mirrowlaneEarlyLines;
  vi.restoreAllMocks();
});

it("takes the lines pushed before the bundle started first, then the ones pushed after, in order", () => {
  const received: string[] = [];
  vi.spyOn(Transport.prototype, "receive").mockImplementation((line) => void received.push(line));
  window.__mirrowlaneEarlyLines = ['{"event":"a","payload":1}', '{"channel":7,"message":"первый"}'];

  createPageTransport("window");
  window.__mirrowlaneReceive?.('{"channel":7,"message":{"done":true}}');

  expect(received).toEqual([
    '{"event":"a","payload":1}',
    '{"channel":7,"message":"первый"}',
    '{"channel":7,"message":{"done":true}}',
  ]);
  expect(window.__mirrowlaneEarlyLines).toBeUndefined();
});

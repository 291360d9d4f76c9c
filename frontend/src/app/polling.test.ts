import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Poller, SourceCheckSchedule, type PollEnvironment } from "./polling";

function environment() {
  let focus: () => void = () => {};
  const env: PollEnvironment = {
    now: () => Date.now(),
    setInterval: (callback, ms) => setInterval(callback, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    onFocus: (listener) => {
      focus = listener;
      return () => (focus = () => {});
    },
  };
  return { env, focus: () => focus() };
}

describe("Poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("never overlaps a run that is still in flight", async () => {
    const { env } = environment();
    let running = 0;
    let most = 0;
    let calls = 0;
    const poll = new Poller(
      async () => {
        calls++;
        running++;
        most = Math.max(most, running);
        await new Promise((resolve) => setTimeout(resolve, 12_000));
        running--;
      },
      { intervalMs: 5_000, atStart: true },
      env,
    );
    poll.start();
    await vi.advanceTimersByTimeAsync(11_000);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(calls).toBe(2);
    expect(most).toBe(1);
    poll.stop();
  });

  it("runs on focus only when enough time has passed since the last run", async () => {
    const { env, focus } = environment();
    const task = vi.fn(async () => undefined);
    const poll = new Poller(task, { atStart: true, onFocus: true, minGapMs: 60_000 }, env);
    poll.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(59_000);
    focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1_000);
    focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(2);
    poll.stop();
  });

  it("a failing run does not stop the next, and stop ends the timer", async () => {
    const { env } = environment();
    const task = vi.fn(async () => {
      throw new Error("Command changed_source_cards not found");
    });
    const poll = new Poller(task, { intervalMs: 5_000 }, env);
    poll.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(2);
    poll.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(2);
  });
});

describe("changed-source checks", () => {
  it("read the files again at start, on focus and on every sixth tick", () => {
    const schedule = new SourceCheckSchedule();
    expect(schedule.recheck("start")).toBe(true);
    const ticks = Array.from({ length: 12 }, () => schedule.recheck("interval"));
    expect(ticks.map((recheck, i) => (recheck ? i + 1 : 0)).filter(Boolean)).toEqual([6, 12]);
    expect(schedule.recheck("focus")).toBe(true);
  });
});

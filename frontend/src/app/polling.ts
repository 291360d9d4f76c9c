// Periodic work. Each poll is guarded so that one run never overlaps the previous one: a tick
// that comes while a run is in flight is skipped.

export interface PollOptions {
  intervalMs?: number;
  // Also runs when the window gains focus or the page becomes visible...
  onFocus?: boolean;
  // ...but only when at least this much time has passed since the last run started.
  minGapMs?: number;
  // Runs once at start.
  atStart?: boolean;
}

export interface PollEnvironment {
  now(): number;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  // Subscribes to focus and visibility; answers the unsubscribe.
  onFocus(listener: () => void): () => void;
}

export const pageEnvironment: PollEnvironment = {
  now: () => Date.now(),
  setInterval: (callback, ms) => setInterval(callback, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  onFocus: (listener) => {
    const onVisible = () => {
      if (document.visibilityState === "visible") listener();
    };
    window.addEventListener("focus", listener);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", listener);
      document.removeEventListener("visibilitychange", onVisible);
    };
  },
};

// Why a poll runs: at start, on focus, or on its timer.
export type PollReason = "start" | "focus" | "interval";

export class Poller {
  private inFlight = false;
  private lastStart = Number.NEGATIVE_INFINITY;
  private stops: Array<() => void> = [];

  constructor(
    private readonly task: (reason: PollReason) => Promise<unknown>,
    private readonly options: PollOptions,
    private readonly env: PollEnvironment = pageEnvironment,
  ) {}

  start(): void {
    this.stop();
    const { intervalMs, onFocus, atStart } = this.options;
    if (intervalMs !== undefined) {
      const handle = this.env.setInterval(() => void this.run("interval"), intervalMs);
      this.stops.push(() => this.env.clearInterval(handle));
    }
    if (onFocus) {
      this.stops.push(
        this.env.onFocus(() => {
          if (this.env.now() - this.lastStart >= (this.options.minGapMs ?? 0)) void this.run("focus");
        }),
      );
    }
    if (atStart) void this.run("start");
  }

  stop(): void {
    this.stops.forEach((stop) => stop());
    this.stops = [];
  }

  // Runs the task unless a run is in flight; a failure is the task's own business.
  async run(reason: PollReason = "interval"): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    this.lastStart = this.env.now();
    try {
      await this.task(reason);
    } catch {
      // Polls report their own failures where they matter.
    } finally {
      this.inFlight = false;
    }
  }
}

// What runs on a timer, and when.
export const POLLS = {
  updateCheck: { atStart: true, onFocus: true, minGapMs: 60_000, intervalMs: 15 * 60_000 },
  accountProfile: { onFocus: true, intervalMs: 20_000 },
  changedSources: { atStart: true, onFocus: true, intervalMs: 5_000 },
  projectSync: { atStart: true, intervalMs: 5_000 },
  projectLinks: { intervalMs: 5_000 },
  chatSync: { onFocus: true, intervalMs: 15_000 },
} as const satisfies Record<string, PollOptions>;

// A project chat sync runs this long after a change.
export const CHAT_SYNC_DELAY_MS = 350;

// Changed sources are checked against the files themselves at start, on focus and on every
// sixth tick; the other ticks take the back-end's cached answer.
export class SourceCheckSchedule {
  private ticks = 0;

  recheck(reason: PollReason): boolean {
    if (reason !== "interval") return true;
    this.ticks += 1;
    return this.ticks % 6 === 0;
  }
}

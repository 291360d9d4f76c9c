// Runs layout jobs one at a time on a worker. While one runs, only the newest job asked for
// since waits: a result for older inputs is still a whole, exact layout, and the one after it
// follows at once. Without a worker (none in this page, or it failed) jobs run on the page's
// thread, still after the call that asked for them.

import { runLayoutJob, unpackResult, type LayoutJob, type LayoutResult, type PackedResult } from "./layoutJob";

interface Queued {
  serial: number;
  job: LayoutJob;
}

export class LayoutRunner {
  private worker: Worker | null;
  private running: Queued | null = null;
  private waiting: Queued | null = null;
  private serial = 0;
  private disposed = false;

  constructor(
    private readonly done: (serial: number, result: LayoutResult) => void,
    makeWorker: () => Worker | null,
  ) {
    this.worker = makeWorker();
    this.worker?.addEventListener("message", (event: MessageEvent<{ serial: number; result: PackedResult }>) => {
      const { serial, result } = event.data;
      if (this.running?.serial === serial) this.finish(serial, unpackResult(this.running.job, result));
    });
    this.worker?.addEventListener("error", () => this.fallBack());
    this.worker?.addEventListener("messageerror", () => this.fallBack());
  }

  // Queues `job`; answers the serial its result will carry.
  run(job: LayoutJob): number {
    const queued = { serial: ++this.serial, job };
    if (this.running) this.waiting = queued;
    else this.start(queued);
    return queued.serial;
  }

  dispose(): void {
    this.disposed = true;
    this.worker?.terminate();
    this.worker = null;
  }

  private start(queued: Queued): void {
    this.running = queued;
    if (this.worker) this.worker.postMessage(queued);
    else setTimeout(() => this.runHere(queued), 0);
  }

  private runHere(queued: Queued): void {
    if (this.disposed || this.running !== queued) return;
    this.finish(queued.serial, runLayoutJob(queued.job));
  }

  private finish(serial: number, result: LayoutResult): void {
    if (this.disposed || this.running?.serial !== serial) return;
    this.running = null;
    this.done(serial, result);
    const next = this.waiting;
    this.waiting = null;
    if (next) this.start(next);
  }

  // The worker could not start or run the job: this and later jobs run here.
  private fallBack(): void {
    this.worker?.terminate();
    this.worker = null;
    const running = this.running;
    if (running) setTimeout(() => this.runHere(running), 0);
  }
}

export function layoutWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./layout.worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

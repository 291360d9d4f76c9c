// The control of one map-assistant request: its id (sent as `requestId`) and its phase. A
// cancelled run never resumes: once "cancelled", phase changes are ignored.

export type RunPhase = "running" | "paused" | "cancelled";

export class RunControl {
  readonly id: string;
  private current: RunPhase = "running";
  private readonly listeners = new Set<(phase: RunPhase) => void>();

  constructor(id: string = crypto.randomUUID()) {
    this.id = id;
  }

  get phase(): RunPhase {
    return this.current;
  }

  setPhase(phase: RunPhase): void {
    if (phase === this.current || this.current === "cancelled") return;
    this.current = phase;
    for (const listener of [...this.listeners]) listener(phase);
  }

  // Runs `listener` after each change; answers the unsubscribe.
  subscribe(listener: (phase: RunPhase) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}

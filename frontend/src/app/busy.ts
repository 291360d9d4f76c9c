// One long operation at a time. While one runs, its label is shown and every action that would
// start another is disabled; one started anyway fails with the busy message and runs nothing.

import { uiText } from "../i18n/uiText";

export class BusyError extends Error {
  constructor() {
    super(uiText("operationInProgress"));
    this.name = "BusyError";
  }
}

export class BusyGuard {
  private running = false;
  private currentLabel = "";
  private readonly listeners = new Set<() => void>();

  get busy(): boolean {
    return this.running;
  }

  // The label of the running operation, or "".
  get label(): string {
    return this.currentLabel;
  }

  async runExclusive<T>(label: string, action: () => Promise<T>): Promise<T> {
    if (this.running) throw new BusyError();
    this.running = true;
    this.setLabel(label);
    try {
      return await action();
    } finally {
      this.running = false;
      this.setLabel("");
    }
  }

  // Changes the shown label of the running operation (a download's percent, say).
  relabel(label: string): void {
    if (this.running) this.setLabel(label);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private setLabel(label: string): void {
    this.currentLabel = label;
    for (const listener of [...this.listeners]) listener();
  }
}

// The one notice area: at most one notice shows, a new one replaces the old, and each hides on
// its own after a while (errors stay longer, so there is time to read them).

export interface Notice {
  text: string;
  error: boolean;
}

export const ERROR_NOTICE_MS = 9_500;
export const INFO_NOTICE_MS = 4_400;

export class NoticeCenter {
  private currentNotice: Notice | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly listeners = new Set<() => void>();

  get current(): Notice | null {
    return this.currentNotice;
  }

  show(text: string, error = false): void {
    clearTimeout(this.timer);
    this.currentNotice = { text, error };
    this.timer = setTimeout(() => this.dismiss(), error ? ERROR_NOTICE_MS : INFO_NOTICE_MS);
    this.changed();
  }

  dismiss(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.currentNotice === null) return;
    this.currentNotice = null;
    this.changed();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

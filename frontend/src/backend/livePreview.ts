// The text of an answer that is being streamed. Pushes may come far faster than the screen
// draws, so the latest text is published at most once per display frame.

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export class LivePreview {
  private latest = "";
  private published = "";
  private pending: number | null = null;
  private stopped = false;
  private readonly listeners = new Set<(text: string) => void>();

  constructor(private readonly frames: FrameScheduler = animationFrames) {}

  push(text: string): void {
    if (this.stopped) return;
    this.latest = text;
    if (this.pending !== null) return;
    this.pending = this.frames.request(() => {
      this.pending = null;
      if (this.stopped || this.latest === this.published) return;
      this.published = this.latest;
      for (const listener of [...this.listeners]) listener(this.published);
    });
  }

  // The latest published text.
  snapshot(): string {
    return this.published;
  }

  subscribe(listener: (text: string) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  // Cancels a pending publication; later pushes are ignored.
  stop(): void {
    this.stopped = true;
    if (this.pending !== null) this.frames.cancel(this.pending);
    this.pending = null;
  }
}

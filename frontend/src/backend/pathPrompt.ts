// The page's stand-in for the shell's open dialog: a request waits here until the form of
// PathPromptHost answers it.

import type { OpenDialogOptions } from "./shell";

export interface PendingPrompt {
  id: number;
  options: OpenDialogOptions;
  answer(paths: string[] | null): void;
}

let pending: PendingPrompt | null = null;
let nextId = 1;
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

// Answers the entered paths, or null when cancelled. A new request cancels an open one.
export function promptForPaths(options: OpenDialogOptions): Promise<string[] | null> {
  pending?.answer(null);
  return new Promise((resolve) => {
    const prompt: PendingPrompt = {
      id: nextId++,
      options,
      answer(paths) {
        if (pending === prompt) {
          pending = null;
          changed();
        }
        resolve(paths);
      },
    };
    pending = prompt;
    changed();
  });
}

export function pendingPrompt(): PendingPrompt | null {
  return pending;
}

export function subscribePrompt(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

// The lines of the form's text: trimmed, blank ones dropped, each path once.
export function parsePaths(text: string): string[] {
  return [
    ...new Set(
      text
        .split(/\r?\n/)
        .map((line) => line.trim())
        .filter((line) => line !== ""),
    ),
  ];
}

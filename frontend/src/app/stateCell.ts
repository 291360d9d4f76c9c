// The state a controller shows, as one immutable record: read at once by async work, read by
// React through useSyncExternalStore, and changed only by the controller that owns it.

import { useSyncExternalStore } from "react";

export class StateCell<T extends object> {
  private current: T;
  private listeners = new Set<() => void>();

  constructor(initial: T) {
    this.current = initial;
  }

  get = (): T => this.current;

  // Applies the changed fields; a change that changes nothing tells no one.
  set(change: Partial<T>): void {
    const keys = Object.keys(change) as Array<keyof T>;
    if (keys.every((key) => Object.is(this.current[key], change[key]))) return;
    this.current = { ...this.current, ...change };
    this.listeners.forEach((listener) => listener());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export function useCell<T extends object>(cell: StateCell<T>): T {
  return useSyncExternalStore(cell.subscribe, cell.get);
}

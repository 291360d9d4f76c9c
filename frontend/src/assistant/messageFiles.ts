// The files an assistant answer changed, kept on this device in the page's database
// "mirrowlane-message-files" under the account, the project and the request. When the database
// cannot be used they are kept in memory for the page's life, and the caller is told once.

import type { FileChange } from "../history/MessageChangesDialog";

const DATABASE = "mirrowlane-message-files";
const STORE = "files";

export function messageFilesKey(accountId: string | null, projectId: string, requestId: string): string {
  return JSON.stringify([accountId ?? "", projectId, requestId]);
}

function readFiles(value: unknown): FileChange[] {
  if (!Array.isArray(value)) return [];
  return value.filter((f): f is FileChange => {
    if (typeof f !== "object" || f === null) return false;
    const r = f as Record<string, unknown>;
    return typeof r["path"] === "string" && typeof r["before"] === "string" && typeof r["after"] === "string";
  });
}

export class MessageFiles {
  private readonly memory = new Map<string, FileChange[]>();
  private database: Promise<IDBDatabase> | null = null;

  constructor(
    private readonly factory: IDBFactory | null,
    private readonly onMemoryOnly: () => void = () => {},
  ) {}

  private open(): Promise<IDBDatabase> {
    this.database ??= new Promise<IDBDatabase>((resolve, reject) => {
      if (!this.factory) throw new Error("no page database");
      const request = this.factory.open(DATABASE, 1);
      request.onupgradeneeded = () => request.result.createObjectStore(STORE);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error ?? new Error("page database refused"));
    });
    return this.database;
  }

  private async transact<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
    const database = await this.open();
    return new Promise<T>((resolve, reject) => {
      const request = work(database.transaction(STORE, mode).objectStore(STORE));
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error ?? new Error("page database refused"));
    });
  }

  async store(key: string, files: unknown[]): Promise<void> {
    const kept = readFiles(files);
    try {
      await this.transact("readwrite", (store) => store.put(kept, key));
      this.memory.delete(key);
    } catch {
      this.memory.set(key, kept);
      this.onMemoryOnly();
    }
  }

  async load(key: string): Promise<FileChange[]> {
    const held = this.memory.get(key);
    if (held) return held;
    return readFiles(await this.transact("readonly", (store) => store.get(key)));
  }

  // Every key of the project, for any request of the account.
  async removeProject(accountId: string | null, projectId: string): Promise<void> {
    const prefix = JSON.stringify([accountId ?? "", projectId]).slice(0, -1) + ",";
    for (const key of [...this.memory.keys()]) if (key.startsWith(prefix)) this.memory.delete(key);
    try {
      const keys = await this.transact("readonly", (store) => store.getAllKeys());
      for (const key of keys)
        if (typeof key === "string" && key.startsWith(prefix)) await this.transact("readwrite", (s) => s.delete(key));
    } catch {
      // Nothing could be kept there either.
    }
  }
}

import { Transport } from "./transport";
import type { ProjectSummary } from "./types";

// All back-end access of the page. Each operation answers the command's result, or rejects with
// a `BackendFailure` that carries the back-end's error text.
export interface BackendClient {
  list(): Promise<ProjectSummary[]>;
}

export function createBackendClient(transport: Transport): BackendClient {
  return {
    list: () => transport.invoke<ProjectSummary[]>("list_projects"),
  };
}

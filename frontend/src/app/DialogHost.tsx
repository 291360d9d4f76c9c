// The one place the main screen's modal dialog is drawn: the open dialog request picks its
// renderer from a table with one entry per dialog type. A new dialog is a new request type in
// dialogs.ts and a new entry in the table.

import type { ReactNode } from "react";
import type { DialogRequest } from "./dialogs";

export type DialogRenderers = {
  [T in DialogRequest["type"]]?: (request: Extract<DialogRequest, { type: T }>) => ReactNode;
};

export function DialogHost({ request, renderers }: { request: DialogRequest | null; renderers: DialogRenderers }) {
  if (request === null) return null;
  const render = renderers[request.type] as ((request: DialogRequest) => ReactNode) | undefined;
  return <>{render?.(request) ?? null}</>;
}

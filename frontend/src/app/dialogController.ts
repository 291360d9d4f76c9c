// The one dialog the main screen may have open, as a request record the controllers and the
// dialogs open and close.

import type { Dispatch, SetStateAction } from "react";
import { afterClose, type DialogRequest } from "./dialogs";
import { StateCell } from "./stateCell";

export class DialogController {
  readonly cell = new StateCell<{ request: DialogRequest | null }>({ request: null });

  get request(): DialogRequest | null {
    return this.cell.get().request;
  }

  // A request, null, or a change of the open one.
  set: Dispatch<SetStateAction<DialogRequest | null>> = (next) =>
    this.cell.set({ request: typeof next === "function" ? next(this.request) : next });

  open = (request: DialogRequest | null): void => this.set(request);

  // Closes the open dialog, back to the one it was opened from.
  close = (): void => this.set(this.request ? afterClose(this.request) : null);
}

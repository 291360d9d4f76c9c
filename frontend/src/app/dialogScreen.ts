// What every table of dialog renderers reads from the main screen: the back-end, whether an
// operation runs, what is open and the way to open or close a dialog. Each feature's table takes
// this and its own controller.

import type { Dispatch, SetStateAction } from "react";
import type { BackendClient } from "../backend/client";
import type { Card, Project, ProjectFolder, ProjectView, SettingsView } from "../backend/types";
import type { BusyGuard } from "./busy";
import type { DialogRequest } from "./dialogs";

export interface DialogScreen {
  backend: BackendClient;
  guard: BusyGuard;
  busy: boolean;
  settings: SettingsView | null;
  aiConnected: boolean;
  accountId: string | null;
  // The open project's view; null for the draft and nothing.
  view: ProjectView | null;
  // The same view with its primary folder listed, for the dialogs that name and read folders.
  linkedView: ProjectView | null;
  // The map shown: the open project's, or the draft's one card.
  project: Project | null;
  cardsById: ReadonlyMap<string, Card>;
  openId: string | null;
  focusedId: string | null;
  folders: ProjectFolder[];
  editable: boolean;
  setDialog: Dispatch<SetStateAction<DialogRequest | null>>;
  // Closes the open dialog, back to the one it was opened from.
  closeDialog: () => void;
}

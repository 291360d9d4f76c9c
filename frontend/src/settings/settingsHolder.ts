// The program's settings as the main screen last read them: from start-up, from a dialog that
// changed them, or read again after a change made elsewhere. A failed read keeps the last ones.

import { StateCell } from "../app/stateCell";
import type { BackendClient } from "../backend/client";
import type { SettingsView } from "../backend/types";

export class SettingsHolder {
  readonly cell = new StateCell<{ settings: SettingsView | null }>({ settings: null });

  constructor(
    private readonly backend: Pick<BackendClient, "settings">,
    private readonly fail: (error: unknown) => void,
  ) {}

  get settings(): SettingsView | null {
    return this.cell.get().settings;
  }

  apply = (settings: SettingsView): void => this.cell.set({ settings });

  reload = async (): Promise<void> => {
    try {
      this.apply(await this.backend.settings());
    } catch (error) {
      this.fail(error);
    }
  };
}

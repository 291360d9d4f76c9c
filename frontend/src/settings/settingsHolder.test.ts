import { describe, expect, it } from "vitest";
import type { SettingsView } from "../backend/types";
import { SettingsHolder } from "./settingsHolder";

const settings = (model: string) => ({ preferences: { model } }) as unknown as SettingsView;

describe("SettingsHolder", () => {
  it("holds what was applied or read, and keeps it when a read fails", async () => {
    const failures: unknown[] = [];
    const answers: Array<SettingsView | Error> = [settings("read"), new Error("refused")];
    const holder = new SettingsHolder(
      {
        settings: async () => {
          const next = answers.shift()!;
          if (next instanceof Error) throw next;
          return next;
        },
      },
      (error) => failures.push(error),
    );
    let told = 0;
    holder.cell.subscribe(() => told++);
    expect(holder.settings).toBeNull();
    holder.apply(settings("applied"));
    expect(holder.settings).toEqual(settings("applied"));
    await holder.reload();
    expect(holder.settings).toEqual(settings("read"));
    await holder.reload();
    expect(holder.settings).toEqual(settings("read"));
    expect(failures).toEqual([new Error("refused")]);
    expect(told).toBe(2);
  });
});

import { describe, expect, it } from "vitest";
import { BusyError, BusyGuard } from "./busy";

describe("BusyGuard", () => {
  it("runs one operation at a time and refuses a second with the busy message", async () => {
    const guard = new BusyGuard();
    const labels: string[] = [];
    guard.subscribe(() => labels.push(guard.label));
    let finish!: (value: string) => void;
    const first = guard.runExclusive("Открываем проект", () => new Promise<string>((resolve) => (finish = resolve)));
    expect(guard.busy).toBe(true);
    expect(guard.label).toBe("Открываем проект");

    let ran = false;
    const second = guard.runExclusive("Удаление проекта", async () => {
      ran = true;
    });
    await expect(second).rejects.toBeInstanceOf(BusyError);
    await expect(second).rejects.toThrow("Подождите завершения текущей операции");
    expect(ran).toBe(false);
    expect(guard.label).toBe("Открываем проект");

    finish("view");
    await expect(first).resolves.toBe("view");
    expect(guard.busy).toBe(false);
    expect(labels).toEqual(["Открываем проект", ""]);
  });

  it("clears the busy state however the action ends", async () => {
    const guard = new BusyGuard();
    await expect(guard.runExclusive("a", () => Promise.reject(new Error("Проект не найден")))).rejects.toThrow(
      "Проект не найден",
    );
    expect(guard.busy).toBe(false);
    await expect(
      guard.runExclusive("b", () => {
        throw new Error("sync throw");
      }),
    ).rejects.toThrow("sync throw");
    expect([guard.busy, guard.label]).toEqual([false, ""]);
    await expect(guard.runExclusive("c", async () => 7)).resolves.toBe(7);
  });

  it("relabels only while an operation runs", async () => {
    const guard = new BusyGuard();
    guard.relabel("Скачивание 5%");
    expect(guard.label).toBe("");
    await guard.runExclusive("Обновление…", async () => {
      guard.relabel("Скачивание 40%");
      expect(guard.label).toBe("Скачивание 40%");
    });
    expect(guard.label).toBe("");
  });
});

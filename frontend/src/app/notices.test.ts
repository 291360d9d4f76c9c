import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoticeCenter } from "./notices";

describe("NoticeCenter", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    { error: true, lasts: 9_500 },
    { error: false, lasts: 4_400 },
  ])("a notice with error=$error hides after $lasts ms", ({ error, lasts }) => {
    const center = new NoticeCenter();
    center.show("Проект не найден", error);
    vi.advanceTimersByTime(lasts - 1);
    expect(center.current).toEqual({ text: "Проект не найден", error });
    vi.advanceTimersByTime(1);
    expect(center.current).toBeNull();
  });

  it("a new notice replaces the old one and starts its own time", () => {
    const center = new NoticeCenter();
    const seen: Array<string | null> = [];
    center.subscribe(() => seen.push(center.current?.text ?? null));
    center.show("Сбой", true);
    vi.advanceTimersByTime(9_000);
    center.show("Карта сохранена");
    // The error's timer must not hide the newer notice.
    vi.advanceTimersByTime(600);
    expect(center.current?.text).toBe("Карта сохранена");
    vi.advanceTimersByTime(3_800);
    expect(center.current).toBeNull();
    expect(seen).toEqual(["Сбой", "Карта сохранена", null]);
  });

  it("dismissing stops the timer", () => {
    const center = new NoticeCenter();
    center.show("Сбой", true);
    center.dismiss();
    expect(center.current).toBeNull();
    center.show("Потом");
    vi.advanceTimersByTime(4_399);
    expect(center.current?.text).toBe("Потом");
  });
});

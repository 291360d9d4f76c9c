import { describe, expect, it } from "vitest";
import { NOTICE_GAP, noticeBottom } from "./placement";

// A 760×560 view, the notice 480 wide at the right and 60 high, normally 20 above the bottom.
const notice = { left: 260, right: 740, height: 60 };
const box = (left: number, right: number, top: number, bottom: number) => ({ left, right, top, bottom });

describe("notice placement", () => {
  it.each([
    { name: "nothing to avoid", avoid: [], bottom: 20 },
    { name: "a composer under it", avoid: [box(280, 760, 470, 550)], bottom: 560 - 470 + NOTICE_GAP },
    {
      name: "the highest of two",
      avoid: [box(280, 760, 470, 550), box(0, 300, 500, 540)],
      bottom: 560 - 470 + NOTICE_GAP,
    },
    { name: "a button left of it", avoid: [box(0, 250, 500, 540)], bottom: 20 },
    { name: "a field out of view", avoid: [box(280, 760, 600, 650)], bottom: 20 },
    { name: "a hidden field", avoid: [box(0, 0, 0, 0)], bottom: 20 },
    { name: "a field too high to clear", avoid: [box(280, 760, 30, 90)], bottom: 20 },
  ])("$name", ({ avoid, bottom }) => {
    expect(noticeBottom(notice, avoid, 560, 20)).toBe(bottom);
  });
});

import { describe, expect, it } from "vitest";
import { shrinkFit, type FooterFit } from "./MapFooter";

describe("map footer fitting", () => {
  it("gives up labels from the last tool back, then tools from the end, never the first", () => {
    const steps: FooterFit[] = [{ labelled: 3, shown: 3 }];
    for (let i = 0; i < 8; i++) steps.push(shrinkFit(steps.at(-1)!));
    expect(steps).toEqual([
      { labelled: 3, shown: 3 },
      { labelled: 2, shown: 3 },
      { labelled: 1, shown: 3 },
      { labelled: 0, shown: 3 },
      { labelled: 0, shown: 2 },
      { labelled: 0, shown: 1 },
      { labelled: 0, shown: 1 },
      { labelled: 0, shown: 1 },
      { labelled: 0, shown: 1 },
    ]);
  });
});

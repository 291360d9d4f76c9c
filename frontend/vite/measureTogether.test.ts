// @vitest-environment node
import { describe, expect, it } from "vitest";
import { measureTogether } from "./measureTogether";

// A drawing that takes `steps` turns of the microtask queue before it measures.
async function drawing(name: string, steps: number, log: string[]) {
  for (let step = 0; step < steps; step++) await Promise.resolve();
  log.push(`${name} asks`);
  const value = await measureTogether(
    () => {
      log.push(`${name} reads`);
      return name.length;
    },
    () => log.push(`${name} cleans up`),
  );
  log.push(`${name} goes on with ${value}`);
}

describe("measureTogether", () => {
  it("reads for everyone who asked, a turn or two late too, then cleans up, then lets them go on in order", async () => {
    const log: string[] = [];
    await Promise.all([drawing("a", 0, log), drawing("bb", 2, log), drawing("ccc", 1, log)]);
    expect(log).toEqual([
      "a asks",
      "ccc asks",
      "bb asks",
      "a reads",
      "ccc reads",
      "bb reads",
      "a cleans up",
      "ccc cleans up",
      "bb cleans up",
      "a goes on with 1",
      "ccc goes on with 3",
      "bb goes on with 2",
    ]);
  });

  it("fails only the measurement whose reading or clean-up failed", async () => {
    const results = await Promise.allSettled([
      measureTogether(() => 1),
      measureTogether(() => {
        throw new Error("no box");
      }),
      measureTogether(
        () => 3,
        () => {
          throw new Error("not removed");
        },
      ),
      measureTogether(() => 4),
    ]);
    expect(
      results.map((result) => (result.status === "fulfilled" ? result.value : (result.reason as Error).message)),
    ).toEqual([1, "no box", "not removed", 4]);
  });

  it("takes the measurements asked for after a turn without any in a batch of their own", async () => {
    const reads: number[][] = [];
    let batch: number[] = [];
    const measure = (n: number) =>
      measureTogether(() => {
        batch.push(n);
        queueMicrotask(() => {
          if (batch.length > 0) reads.push(batch);
          batch = [];
        });
        return n;
      });
    const later = async () => {
      for (let step = 0; step < 4; step++) await Promise.resolve();
      return measure(4);
    };
    await Promise.all([measure(1), measure(2), later()]);
    await measure(3);
    expect(reads).toEqual([[1, 2], [4], [3]]);
  });
});

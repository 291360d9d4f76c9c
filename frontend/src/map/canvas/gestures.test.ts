import { describe, expect, it } from "vitest";
import { GestureMachine, type GestureEffect } from "./gestures";

type Step =
  | ["down", number, number, number?]
  | ["rect", number, number]
  | ["grip", number, number]
  | ["move", number, number, number?]
  | ["up", number, number, number?]
  | ["cancel"]
  | ["shiftUp", number, number];

// Runs the steps (pointer 1 unless given) and collects every effect with the state after it.
function run(steps: Step[]): { effects: GestureEffect[]; states: string[] } {
  const machine = new GestureMachine();
  const effects: GestureEffect[] = [];
  const states: string[] = [];
  for (const step of steps) {
    const [kind, x, y, id] = step as [string, number, number, number?];
    const input = { pointerId: id ?? 1, button: 0, at: { x, y } };
    if (kind === "down") effects.push(...machine.down(input, false));
    if (kind === "rect") effects.push(...machine.down(input, true));
    if (kind === "grip") machine.grip("c", 1, { x, y }, { x: 500, y: 70 });
    if (kind === "move") effects.push(...machine.move(input));
    if (kind === "up") effects.push(...machine.up(input));
    if (kind === "shiftUp") effects.push(...machine.up({ ...input, shift: true }));
    if (kind === "cancel") effects.push(...machine.cancel(1));
    states.push(machine.gesture.state);
  }
  return { effects, states };
}

describe("canvas gestures", () => {
  it.each<{ name: string; steps: Step[]; effects: GestureEffect[]; states: string[] }>([
    {
      name: "a press without 4 px of movement is a click",
      steps: [
        ["down", 10, 10],
        ["move", 12, 12],
        ["up", 12, 12],
      ],
      effects: [{ type: "click", at: { x: 12, y: 12 }, shift: false }],
      states: ["pointing", "pointing", "idle"],
    },
    {
      name: "a drag on empty canvas pans by each movement and swallows its click",
      steps: [
        ["down", 10, 10],
        ["move", 14, 10],
        ["move", 20, 15],
        ["up", 20, 15],
      ],
      effects: [{ type: "pan", dx: 4, dy: 0 }, { type: "pan", dx: 6, dy: 5 }, { type: "swallowClick" }],
      states: ["pointing", "panning", "panning", "idle"],
    },
    {
      name: "a shift-drag frames an area",
      steps: [
        ["rect", 0, 0],
        ["move", 30, 40],
        ["up", 50, 60],
      ],
      effects: [
        { type: "frame", from: { x: 0, y: 0 }, to: { x: 30, y: 40 } },
        { type: "swallowClick" },
        { type: "framed", from: { x: 0, y: 0 }, to: { x: 50, y: 60 } },
      ],
      states: ["pointing", "framing", "idle"],
    },
    {
      name: "a shift-click without movement is a click with shift",
      steps: [
        ["rect", 5, 5],
        ["shiftUp", 6, 6],
      ],
      effects: [{ type: "click", at: { x: 6, y: 6 }, shift: true }],
      states: ["pointing", "idle"],
    },
    {
      name: "a grip moved 4 px drags and drops the card",
      steps: [
        ["grip", 100, 100],
        ["move", 102, 101],
        ["move", 140, 120],
        ["up", 160, 130],
      ],
      effects: [
        { type: "drag", cardId: "c", before: { x: 500, y: 70 }, dx: 40, dy: 20 },
        { type: "swallowClick" },
        { type: "dropped", cardId: "c", before: { x: 500, y: 70 }, dx: 60, dy: 30 },
      ],
      states: ["holding", "holding", "dragging", "idle"],
    },
    {
      name: "a grip released in place moves nothing",
      steps: [
        ["grip", 100, 100],
        ["move", 101, 101],
        ["up", 101, 101],
      ],
      effects: [{ type: "dragCancelled" }],
      states: ["holding", "holding", "idle"],
    },
    {
      name: "a cancelled drag changes nothing",
      steps: [["grip", 0, 0], ["move", 50, 0], ["cancel"]],
      effects: [{ type: "drag", cardId: "c", before: { x: 500, y: 70 }, dx: 50, dy: 0 }, { type: "dragCancelled" }],
      states: ["holding", "dragging", "idle"],
    },
    {
      name: "two pointers pinch around their centre",
      steps: [
        ["down", 0, 0, 1],
        ["down", 100, 0, 2],
        ["move", 150, 0, 2],
        ["up", 150, 0, 2],
        ["up", 0, 0, 1],
      ],
      effects: [{ type: "pinch", dx: 25, dy: 0, factor: 1.5, centre: { x: 75, y: 0 } }],
      states: ["pointing", "pinching", "pinching", "pinching", "idle"],
    },
  ])("$name", ({ steps, effects, states }) => {
    expect(run(steps)).toEqual({ effects, states });
  });

  it("a middle-button press that does not move is no click", () => {
    const machine = new GestureMachine();
    machine.down({ pointerId: 1, button: 1, at: { x: 0, y: 0 } }, false);
    expect(machine.up({ pointerId: 1, button: 1, at: { x: 1, y: 0 } })).toEqual([]);
  });
});

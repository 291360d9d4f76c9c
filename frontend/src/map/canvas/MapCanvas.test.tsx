// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Card, DiagramEdit, Project } from "../../backend/types";
import { estimateHeadingHeight } from "../layout";
import { MapCanvas } from "./MapCanvas";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  // A view of 1248 × 800, so a lone card opens at scale 0.7.
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const size = this.classList.contains("map-viewport") ? { width: 1248, height: 800 } : { width: 0, height: 0 };
    return {
      x: 0,
      y: 0,
      left: 0,
      top: 0,
      right: size.width,
      bottom: size.height,
      ...size,
      toJSON: () => ({}),
    } as DOMRect;
  });
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
  vi.restoreAllMocks();
});

const NO_CARD_ACTIONS = { onEditCard: () => undefined, onOpenSearch: () => undefined, onOpenDetails: () => undefined };

function project(cards: Card[]): Project {
  return { schemaVersion: 1, projectId: "p", title: "p", rootCardId: cards[0]!.id, cards };
}

function show(map: Project, onEditDiagram: (edit: DiagramEdit) => Promise<void>) {
  root = createRoot(host);
  act(() =>
    root!.render(
      <MapCanvas
        project={map}
        route={[map.rootCardId]}
        stale={[]}
        editable
        busyLabel=""
        preset={4}
        emptyDiagram={false}
        onOpenCard={() => undefined}
        onEditDiagram={onEditDiagram}
        onNotice={() => undefined}
        {...NO_CARD_ACTIONS}
      />,
    ),
  );
}

function pointer(target: Element, type: string, x: number, y: number) {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 }));
}

async function dragGrip(by: { x: number; y: number }) {
  const grip = host.querySelector("[aria-label='Перетащить карточку']")!;
  await act(async () => {
    pointer(grip, "pointerdown", 100, 100);
    pointer(grip, "pointermove", 100 + by.x, 100 + by.y);
    pointer(grip, "pointerup", 100 + by.x, 100 + by.y);
  });
}

describe("dragging a card by its grip", () => {
  it.each([
    { name: "under 4 pixels sends nothing", by: { x: 3, y: 2 }, edits: [] as DiagramEdit[] },
    // At scale 0.7, 70 pixels are 100 plane units.
    {
      name: "moves by the movement over the scale",
      by: { x: 70, y: -35 },
      edits: [{ cards: [{ id: "root", position: { x: 200, y: 0 } }] }],
    },
    {
      name: "far away stays within ±200,000",
      by: { x: 1e6, y: -1e6 },
      edits: [{ cards: [{ id: "root", position: { x: 200_000, y: -200_000 } }] }],
    },
  ])("$name", async ({ by, edits }) => {
    const sent: DiagramEdit[] = [];
    show(
      project([{ id: "root", title: "Корень", body: "", position: { x: 100, y: 50 } }]),
      async (edit) => void sent.push(edit),
    );
    await dragGrip(by);
    expect(sent).toEqual(edits);
  });

  it("shows a failed move in a banner over the canvas", async () => {
    show(project([{ id: "root", title: "Корень", body: "", position: { x: 100, y: 50 } }]), () =>
      Promise.reject(new Error("Проект не найден")),
    );
    await dragGrip({ x: 50, y: 0 });
    expect(host.querySelector(".map-banner[role='alert']")?.textContent).toBe("Проект не найден");
  });
});

describe("relations", () => {
  const related = project([
    {
      id: "a",
      title: "Заказ",
      body: "",
      position: { x: 0, y: 0 },
      relations: [{ target: "b", kind: "dependency", direction: "reverse", label: "читает" }],
    },
    { id: "b", title: "Склад", body: "", position: { x: 1200, y: 0 } },
  ]);

  it("carry an accessible name and open the relation form, but not while another tool is open", async () => {
    show(related, async () => undefined);
    const curve = host.querySelector(".map-relation")!;
    expect(curve.getAttribute("aria-label")).toBe("Заказ · Склад · Зависимость · От второй к первой · читает");
    // A context menu is a tool: the curve stays shut.
    act(() =>
      host
        .querySelector(".map-viewport")!
        .dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 600, clientY: 600 })),
    );
    expect(host.querySelector("[role='menu']")).not.toBeNull();
    act(() => curve.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(host.querySelector("[aria-label='Настроить связь']")).toBeNull();
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    act(() => host.querySelector(".map-relation")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    const form = host.querySelector("[aria-label='Настроить связь']")!;
    expect(form.querySelector<HTMLSelectElement>("select")!.value).toBe("dependency");
    expect(form.querySelector<HTMLInputElement>("input")!.value).toBe("читает");
  });
});

describe("branch layout from the selection bar", () => {
  it("selects the branch with B and sends the changed places with the places they replace", async () => {
    const map = project([
      { id: "root", title: "Корень", body: "", children: ["a", "b"] },
      // Stored far from where the layout puts it.
      { id: "a", title: "Первая", body: "", position: { x: 5000, y: 5000 } },
      { id: "b", title: "Вторая", body: "", position: { x: 544, y: 125, suggested: true } },
    ]);
    const sent: DiagramEdit[] = [];
    let selection = { ids: [] as string[], roots: [] as string[] };
    root = createRoot(host);
    const draw = () =>
      root!.render(
        <MapCanvas
          project={map}
          route={["root"]}
          stale={[]}
          editable
          busyLabel=""
          preset={4}
          emptyDiagram={false}
          selection={selection}
          onSelectionChange={(next) => {
            selection = next;
            draw();
          }}
          onOpenCard={() => undefined}
          onEditDiagram={async (edit) => void sent.push(edit)}
          onNotice={() => undefined}
          {...NO_CARD_ACTIONS}
        />,
      );
    act(draw);
    act(() => host.querySelector<HTMLElement>(".map-card[data-card-id='root']")!.focus());
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "b", code: "KeyB" })));
    expect(selection).toEqual({ ids: ["root", "a", "b"], roots: ["root"] });
    act(() => [...host.querySelectorAll("button")].find((button) => button.textContent === "Раскладка ветки")!.click());
    await act(async () =>
      [...host.querySelectorAll("[role='menuitem']")]
        .find((item) => item.textContent === "Ветки вправо, последовательности вниз")!
        .dispatchEvent(new MouseEvent("click", { bubbles: true })),
    );
    // The root keeps its place; "a" comes back next to it and "b" loses its suggestion.
    expect(sent).toEqual([
      {
        positions: { a: { x: 544, y: 0 }, b: { x: 544, y: 125 } },
        expectedPositions: { a: { x: 5000, y: 5000 }, b: { x: 544, y: 125, suggested: true } },
      },
    ]);
  });
});

describe("a map seen whole with more cards near the view than it mounts", () => {
  it("mounts the ones nearest the centre as bare boxes of their laid-out height, at their places", () => {
    // 40 by 40 cards with stored places, every other one with a title of two lines.
    const cards: Card[] = Array.from({ length: 1600 }, (_, i) => ({
      id: i === 0 ? "root" : `g${i}`,
      title: i % 2 === 0 ? `Карточка ${i}` : `Карточка ${i} с длинным названием, которое не умещается в одну строку`,
      body: "Тело",
      position: { x: (i % 40) * 560, y: Math.floor(i / 40) * 200 },
    }));
    show(project(cards), async () => undefined);
    const byId = new Map(cards.map((card) => [card.id, card]));
    const mounted = [...host.querySelectorAll<HTMLElement>(".map-card")];
    expect(mounted).toHaveLength(500);
    const heights = new Set<string>();
    for (const element of mounted) {
      const card = byId.get(element.dataset["cardId"]!)!;
      expect(element.children).toHaveLength(0);
      expect(element.getAttribute("aria-label")).toBe(card.title);
      expect(element.style.transform).toBe(`translate(${card.position!.x}px, ${card.position!.y}px)`);
      expect(element.style.height).toBe(`${estimateHeadingHeight(card)}px`);
      heights.add(element.style.height);
    }
    expect(heights.size).toBe(2);
  });
});

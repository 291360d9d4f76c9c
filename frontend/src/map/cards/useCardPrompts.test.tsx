// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { createBackendClient, type BackendClient, type Invoker } from "../../backend/client";
import { createPageShell } from "../../backend/shell";
import { BackendFailure, type CallArgs } from "../../backend/transport";
import type { CardPrompt } from "../../backend/types";
import { useCardPrompts } from "./CardDetailsPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The real client over a back-end that answers `get_card_prompts` with one prompt naming the
// card, or refuses for a card called "broken".
function promptsBackend() {
  const asked: string[] = [];
  const invoker: Invoker = {
    invoke: async <T,>(command: string, args: unknown = {}) => {
      const { id, cardId } = args as CallArgs & { id: string; cardId: string };
      asked.push(`${command} ${id}/${cardId}`);
      if (cardId === "broken") throw new BackendFailure("no prompts");
      return [{ id: "q1", kind: "question", text: `about ${cardId}` }] as T;
    },
    listen: () => () => undefined,
  };
  const shell = createPageShell({ desktop: false, prompt: async () => null, download: () => undefined });
  return { asked, client: createBackendClient(invoker, shell) };
}

interface Props {
  backend: BackendClient;
  cardId: string | null;
  placeholder: boolean;
  fail: (error: unknown) => void;
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function mount() {
  const shown: Array<CardPrompt[] | null> = [];
  function Probe(props: Props) {
    shown.push(useCardPrompts(props.backend, "p1", props.cardId, props.placeholder, props.fail));
    return null;
  }
  root = createRoot(document.createElement("div"));
  const render = async (props: Props) => {
    await act(async () => root!.render(<Probe {...props} />));
  };
  return { shown, render };
}

describe("useCardPrompts", () => {
  it("asks once per card, whatever handler each render brings", async () => {
    const { asked, client } = promptsBackend();
    const { shown, render } = mount();
    for (let i = 0; i < 3; i++) await render({ backend: client, cardId: "c1", placeholder: false, fail: () => {} });
    expect(asked).toEqual(["get_card_prompts p1/c1"]);
    expect(shown.at(-1)?.map((prompt) => prompt.text)).toEqual(["about c1"]);

    await render({ backend: client, cardId: "c2", placeholder: false, fail: () => {} });
    expect(shown.at(-1)?.map((prompt) => prompt.text)).toEqual(["about c2"]);
    await render({ backend: client, cardId: "c2", placeholder: true, fail: () => {} });
    expect(shown.at(-1)).toBeNull();
    await render({ backend: client, cardId: null, placeholder: false, fail: () => {} });
    expect(asked).toEqual(["get_card_prompts p1/c1", "get_card_prompts p1/c2"]);
  });

  it("hands a failure to the handler of the latest render", async () => {
    const { client } = promptsBackend();
    const { shown, render } = mount();
    const failures: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const slow: BackendClient = {
      ...client,
      cardPrompts: (id, cardId) => held.then(() => client.cardPrompts(id, cardId)),
    };
    await render({ backend: slow, cardId: "broken", placeholder: false, fail: () => failures.push("first") });
    await render({ backend: slow, cardId: "broken", placeholder: false, fail: () => failures.push("latest") });
    await act(async () => {
      release();
      await held;
    });
    expect(failures).toEqual(["latest"]);
    expect(shown.at(-1)).toBeNull();
  });
});

// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { Project, ProjectView } from "../backend/types";
import {
  canonicalJson,
  LinkBaselines,
  linkScheme,
  linksChanged,
  mergeLinkScheme,
  schemeHash,
  syncLink,
  type LinkMode,
  type LinkPeer,
  type ProjectLink,
} from "./links";

const project = (body = "Текст", extra: Partial<Project> = {}): Project => ({
  schemaVersion: 1,
  projectId: "link-1",
  title: "Общая карта",
  rootCardId: "root",
  topic: "Тема",
  cards: [
    { id: "root", title: "Обзор", body: "См. [деталь](card:detail)", children: ["detail"], relations: [] },
    {
      id: "detail",
      title: "Деталь",
      body,
      sources: [{ path: "a.md" } as never],
      dependsOn: ["root"],
      dependencyHashes: { root: "h1", gone: "h2" },
      origin: { parentId: "root" } as never,
    },
  ],
  ...extra,
});

const view = (p: Project, access = "edit"): ProjectView =>
  ({ project: p, access, importPath: null, repository: null, folders: [], route: [], stale: [] }) as ProjectView;

// A service that answers "update" with the next version and "get" with `shared`.
function peer(shared: ProjectLink | null = null) {
  const requests: Array<Record<string, unknown>> = [];
  const applied: Array<{ project: Project; access: string; expected: Project | null }> = [];
  const p: LinkPeer = {
    projectLink: async (request) => {
      requests.push(request);
      if (request["action"] === "update")
        return {
          id: request["id"],
          projectId: "link-1",
          version: (request["version"] as number) + 1,
          access: "edit",
          scheme: request["scheme"],
        };
      return shared;
    },
    applyLinkProject: async (applyProject, access, expected) => {
      applied.push({ project: applyProject, access, expected });
      return view(applyProject, access);
    },
  };
  return { p, requests, applied };
}

const link = (version: number, scheme: Project | null, access = "edit"): ProjectLink => ({
  id: "L",
  projectId: "link-1",
  version,
  access,
  ...(scheme ? { scheme: linkScheme({ ...scheme, projectId: "owner-id" }) } : {}),
});

async function agreed(baselines: LinkBaselines, p: Project, version: number) {
  baselines.write("acc", "L", { version, hash: await schemeHash(p) });
}

const run = (
  service: ReturnType<typeof peer>,
  baselines: LinkBaselines,
  l: ProjectLink,
  local: ProjectView | null,
  mode: LinkMode = null,
) => syncLink(service.p, baselines, "acc", l, local, () => true, mode);

describe("the reconciliation of one link", () => {
  it("sends and applies nothing when the local copy, version and access match the baseline", async () => {
    const baselines = new LinkBaselines(null);
    await agreed(baselines, project(), 3);
    const service = peer();
    expect(await run(service, baselines, link(3, project()), view(project()))).toBeNull();
    expect(service.requests).toEqual([]);
    expect(service.applied).toEqual([]);
  });

  it("publishes a local change on the same version and stores the reply's baseline", async () => {
    const baselines = new LinkBaselines(null);
    await agreed(baselines, project(), 3);
    const service = peer();
    const changed = project("Моя правка");
    expect(await run(service, baselines, link(3, project()), view(changed))).toBeNull();
    expect(service.requests.map((r) => [r["action"], r["version"]])).toEqual([["update", 3]]);
    expect(baselines.read("acc", "L")).toEqual({ version: 4, hash: await schemeHash(changed) });
    expect(service.applied).toEqual([]);
  });

  it("applies a shared change over an unchanged copy, keeping what stays on the device", async () => {
    const baselines = new LinkBaselines(null);
    await agreed(baselines, project(), 3);
    const service = peer();
    const result = await run(service, baselines, link(4, project("С сервера")), view(project()));
    expect(service.requests).toEqual([]);
    const merged = result!.project;
    const detail = merged.cards.find((card) => card.id === "detail")!;
    expect(detail.body).toBe("С сервера");
    expect(detail.sources).toEqual([{ path: "a.md" }]);
    expect(detail.dependencyHashes).toEqual({ root: "h1" });
    expect(detail.origin).toEqual({ parentId: "root" });
    expect(merged.topic).toBe("Тема");
    expect(merged.projectId).toBe("link-1");
    expect(service.applied[0]!.expected).toEqual(project());
    expect(baselines.read("acc", "L")!.version).toBe(4);
  });

  it("both sides changed is a conflict: nothing published, nothing applied, baseline kept", async () => {
    const baselines = new LinkBaselines(null);
    await agreed(baselines, project(), 3);
    const service = peer();
    await expect(run(service, baselines, link(4, project("С сервера")), view(project("Моя правка")))).rejects.toThrow(
      "SHARE_VERSION_CONFLICT",
    );
    expect(service.requests).toEqual([]);
    expect(service.applied).toEqual([]);
    expect(baselines.read("acc", "L")!.version).toBe(3);
    // The user's choice settles it either way.
    const local = await run(peer(), baselines, link(4, project("С сервера")), view(project("Моя правка")), "local");
    expect(local).toBeNull();
    expect(baselines.read("acc", "L")!.version).toBe(5);
  });

  it("a view link never publishes nor conflicts: the shared scheme replaces the local one", async () => {
    const baselines = new LinkBaselines(null);
    await agreed(baselines, project(), 3);
    const service = peer();
    const result = await run(
      service,
      baselines,
      link(4, project("С сервера"), "view"),
      view(project("Моя правка"), "view"),
    );
    expect(service.requests).toEqual([]);
    expect(result!.project.cards[1]!.body).toBe("С сервера");
    expect(service.applied[0]!.access).toBe("view");
  });

  it("without a baseline: a different copy conflicts, an equal one only stores the baseline", async () => {
    await expect(run(peer(), new LinkBaselines(null), link(2, project("С сервера")), view(project()))).rejects.toThrow(
      "SHARE_VERSION_CONFLICT",
    );
    const baselines = new LinkBaselines(null);
    const service = peer();
    expect(await run(service, baselines, link(2, project()), view(project()))).toBeNull();
    expect(service.applied).toEqual([]);
    expect(baselines.read("acc", "L")).toEqual({ version: 2, hash: await schemeHash(project()) });
  });

  it("a link without a local copy fetches its scheme and applies it; a lost run applies nothing", async () => {
    const service = peer(link(1, project("Первая")));
    const result = await run(
      service,
      new LinkBaselines(null),
      { id: "L", projectId: "link-1", version: 1, access: "edit" },
      null,
    );
    expect(service.requests).toEqual([{ action: "get", id: "L" }]);
    expect(result!.project.cards[1]!.body).toBe("Первая");
    expect(service.applied[0]!.expected).toBeNull();

    const late = peer(link(1, project("Первая")));
    let current = true;
    const answer = syncLink(
      late.p,
      new LinkBaselines(null),
      "acc",
      { id: "L", projectId: "link-1", version: 1, access: "edit" },
      null,
      () => {
        const was = current;
        current = false;
        return was;
      },
      null,
    );
    expect(await answer).toBeNull();
    expect(late.applied).toEqual([]);
  });
});

describe("the scheme hash", () => {
  it("ignores key order, empty lists and what stays on the device", async () => {
    const base = await schemeHash(project());
    const reverse = (value: unknown): unknown =>
      Array.isArray(value)
        ? value.map(reverse)
        : value !== null && typeof value === "object"
          ? Object.fromEntries(
              Object.entries(value)
                .reverse()
                .map(([key, field]) => [key, reverse(field)]),
            )
          : value;
    const reordered = reverse(project()) as Project;
    const noEmpty = project();
    delete noEmpty.cards[0]!.relations;
    noEmpty.cards[1]!.sequence = [];
    const local = project("Текст", { topic: "Другая тема" });
    local.cards[1]!.sources = [];
    for (const same of [reordered, noEmpty, local]) expect(await schemeHash(same)).toBe(base);
    expect(await schemeHash(project("Другой текст"))).not.toBe(base);
    expect(base).toMatch(/^[0-9a-f]{64}$/);
  });

  it("sorts keys by code unit at every depth and keeps arrays in order", () => {
    expect(canonicalJson({ b: [{ z: 1, a: 2 }], a: { é: 1, Z: 2, e: 3 } })).toBe(
      '{"a":{"Z":2,"e":3,"é":1},"b":[{"a":2,"z":1}]}',
    );
  });
});

describe("baselines and the links list", () => {
  it("keeps the memory copy when the storage cannot be written, and reads stored ones back", () => {
    const refusing = {
      getItem: () => null,
      setItem: () => {
        throw new Error("full");
      },
    } as unknown as Storage;
    const baselines = new LinkBaselines(refusing);
    baselines.write("acc", "L", { version: 2, hash: "h" });
    expect(baselines.read("acc", "L")).toEqual({ version: 2, hash: "h" });

    localStorage.setItem("mirrowlane.link-baseline.acc.M", JSON.stringify({ version: 5, hash: "x" }));
    localStorage.setItem("mirrowlane.link-baseline.acc.N", "{broken");
    const stored = new LinkBaselines(localStorage);
    expect(stored.read("acc", "M")).toEqual({ version: 5, hash: "x" });
    expect(stored.read("acc", "N")).toBeNull();
    expect(stored.read("other", "M")).toBeNull();
  });

  it.each([
    [[], [], false],
    [["p1"], ["p1"], false],
    [["p1"], ["p2"], true],
    [["p1"], ["p1", "p2"], true],
    [["p1", "p2"], ["p1"], true],
  ])("known %j, listed %j: changed %s", (known, listed, changed) => {
    const entry = (projectId: string): ProjectLink => ({ id: projectId, projectId, version: 1, access: "edit" });
    expect(linksChanged(new Map(known.map((id) => [id, entry(id)])), listed.map(entry))).toBe(changed);
  });

  it("a merge without a local project is the scheme on the local id", () => {
    const merged = mergeLinkScheme(linkScheme(project()), "link-9", null);
    expect(merged.projectId).toBe("link-9");
    expect(merged.cards[1]!.sources).toBeUndefined();
  });
});

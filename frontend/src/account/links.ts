// Projects shared through links: the part of a project a link shares, its hash, the baseline
// the device and the service last agreed on, and the reconciliation of one link.

import type { Card, Project, ProjectView } from "../backend/types";
import { uiText } from "../i18n/uiText";

export const SHARE_VERSION_CONFLICT = "SHARE_VERSION_CONFLICT";

export type LinkAccess = "owner" | "edit" | "view" | "revoked";

export interface ProjectLink {
  id: string;
  projectId: string;
  version: number;
  access: string;
  scheme?: Record<string, unknown>;
}

export interface LinkBaseline {
  version: number;
  hash: string;
}

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// Everything of a card a link shares; empty lists and absent values are left out.
function schemeCard(card: Card): Record<string, unknown> {
  const out: Record<string, unknown> = { id: card.id, title: card.title, body: card.body };
  const put = (key: string, value: unknown) => {
    if (value === undefined || value === null) return;
    if (
      Array.isArray(value) &&
      value.length === 0 &&
      (key === "relations" || key === "sequence" || key === "dependsOn")
    )
      return;
    out[key] = value;
  };
  put("position", card.position);
  put("relations", card.relations);
  put("layerTitle", card.layerTitle);
  put("layerIcon", card.layerIcon);
  put("children", card.children);
  put("sequence", card.sequence);
  put("dependsOn", card.dependsOn);
  return out;
}

// The part of a project a link shares; sources, notes, origins, hashes, the topic and the
// folders stay on the device.
export function linkScheme(project: Project): Record<string, unknown> {
  return {
    schemaVersion: project.schemaVersion,
    projectId: project.projectId,
    title: project.title,
    rootCardId: project.rootCardId,
    cards: project.cards.map(schemeCard),
  };
}

// JSON text with the keys of every object sorted in code-unit order; arrays keep their order.
export function canonicalJson(value: unknown): string {
  const sorted = (item: unknown): Json => {
    if (Array.isArray(item)) return item.map(sorted);
    if (item !== null && typeof item === "object") {
      const out: { [key: string]: Json } = {};
      for (const key of Object.keys(item).sort()) {
        const field = (item as Record<string, unknown>)[key];
        if (field !== undefined) out[key] = sorted(field);
      }
      return out;
    }
    return item as Json;
  };
  return JSON.stringify(sorted(value));
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

// The hash of a project's shared part. A scheme as the service sends it goes through the same
// shaping, so a field the page does not share never changes it.
export function schemeHash(project: Project): Promise<string> {
  return sha256Hex(canonicalJson(linkScheme(project)));
}

function schemeProject(scheme: Record<string, unknown>, projectId: string): Project {
  return { ...(scheme as unknown as Project), projectId, cards: Array.isArray(scheme["cards"]) ? scheme["cards"] : [] };
}

// Per account and link, in memory first and in local storage; the memory copy stays when the
// storage cannot be written.
export class LinkBaselines {
  private readonly memory = new Map<string, LinkBaseline>();

  constructor(private readonly storage: Storage | null) {}

  static key(account: string, linkId: string): string {
    return `mirrowlane.link-baseline.${account}.${linkId}`;
  }

  read(account: string, linkId: string): LinkBaseline | null {
    const key = LinkBaselines.key(account, linkId);
    const held = this.memory.get(key);
    if (held) return held;
    try {
      const text = this.storage?.getItem(key);
      if (!text) return null;
      const parsed = JSON.parse(text) as unknown;
      if (
        typeof parsed === "object" &&
        parsed !== null &&
        typeof (parsed as LinkBaseline).version === "number" &&
        typeof (parsed as LinkBaseline).hash === "string"
      ) {
        const baseline = { version: (parsed as LinkBaseline).version, hash: (parsed as LinkBaseline).hash };
        this.memory.set(key, baseline);
        return baseline;
      }
    } catch {
      // An unreadable entry counts as none.
    }
    return null;
  }

  write(account: string, linkId: string, baseline: LinkBaseline): void {
    const key = LinkBaselines.key(account, linkId);
    this.memory.set(key, baseline);
    try {
      this.storage?.setItem(key, JSON.stringify({ version: baseline.version, hash: baseline.hash }));
    } catch {
      // The memory copy serves this session.
    }
  }

  // The baseline of a project link: its version, and the hash of its scheme on this device's id.
  async storeFrom(account: string, link: ProjectLink): Promise<void> {
    if (!link.scheme) return;
    const hash = await schemeHash(schemeProject(link.scheme, link.projectId));
    this.write(account, link.id, { version: link.version, hash });
  }
}

// A shared scheme over a local project: the local project's topic, and for every card that
// exists on both sides what stays on the device.
export function mergeLinkScheme(scheme: Record<string, unknown>, projectId: string, local: Project | null): Project {
  const shared = schemeProject(scheme, projectId);
  if (!local) return shared;
  const localCards = new Map(local.cards.map((card) => [card.id, card]));
  const ids = new Set(shared.cards.map((card) => card.id));
  const cards = shared.cards.map((card) => {
    const mine = localCards.get(card.id);
    if (!mine) return card;
    const merged: Card = { ...card };
    if (mine.sources !== undefined) merged.sources = mine.sources;
    if (mine.edited !== undefined) merged.edited = mine.edited;
    if (mine.editorialNote !== undefined) merged.editorialNote = mine.editorialNote;
    if (mine.origin && ids.has(mine.origin.parentId)) merged.origin = mine.origin;
    if (mine.dependencyHashes) {
      const wanted = new Set(card.dependsOn ?? []);
      const kept = Object.fromEntries(Object.entries(mine.dependencyHashes).filter(([id]) => wanted.has(id)));
      if (Object.keys(kept).length > 0) merged.dependencyHashes = kept;
    }
    return merged;
  });
  const out: Project = { ...shared, cards };
  if (local.topic !== undefined) out.topic = local.topic;
  return out;
}

export interface LinkPeer {
  projectLink(request: Record<string, unknown>): Promise<unknown>;
  applyLinkProject(project: Project, access: string, expected: Project | null): Promise<ProjectView>;
}

export type LinkMode = "shared" | "local" | null;

// A link as the service answers it; one without its ids does not read.
export function readLink(value: unknown): ProjectLink {
  const link = value as ProjectLink;
  if (!link || typeof link.id !== "string" || typeof link.projectId !== "string")
    throw new Error(uiText("linkUnreadable"));
  return link;
}

// Reconciles one link with its local copy; answers the view to show, or null.
export async function syncLink(
  peer: LinkPeer,
  baselines: LinkBaselines,
  account: string,
  link: ProjectLink,
  local: ProjectView | null,
  isCurrent: () => boolean,
  mode: LinkMode,
): Promise<ProjectView | null> {
  const baseline = baselines.read(account, link.id);
  const localProject = local?.project ?? null;
  const localAccess = local?.access ?? "owner";
  const localHash = localProject ? await schemeHash(localProject) : null;
  const localChanged = localProject !== null && localHash !== baseline?.hash;
  if (localProject && !localChanged && baseline?.version === link.version && localAccess === link.access) return null;
  if (!isCurrent()) return null;

  if (
    localProject &&
    link.access !== "view" &&
    (mode === "local" || (localChanged && baseline?.version === link.version && mode === null))
  ) {
    const reply = readLink(
      await peer.projectLink({
        action: "update",
        id: link.id,
        version: link.version,
        scheme: linkScheme(localProject),
      }),
    );
    await baselines.storeFrom(account, reply);
    if (localAccess !== reply.access && isCurrent())
      return peer.applyLinkProject(localProject, reply.access, localProject);
    return null;
  }

  const shared = link.scheme ? link : readLink(await peer.projectLink({ action: "get", id: link.id }));
  const sharedProject = schemeProject(shared.scheme ?? {}, shared.projectId);
  const agree = localHash !== null && localHash === (await schemeHash(sharedProject));
  if (!isCurrent()) return null;
  if (!agree && localChanged && mode === null && shared.access !== "view") throw new Error(SHARE_VERSION_CONFLICT);
  let result: ProjectView | null = null;
  if (!agree || !localProject || localAccess !== shared.access) {
    result = await peer.applyLinkProject(
      mergeLinkScheme(shared.scheme ?? {}, shared.projectId, localProject),
      shared.access,
      localProject,
    );
  }
  await baselines.storeFrom(account, shared);
  return result;
}

// The list has changed when its length differs from the known links or it holds a new project.
export function linksChanged(known: ReadonlyMap<string, ProjectLink>, list: readonly ProjectLink[]): boolean {
  return list.length !== known.size || list.some((link) => !known.has(link.projectId));
}

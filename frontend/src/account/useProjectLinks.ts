// The links loop while signed in: at once and every 5 s, one run at a time, restarted when the
// account changes or a link was created. A run stops as soon as the account changes, a card is
// edited or an exclusive operation starts, and drops what it would have shown.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { BackendClient } from "../backend";
import type { Project, ProjectAccess, ProjectView } from "../backend/types";
import { Poller, POLLS } from "../app/polling";
import {
  LinkBaselines,
  linkScheme,
  linksChanged,
  readLink,
  schemeHash,
  SHARE_VERSION_CONFLICT,
  syncLink,
  type LinkMode,
  type ProjectLink,
} from "./links";

export interface LinksHost {
  accountId: () => string | null;
  blocked: () => boolean;
  openProjectId: () => string | null;
  show: (view: ProjectView) => void;
  reloadLibrary: () => Promise<unknown>;
  // The open link project is no longer shared: an automatic draft in its place.
  linkGone: () => void;
}

function readLinks(reply: unknown): ProjectLink[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(
    (entry): entry is ProjectLink =>
      typeof entry === "object" &&
      entry !== null &&
      typeof (entry as ProjectLink).id === "string" &&
      typeof (entry as ProjectLink).projectId === "string",
  );
}

const isConflict = (error: unknown) =>
  (error instanceof Error ? error.message : String(error)).includes(SHARE_VERSION_CONFLICT);

export function useProjectLinks(backend: BackendClient, storage: Storage | null, host: LinksHost) {
  const hostRef = useRef(host);
  hostRef.current = host;
  const baselines = useMemo(() => new LinkBaselines(storage), [storage]);
  const known = useRef(new Map<string, ProjectLink>());
  const [links, setLinks] = useState<ProjectLink[]>([]);
  const [conflicting, setConflicting] = useState<ProjectLink | null>(null);
  const [restarts, setRestarts] = useState(0);
  const accountId = host.accountId();

  const peer = useMemo(
    () => ({
      projectLink: (request: Record<string, unknown>) => backend.projectLink(request),
      applyLinkProject: (project: Project, access: string, expected: Project | null) =>
        backend.applyLinkProject(project, access as ProjectAccess, expected),
    }),
    [backend],
  );

  useEffect(() => {
    known.current = new Map();
    setLinks([]);
    setConflicting(null);
  }, [accountId]);

  useEffect(() => {
    if (accountId === null) return;
    let mounted = true;
    const current = () => mounted && hostRef.current.accountId() === accountId && !hostRef.current.blocked();
    const run = async () => {
      if (!current()) return;
      const list = readLinks(await backend.projectLink({ action: "list" }));
      if (!current()) return;
      const changed = linksChanged(known.current, list);
      if (list.length === 0 && !changed) return;
      const projects = list.length > 0 ? await backend.list() : [];
      if (!current()) return;
      known.current = new Map(list.map((link) => [link.projectId, link]));
      setLinks(list);
      const open = hostRef.current.openProjectId();
      if (open !== null && open.startsWith("link-") && !known.current.has(open)) hostRef.current.linkGone();
      let reload = changed;
      for (const link of list) {
        try {
          const local = projects.some((project) => project.id === link.projectId)
            ? await backend.project(link.projectId)
            : null;
          const result = await syncLink(peer, baselines, accountId, link, local, current, null);
          if (result) {
            reload = true;
            if (hostRef.current.openProjectId() === result.project.projectId) hostRef.current.show(result);
          }
        } catch (error) {
          if (isConflict(error) && current()) setConflicting(link);
        }
        if (!current()) return;
      }
      if (reload) await hostRef.current.reloadLibrary();
    };
    const poll = new Poller(run, { ...POLLS.projectLinks, atStart: true });
    poll.start();
    return () => {
      mounted = false;
      poll.stop();
    };
  }, [backend, peer, baselines, accountId, restarts]);

  const restart = useCallback(() => setRestarts((count) => count + 1), []);

  // Sharing: the project's scheme goes to the service; the baseline is stored when the service
  // kept it as sent.
  const share = useCallback(
    async (projectId: string, canEdit: boolean): Promise<string> => {
      const account = hostRef.current.accountId();
      const view = await backend.project(projectId);
      const scheme = linkScheme(view.project);
      const reply = (await backend.projectLink({ action: "create", projectId, canEdit, scheme })) as {
        url?: unknown;
        document?: ProjectLink;
      };
      const document = reply.document;
      if (account !== null && document?.scheme) {
        const sent = await schemeHash(view.project);
        const kept = await schemeHash(document.scheme as unknown as Project);
        if (sent === kept) await baselines.storeFrom(account, document);
      }
      restart();
      return typeof reply.url === "string" ? reply.url : "";
    },
    [backend, baselines, restart],
  );

  // The user's side of a link changed in both places.
  const settle = useCallback(
    async (mode: Exclude<LinkMode, null>) => {
      const link = conflicting;
      const account = hostRef.current.accountId();
      if (!link || account === null) return;
      const fresh = readLink(await backend.projectLink({ action: "get", id: link.id }));
      const local = await backend.project(fresh.projectId);
      const result = await syncLink(
        peer,
        baselines,
        account,
        fresh,
        local,
        () => hostRef.current.accountId() === account,
        mode,
      );
      if (result && hostRef.current.openProjectId() === result.project.projectId) hostRef.current.show(result);
      setConflicting(null);
      await hostRef.current.reloadLibrary();
    },
    [backend, peer, baselines, conflicting],
  );

  return { links, conflicting, share, settle };
}

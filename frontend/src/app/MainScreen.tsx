// The one main screen: the sidebar with the library, the workspace (top bar, body, side panels),
// the notice area and the modals. It owns no project data: everything shown is the last answer
// of a command, held by the controllers; the screen reads them and lays out the page.

import { useState } from "react";
import { profileId } from "../account/accountSession";
import type { BackendClient } from "../backend";
import { useCardPrompts } from "../map/cards/CardDetailsPanel";
import { NoticeBar } from "../notice/NoticeBar";
import { isEmptyMap } from "../project/emptyMap";
import { useBusyLabel, useLanguage, useNotice } from "../ui/hooks";
import { GlobalShortcuts } from "./GlobalShortcuts";
import { useMainDialogs } from "./mainDialogs";
import { ModalHost } from "./ModalHost";
import { useAssistantQueue, useFocusMemory } from "./screenEffects";
import { useShownWorkspace } from "./shownWorkspace";
import { Sidebar, useSidebarWidth } from "./Sidebar";
import { useCell } from "./stateCell";
import { useLinkConflict } from "./useLinkConflict";
import { pageStore, useMainControllers } from "./useMainControllers";
import { useMainLibrary } from "./useMainLibrary";
import { useMainSyncs } from "./useMainSyncs";
import { useMainStartup } from "./useStartup";
import { WorkspaceBody } from "./WorkspaceBody";

export interface MainScreenProps {
  backend: BackendClient;
  storage?: Storage | null;
}

export function MainScreen({ backend, storage = pageStore("localStorage") }: MainScreenProps) {
  useLanguage();
  const c = useMainControllers(backend, storage);
  const busyLabel = useBusyLabel(c.guard);
  const busy = busyLabel !== "";
  const notice = useNotice(c.notices);
  const dialogOpen = useCell(c.dialogs.cell).request !== null;
  const { settings } = useCell(c.settings.cell);
  const accountId = profileId(useCell(c.account.cell).account);
  const { conflicts } = useCell(c.sync.cell);
  const shown = useShownWorkspace(c.workspace.store);
  const { view, openId, focusedId } = shown;
  const sidebar = useSidebarWidth(storage);
  // A new active chat tab draws the screen again, with that chat.
  const [, setActiveChat] = useState<string | null>(null);

  // The library as read and as shown, and the shared links; start-up; the background work.
  const library = useMainLibrary(backend, storage, c);
  const starting = useMainStartup(backend, storage, c, library.filter);
  const changedCards = useMainSyncs(backend, c, shown, accountId);
  useFocusMemory(c.workspace, openId, focusedId);
  useAssistantQueue(c.assistant, dialogOpen, settings?.aiConnected ?? false);

  const prompts = useCardPrompts(backend, openId, focusedId, view !== null && isEmptyMap(view.project), c.fail);
  const linkConflict = useLinkConflict(c, library, accountId, busy);
  const renderers = useMainDialogs(backend, c, { storage, busy, shown, library, prompts });

  return (
    <div className="app-shell" style={{ gridTemplateColumns: `${sidebar.width}px 0px minmax(0, 1fr)` }}>
      <Sidebar backend={backend} controllers={c} library={library.shown} openId={openId} busy={busy} />
      {sidebar.resizer}
      <WorkspaceBody
        backend={backend}
        controllers={c}
        shown={shown}
        busyLabel={busyLabel}
        starting={starting}
        changedCards={changedCards}
        libraryEmpty={library.shown !== null && library.shown.length === 0}
        conflictCount={view !== null ? conflicts.length : 0}
        linkConflict={linkConflict.waiting}
        onLinkConflict={linkConflict.ask}
        prompts={prompts}
        onActiveChat={setActiveChat}
      />
      <GlobalShortcuts controllers={c} />
      <NoticeBar notice={notice} onDismiss={() => c.notices.dismiss()} />
      <ModalHost backend={backend} controllers={c} renderers={renderers} linkConflict={linkConflict.modal} />
    </div>
  );
}

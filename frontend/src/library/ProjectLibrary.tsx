import { Ellipsis, Plus } from "lucide-react";
import { useRef, useState } from "react";
import type { ProjectAccess, ProjectSummary } from "../backend/types";
import { LayerIcon } from "../icons/layerIcons";
import { currentLanguage } from "../i18n/language";
import { cardCount, projectTitle, uiText, type TextKey } from "../i18n/uiText";
import { ProjectActionsMenu, type ProjectAction } from "./ProjectActionsMenu";

const ACCESS_LABELS: Record<ProjectAccess, TextKey | null> = {
  owner: null,
  edit: "accessEdit",
  view: "accessView",
  revoked: "accessRevoked",
};

export interface ProjectLibraryProps {
  projects: ProjectSummary[] | null;
  openId: string | null;
  // Rows are disabled while an operation runs or a card is edited.
  rowsDisabled: boolean;
  newProjectDisabled: boolean;
  signedIn: boolean;
  onOpen: (id: string) => void;
  onNewProject: () => void;
  onAction: (action: ProjectAction, project: ProjectSummary) => void;
}

// The sidebar's list of the library's projects.
export function ProjectLibrary({
  projects,
  openId,
  rowsDisabled,
  newProjectDisabled,
  signedIn,
  onOpen,
  onNewProject,
  onAction,
}: ProjectLibraryProps) {
  const [menu, setMenu] = useState<{ project: ProjectSummary; anchor: HTMLButtonElement } | null>(null);
  return (
    <section className="library" aria-labelledby="library-heading">
      <div className="library-header">
        <h2 id="library-heading" className="library-heading">
          {uiText("projects")} <span className="library-count">{projects?.length ?? 0}</span>
        </h2>
        <button
          type="button"
          className="icon-button library-new"
          onClick={onNewProject}
          disabled={newProjectDisabled}
          aria-label={uiText("newProject")}
          title={uiText("newProject")}
        >
          <Plus size={16} aria-hidden="true" />
        </button>
      </div>
      <ul className="library-list">
        {(projects ?? []).map((project) => (
          <ProjectRow
            key={project.id}
            project={project}
            open={project.id === openId}
            menuOpen={menu?.project.id === project.id}
            disabled={rowsDisabled}
            onOpen={() => onOpen(project.id)}
            onMenu={(anchor) => setMenu({ project, anchor })}
          />
        ))}
      </ul>
      {menu && (
        <ProjectActionsMenu
          project={menu.project}
          anchor={menu.anchor}
          signedIn={signedIn}
          onChoose={(action) => {
            setMenu(null);
            onAction(action, menu.project);
          }}
          onClose={() => {
            setMenu(null);
            menu.anchor.focus();
          }}
        />
      )}
    </section>
  );
}

function ProjectRow({
  project,
  open,
  menuOpen,
  disabled,
  onOpen,
  onMenu,
}: {
  project: ProjectSummary;
  open: boolean;
  menuOpen: boolean;
  disabled: boolean;
  onOpen: () => void;
  onMenu: (anchor: HTMLButtonElement) => void;
}) {
  const menuButton = useRef<HTMLButtonElement>(null);
  const access = ACCESS_LABELS[project.access];
  const title = projectTitle(project.title);
  return (
    <li className={open ? "library-row library-row-open" : "library-row"}>
      <button
        type="button"
        className="library-open"
        onClick={onOpen}
        disabled={disabled}
        aria-current={open ? "true" : undefined}
      >
        <span className="library-icon">
          <LayerIcon name={project.icon} />
        </span>
        <span className="library-text">
          <span className="library-title" title={title}>
            {title}
          </span>
          <span className="library-meta">
            <span>{cardCount(currentLanguage(), project.cardCount)}</span>
            {project.hasRepository && <span>{uiText("projectHasFolders")}</span>}
            {access !== null && <span className="library-access">{uiText(access)}</span>}
          </span>
        </span>
      </button>
      <button
        ref={menuButton}
        type="button"
        className="icon-button library-actions"
        aria-label={uiText("projectActions", title)}
        title={uiText("projectActions", title)}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => menuButton.current && onMenu(menuButton.current)}
      >
        <Ellipsis size={16} aria-hidden="true" />
      </button>
    </li>
  );
}

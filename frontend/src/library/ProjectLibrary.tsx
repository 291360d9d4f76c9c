import type { ProjectAccess, ProjectSummary } from "../backend";
import { cardCount, uiText, type TextKey } from "../i18n/uiText";

const ACCESS_LABELS: Record<ProjectAccess, TextKey | null> = {
  owner: null,
  edit: "accessEdit",
  view: "accessView",
  revoked: "accessRevoked",
};

// The sidebar's list of stored projects.
export function ProjectLibrary({ projects }: { projects: ProjectSummary[] }) {
  return (
    <section className="library" aria-labelledby="library-heading">
      <h2 id="library-heading" className="library-heading">
        {uiText("projects")} <span className="library-count">{projects.length}</span>
      </h2>
      <ul className="library-list">
        {projects.map((project) => (
          <ProjectRow key={project.id} project={project} />
        ))}
      </ul>
    </section>
  );
}

function ProjectRow({ project }: { project: ProjectSummary }) {
  const access = ACCESS_LABELS[project.access];
  return (
    <li className="library-row">
      <span className="library-title">{project.title}</span>
      <span className="library-meta">
        <span>{cardCount(project.cardCount)}</span>
        {project.hasRepository && <span>{uiText("projectHasFolders")}</span>}
        {access !== null && <span className="library-access">{uiText(access)}</span>}
      </span>
    </li>
  );
}

// The body while the library holds no project.
export function EmptyLibrary() {
  return (
    <div className="empty-library">
      <h1>{uiText("projectLibrary")}</h1>
      <p>{uiText("emptyLibraryHint")}</p>
    </div>
  );
}

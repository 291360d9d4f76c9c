import { useEffect, useState } from "react";
import type { BackendClient, ProjectSummary } from "./backend";
import { describeError } from "./i18n/describeError";
import { uiText } from "./i18n/uiText";
import { EmptyLibrary, ProjectLibrary } from "./library/ProjectLibrary";
import { NoticeBar } from "./notice/NoticeBar";
import { useNotice } from "./notice/useNotice";

export function MainScreen({ backend }: { backend: BackendClient }) {
  // Null until the first answer; a failed load leaves the previous list in place.
  const [projects, setProjects] = useState<ProjectSummary[] | null>(null);
  const { notice, show, dismiss } = useNotice();

  useEffect(() => {
    let current = true;
    backend.list().then(
      (list) => current && setProjects(list),
      (error: unknown) => {
        if (!current) return;
        setProjects((previous) => previous ?? []);
        show(describeError(error), true);
      },
    );
    return () => {
      current = false;
    };
  }, [backend, show]);

  return (
    <div className="app-shell">
      <aside className="sidebar" aria-label={uiText("library")}>
        <div className="sidebar-logo">Mirrowlane</div>
        {projects !== null && <ProjectLibrary projects={projects} />}
      </aside>
      <main className="workspace">
        {projects === null ? (
          <div className="loading" role="status">
            <span className="spinner" aria-hidden="true" />
            {uiText("openingLibrary")}
          </div>
        ) : (
          projects.length === 0 && <EmptyLibrary />
        )}
      </main>
      <NoticeBar notice={notice} onDismiss={dismiss} />
    </div>
  );
}

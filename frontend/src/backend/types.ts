// Records as the back-end sends them.

export type ProjectAccess = "owner" | "edit" | "view" | "revoked";

// One project of the library.
export interface ProjectSummary {
  id: string;
  title: string;
  // The root card's layer icon, if it has one.
  icon: string | null;
  cardCount: number;
  hasRepository: boolean;
  access: ProjectAccess;
}

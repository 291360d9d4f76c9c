// A server's icon by its catalog entry; servers added by hand or from the directory get the
// plain server icon.

import { BookOpen, Library, PenTool, Server } from "lucide-react";

const BY_CATALOG = { figma: PenTool, context7: Library, deepwiki: BookOpen } as const;

export function McpServerIcon({ catalogId, size = 15 }: { catalogId?: string | null; size?: number }) {
  const Icon = (catalogId && BY_CATALOG[catalogId as keyof typeof BY_CATALOG]) || Server;
  return <Icon size={size} aria-hidden="true" />;
}

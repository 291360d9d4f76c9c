// The open diagram tool drawn over the canvas: the menu, the create form, the pick banner, the
// relation form or the delete confirmation. Which one is open is the tool machine's business.

import type { Card, DiagramEdit, Direction, RelationKind } from "../../backend/types";
import { displayTitle } from "../cardText";
import type { Point } from "../layout";
import { ContextMenu, CreateCardForm, DeleteConfirm, PickBanner, RelationForm, type MenuItem } from "./DiagramTools";
import type { RelationDefaults, RelationDraft, Tool } from "./tools";

const MIRROR: Record<Direction, Direction> = { forward: "reverse", reverse: "forward", both: "both", none: "none" };

// The relation form's starting values: the draft, else the relation already between the two
// cards (read from the other card with its direction mirrored), else the carried-over defaults.
export function relationStart(
  cardsById: ReadonlyMap<string, Card>,
  fromId: string,
  toId: string,
  draft?: RelationDraft,
  defaults?: { kind?: RelationKind; direction?: Direction },
): { draft: RelationDraft; exists: boolean } {
  const own = cardsById.get(fromId)?.relations?.find((relation) => relation.target === toId);
  const other = cardsById.get(toId)?.relations?.find((relation) => relation.target === fromId);
  const existing = own
    ? { kind: own.kind, direction: own.direction, label: own.label ?? "" }
    : other
      ? { kind: other.kind, direction: MIRROR[other.direction], label: other.label ?? "" }
      : null;
  const start = draft ??
    existing ?? { kind: defaults?.kind ?? "flow", direction: defaults?.direction ?? "forward", label: "" };
  return { draft: start, exists: existing !== null };
}

export interface ToolFormsProps {
  tool: Tool | null;
  cardsById: ReadonlyMap<string, Card>;
  busy: boolean;
  error: string | null;
  menuItems: (menu: Extract<Tool, { type: "menu" }>) => MenuItem[];
  onCreate: (title: string, icon: string, plane: Point) => void;
  // Sends the tool's edit; `again` keeps the relation tool open with these defaults.
  onEdit: (edit: DiagramEdit, again?: RelationDefaults) => void;
  onRepick: (draft: RelationDraft) => void;
  onSearch: () => void;
  onClose: () => void;
}

export function ToolForms({
  tool,
  cardsById,
  busy,
  error,
  menuItems,
  onCreate,
  onEdit,
  onRepick,
  onSearch,
  onClose,
}: ToolFormsProps) {
  const title = (id: string) => displayTitle(cardsById.get(id) ?? { title: id });
  switch (tool?.type) {
    case undefined:
      return null;
    case "menu":
      return <ContextMenu at={tool.at} items={menuItems(tool)} onClose={onClose} />;
    case "create":
      return (
        <CreateCardForm
          at={tool.at}
          busy={busy}
          error={error}
          onCreate={(name, icon) => onCreate(name, icon, tool.plane)}
          onClose={onClose}
        />
      );
    case "pick":
      return <PickBanner sourceTitle={title(tool.sourceId)} onSearch={onSearch} onCancel={onClose} />;
    case "link": {
      const start = relationStart(cardsById, tool.fromId, tool.toId, tool.draft, tool.defaults);
      return (
        <RelationForm
          key={`${tool.fromId}\u0000${tool.toId}`}
          at={tool.at}
          fromTitle={title(tool.fromId)}
          toTitle={title(tool.toId)}
          initial={start.draft}
          exists={start.exists}
          busy={busy}
          error={error}
          onSave={(draft, again) =>
            onEdit(
              {
                relations: [
                  {
                    fromId: tool.fromId,
                    toId: tool.toId,
                    kind: draft.kind,
                    direction: draft.direction,
                    label: draft.label,
                  },
                ],
              },
              again ? { kind: draft.kind, direction: draft.direction } : undefined,
            )
          }
          onRemove={() =>
            onEdit({
              relations: [
                {
                  fromId: tool.fromId,
                  toId: tool.toId,
                  kind: null,
                  direction: start.draft.direction,
                  label: start.draft.label,
                },
              ],
            })
          }
          onRepick={onRepick}
          onClose={onClose}
        />
      );
    }
    case "delete":
      return (
        <DeleteConfirm
          title={title(tool.cardId)}
          busy={busy}
          error={error}
          onDelete={() => onEdit({ removeIds: [tool.cardId] })}
          onClose={onClose}
        />
      );
  }
}

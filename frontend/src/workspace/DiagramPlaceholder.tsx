import { ArrowRight } from "lucide-react";
import type { ReactNode } from "react";
import type { Card, Project } from "../backend/types";
import { LayerIcon } from "../icons/layerIcons";
import { displayTitle } from "../map/cardText";
import { cardCount, projectTitle, uiText } from "../i18n/uiText";
import { currentLanguage } from "../i18n/language";

// Until the map canvas comes, the diagram view shows the card in focus (drawn by the caller), the
// cards below it, each of which extends the route, and the map's tool buttons.
export function DiagramPlaceholder({
  project,
  focused,
  focusedCard,
  tools,
  onOpenCard,
}: {
  project: Project;
  focused: Card | null;
  focusedCard: ReactNode;
  tools: ReactNode;
  onOpenCard: (id: string) => void;
}) {
  const byId = new Map(project.cards.map((card) => [card.id, card]));
  const children = (focused?.children ?? []).map((id) => byId.get(id)).filter((card): card is Card => card !== undefined);
  return (
    <div className="diagram-placeholder">
      <p className="diagram-caption">
        {projectTitle(project.title)} · {cardCount(currentLanguage(), project.cards.length)}
      </p>
      {focused && focusedCard}
      {children.length > 0 && (
        <ul className="child-cards">
          {children.map((card) => (
            <li key={card.id}>
              <button type="button" className="child-card" onClick={() => onOpenCard(card.id)}>
                <LayerIcon name={card.layerIcon} />
                <span>{displayTitle(card)}</span>
                <ArrowRight size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="diagram-tools">{tools}</div>
      <p className="muted small diagram-note">{uiText("diagramPlaceholder")}</p>
    </div>
  );
}

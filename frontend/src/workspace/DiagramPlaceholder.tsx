import { ArrowRight } from "lucide-react";
import type { Card, Project } from "../backend/types";
import { LayerIcon } from "../icons/layerIcons";
import { Markdown } from "../markdown/markdown";
import { cardCount, projectTitle, uiText } from "../i18n/uiText";
import { currentLanguage } from "../i18n/language";

// Until the map canvas comes, the diagram view shows the card in focus: its title, its body and
// the cards below it, each of which extends the route.
export function DiagramPlaceholder({ project, focused, onOpenCard }: { project: Project; focused: Card | null; onOpenCard: (id: string) => void }) {
  const byId = new Map(project.cards.map((card) => [card.id, card]));
  const children = (focused?.children ?? []).map((id) => byId.get(id)).filter((card): card is Card => card !== undefined);
  return (
    <div className="diagram-placeholder">
      <p className="diagram-caption">
        {projectTitle(project.title)} · {cardCount(currentLanguage(), project.cards.length)}
      </p>
      {focused && (
        <article className="focus-card" aria-labelledby="focus-card-title">
          <header className="focus-card-header">
            <span className="focus-card-icon">
              <LayerIcon name={focused.layerIcon} size={18} />
            </span>
            <div>
              {focused.layerTitle && <p className="focus-card-layer">{focused.layerTitle}</p>}
              <h2 id="focus-card-title">{focused.title}</h2>
            </div>
          </header>
          <Markdown text={focused.body} onCardLink={(id) => byId.has(id) && onOpenCard(id)} />
          {children.length > 0 && (
            <ul className="child-cards">
              {children.map((card) => (
                <li key={card.id}>
                  <button type="button" className="child-card" onClick={() => onOpenCard(card.id)}>
                    <LayerIcon name={card.layerIcon} />
                    <span>{card.title}</span>
                    <ArrowRight size={14} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </article>
      )}
      <p className="muted small diagram-note">{uiText("diagramPlaceholder")}</p>
    </div>
  );
}

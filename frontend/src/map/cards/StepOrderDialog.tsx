// Which of a card's subcards form its ordered chain of steps, and in what order.

import { ArrowDown, ArrowUp } from "lucide-react";
import { useMemo, useState } from "react";
import type { Card, Project } from "../../backend/types";
import { describeError } from "../../i18n/describeError";
import { uiText } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { Modal } from "../../ui/Modal";
import { displayTitle } from "../cardText";
import { stepCandidates, stepList } from "./cardLinksOf";
import { buildHierarchy } from "../layout";

export interface StepOrderDialogProps {
  project: Project;
  card: Card;
  busy: boolean;
  // Rejects with the failure, which the dialog shows.
  onSave(sequence: string[]): Promise<void>;
  onClose(): void;
}

export function StepOrderDialog({ project, card, busy, onSave, onClose }: StepOrderDialogProps) {
  const candidates = useMemo(() => stepCandidates(project, card, buildHierarchy(project, true)), [project, card]);
  const [sequence, setSequence] = useState(() => (card.sequence ?? []).filter((id) => candidates.includes(id)));
  const [order] = useState(() => stepList(card.sequence ?? [], candidates));
  const [error, setError] = useState<string | null>(null);
  const byId = new Map(project.cards.map((other) => [other.id, other]));
  // Members first in their order, then the others in the order the dialog opened with.
  const rows = [...sequence, ...order.filter((id) => !sequence.includes(id))];

  const toggle = (id: string) =>
    setSequence((was) => (was.includes(id) ? was.filter((other) => other !== id) : [...was, id]));
  const move = (index: number, by: number) =>
    setSequence((was) => {
      const next = [...was];
      const [moved] = next.splice(index, 1);
      next.splice(index + by, 0, moved!);
      return next;
    });

  const save = async () => {
    setError(null);
    try {
      await onSave(sequence);
    } catch (failure) {
      setError(describeError(failure));
    }
  };

  return (
    <Modal
      title={uiText("stepOrder")}
      onClose={onClose}
      closable={!busy}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={() => setSequence(rows)}>
            {uiText("allInOrder")}
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => setSequence([])}>
            {uiText("allParallel")}
          </button>
          <button type="button" className="button button-accent" disabled={busy} onClick={() => void save()}>
            {uiText("save")}
          </button>
        </>
      }
    >
      <p className="muted small">{uiText("stepOrderHint")}</p>
      <ul className="step-list">
        {rows.map((id) => {
          const step = byId.get(id)!;
          const index = sequence.indexOf(id);
          const title = displayTitle(step);
          return (
            <li key={id} className="step-row">
              <label>
                <input type="checkbox" checked={index >= 0} disabled={busy} onChange={() => toggle(id)} />
                {index >= 0 && <span className="step-number">{`${index + 1}. `}</span>}
                <LayerIcon name={step.layerIcon} />
                <span>{title}</span>
              </label>
              {index >= 0 && (
                <span className="step-moves">
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={uiText("moveStepUp", title)}
                    title={uiText("moveStepUp", title)}
                    disabled={busy || index === 0}
                    onClick={() => move(index, -1)}
                  >
                    <ArrowUp size={14} aria-hidden="true" />
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={uiText("moveStepDown", title)}
                    title={uiText("moveStepDown", title)}
                    disabled={busy || index === sequence.length - 1}
                    onClick={() => move(index, 1)}
                  >
                    <ArrowDown size={14} aria-hidden="true" />
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {error !== null && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}

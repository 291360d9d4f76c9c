// The diagram editing tools that float over the canvas: the context menu, the create form, the
// relation form, the delete confirmation and the banner of pick mode.

import { ArrowLeft, ArrowLeftRight, ArrowRight, Minus, Search, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import type { Direction, RelationKind } from "../../backend/types";
import { uiText, type TextKey } from "../../i18n/uiText";
import { currentLanguage } from "../../i18n/language";
import { LAYER_ICON_NAMES, LayerIcon, layerIconLabel } from "../../icons/layerIcons";
import type { Point } from "../layout";
import type { RelationDraft } from "./tools";

export type { RelationDraft } from "./tools";

export const KIND_KEYS: Record<RelationKind, TextKey> = {
  flow: "kindFlow",
  dependency: "kindDependency",
  association: "kindAssociation",
};
export const DIRECTION_KEYS: Record<Direction, TextKey> = {
  forward: "directionForward",
  reverse: "directionReverse",
  both: "directionBoth",
  none: "directionNone",
};

export const TITLE_LIMIT = 160;
export const LABEL_LIMIT = 100;

function iconLabel(name: string): string {
  return layerIconLabel(name, currentLanguage()) ?? name;
}

// Keeps a floating panel inside the view it opens in.
function Floating({
  at,
  className,
  label,
  children,
}: {
  at: Point;
  className: string;
  label: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState(at);
  // The point, not the object: a parent that renders again hands a new one for the same place.
  const { x: atX, y: atY } = at;
  useEffect(() => {
    const element = ref.current;
    const parent = element?.offsetParent as HTMLElement | null;
    if (!element || !parent) return setPlace({ x: atX, y: atY });
    const x = Math.max(8, Math.min(atX, parent.clientWidth - element.offsetWidth - 8));
    const y = Math.max(8, Math.min(atY, parent.clientHeight - element.offsetHeight - 8));
    setPlace({ x, y });
  }, [atX, atY]);
  return (
    <div
      ref={ref}
      className={`map-floating ${className}`}
      role="dialog"
      aria-label={label}
      style={{ left: place.x, top: place.y }}
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
    >
      {children}
    </div>
  );
}

export interface MenuItem {
  label: string;
  hint?: string;
  danger?: boolean;
  run: () => void;
}

export function ContextMenu({ at, items, onClose }: { at: Point; items: MenuItem[]; onClose: () => void }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div
      className="map-floating map-menu"
      role="menu"
      style={{ left: at.x, top: at.y }}
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          onClose();
        }
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          const buttons = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("button")];
          const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
          buttons[(index + (event.key === "ArrowDown" ? 1 : buttons.length - 1)) % buttons.length]?.focus();
        }
      }}
    >
      {items.map((item, i) => (
        <button
          key={item.label}
          ref={i === 0 ? first : undefined}
          type="button"
          role="menuitem"
          className={item.danger ? "map-menu-item is-danger" : "map-menu-item"}
          onClick={item.run}
        >
          <span>{item.label}</span>
          {item.hint && <kbd>{item.hint}</kbd>}
        </button>
      ))}
    </div>
  );
}

export function CreateCardForm({
  at,
  busy,
  error,
  onCreate,
  onClose,
}: {
  at: Point;
  busy: boolean;
  error: string | null;
  onCreate: (title: string, icon: string) => void;
  onClose: () => void;
}) {
  const [title, setTitle] = useState("");
  const [icon, setIcon] = useState("component");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (title.trim() === "" || busy) return;
    onCreate(title.trim(), icon);
  };
  return (
    <Floating at={at} className="map-create" label={uiText("createCard")}>
      <form onSubmit={submit}>
        <h2 className="map-floating-title">{uiText("createCard")}</h2>
        <label className="field">
          <span className="field-label">{uiText("cardTitleField")}</span>
          <input
            className="input"
            autoFocus
            required
            maxLength={TITLE_LIMIT}
            value={title}
            onChange={(event) => setTitle(event.target.value)}
          />
        </label>
        <fieldset className="map-icon-field">
          <legend className="field-label">{uiText("cardIconField")}</legend>
          <div className="map-icon-grid" role="radiogroup" aria-label={uiText("cardIconField")}>
            {LAYER_ICON_NAMES.map((name) => (
              <button
                key={name}
                type="button"
                role="radio"
                aria-checked={icon === name}
                className={icon === name ? "map-icon-choice is-chosen" : "map-icon-choice"}
                aria-label={iconLabel(name)}
                title={iconLabel(name)}
                onClick={() => setIcon(name)}
              >
                <LayerIcon name={name} size={18} />
              </button>
            ))}
          </div>
        </fieldset>
        {error && (
          <p className="map-form-error" role="alert">
            {error}
          </p>
        )}
        <div className="button-row">
          <button type="button" className="button button-quiet" onClick={onClose}>
            {uiText("cancel")}
          </button>
          <button type="submit" className="button button-primary" disabled={busy || title.trim() === ""}>
            {uiText("createCard")}
          </button>
        </div>
      </form>
    </Floating>
  );
}

const DIRECTION_ICONS: Record<Direction, typeof ArrowRight> = {
  forward: ArrowRight,
  reverse: ArrowLeft,
  both: ArrowLeftRight,
  none: Minus,
};

export interface RelationFormProps {
  at: Point;
  fromTitle: string;
  toTitle: string;
  initial: RelationDraft;
  exists: boolean;
  busy: boolean;
  error: string | null;
  onSave: (draft: RelationDraft, again: boolean) => void;
  onRemove: () => void;
  onRepick: (draft: RelationDraft) => void;
  onClose: () => void;
}

export function RelationForm(props: RelationFormProps) {
  const [draft, setDraft] = useState(props.initial);
  const DirectionIcon = DIRECTION_ICONS[draft.direction];
  const save = (again: boolean) => !props.busy && props.onSave({ ...draft, label: draft.label.trim() }, again);
  return (
    <Floating at={props.at} className="map-link" label={uiText("editConnection")}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          save(false);
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            save(true);
          }
        }}
      >
        <h2 className="map-floating-title">{uiText("editConnection")}</h2>
        <p className="map-link-ends">
          <span>{props.fromTitle}</span>
          <DirectionIcon size={16} aria-hidden="true" />
          <span>{props.toTitle}</span>
        </p>
        <label className="field">
          <span className="field-label">{uiText("connectionType")}</span>
          <select
            className="input"
            value={draft.kind}
            onChange={(event) => setDraft({ ...draft, kind: event.target.value as RelationKind })}
          >
            {(Object.keys(KIND_KEYS) as RelationKind[]).map((kind) => (
              <option key={kind} value={kind}>
                {uiText(KIND_KEYS[kind])}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">{uiText("connectionDirection")}</span>
          <select
            className="input"
            value={draft.direction}
            onChange={(event) => setDraft({ ...draft, direction: event.target.value as Direction })}
          >
            {(Object.keys(DIRECTION_KEYS) as Direction[]).map((direction) => (
              <option key={direction} value={direction}>
                {uiText(DIRECTION_KEYS[direction])}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">{uiText("connectionLabel")}</span>
          <input
            className="input"
            maxLength={LABEL_LIMIT}
            value={draft.label}
            onChange={(event) => setDraft({ ...draft, label: event.target.value })}
          />
        </label>
        {props.error && (
          <p className="map-form-error" role="alert">
            {props.error}
          </p>
        )}
        <button type="button" className="button button-quiet map-link-repick" onClick={() => props.onRepick(draft)}>
          {uiText("chooseOtherTarget", props.toTitle)}
        </button>
        <div className="button-row">
          {props.exists && (
            <button type="button" className="button button-danger" disabled={props.busy} onClick={props.onRemove}>
              {uiText("removeConnection")}
            </button>
          )}
          <button type="button" className="button" disabled={props.busy} onClick={() => save(true)}>
            {uiText("saveAndLinkAnother")}
          </button>
          <button type="submit" className="button button-primary" disabled={props.busy}>
            {uiText("save")}
          </button>
        </div>
      </form>
    </Floating>
  );
}

export function DeleteConfirm({
  title,
  busy,
  error,
  onDelete,
  onClose,
}: {
  title: string;
  busy: boolean;
  error: string | null;
  onDelete: () => void;
  onClose: () => void;
}) {
  return (
    <div
      className="map-floating map-delete"
      role="alertdialog"
      aria-label={uiText("deleteCard")}
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
    >
      <p>{uiText("deleteCardQuestion", title)}</p>
      {error && (
        <p className="map-form-error" role="alert">
          {error}
        </p>
      )}
      <div className="button-row">
        <button type="button" className="button button-quiet" onClick={onClose} disabled={busy}>
          {uiText("cancel")}
        </button>
        <button type="button" className="button button-danger" onClick={onDelete} disabled={busy} autoFocus>
          {uiText("deleteCard")}
        </button>
      </div>
    </div>
  );
}

export function PickBanner({
  sourceTitle,
  onSearch,
  onCancel,
}: {
  sourceTitle: string;
  onSearch: (() => void) | null;
  onCancel: () => void;
}) {
  return (
    <div
      className="map-banner"
      role="status"
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
    >
      <span>{uiText("pickTargetBanner", sourceTitle)}</span>
      {onSearch && (
        <button type="button" className="button button-quiet" onClick={onSearch}>
          <Search size={15} aria-hidden="true" />
          {uiText("findConnectionTarget")}
        </button>
      )}
      <button type="button" className="button button-quiet" onClick={onCancel}>
        {uiText("cancel")}
      </button>
    </div>
  );
}

export function AlertBanner({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="map-banner is-error" role="alert" onPointerDown={(event) => event.stopPropagation()}>
      <span>{text}</span>
      <button type="button" className="icon-button" aria-label={uiText("close")} onClick={onClose}>
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}

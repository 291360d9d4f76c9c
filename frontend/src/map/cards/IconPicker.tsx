// The layer icon of a card being edited: a button that opens a searchable list of the catalog,
// with the default icon (the empty name) first.

import { Check } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { currentLanguage } from "../../i18n/language";
import { uiText } from "../../i18n/uiText";
import { LAYER_ICON_NAMES, LayerIcon, layerIconLabel } from "../../icons/layerIcons";

export function IconPicker({ value, onChange }: { value: string; onChange: (name: string) => void }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const box = useRef<HTMLSpanElement>(null);
  const language = currentLanguage();

  useEffect(() => {
    if (!open) return;
    const close = (event: PointerEvent) => !box.current?.contains(event.target as Node) && setOpen(false);
    window.addEventListener("pointerdown", close);
    return () => window.removeEventListener("pointerdown", close);
  }, [open]);

  const label = (name: string) => (name === "" ? uiText("defaultIcon") : (layerIconLabel(name, language) ?? name));
  const wanted = query.trim().toLowerCase();
  const choices = ["", ...LAYER_ICON_NAMES].filter(
    (name) => wanted === "" || label(name).toLowerCase().includes(wanted) || name.includes(wanted),
  );
  const choose = (name: string) => {
    onChange(name);
    setOpen(false);
    setQuery("");
  };

  return (
    <span
      ref={box}
      className="icon-picker"
      onKeyDown={(event) => event.key === "Escape" && open && (event.stopPropagation(), setOpen(false))}
    >
      <button
        type="button"
        className="icon-button map-card-icon"
        aria-label={uiText("cardIcon")}
        title={label(value)}
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <LayerIcon name={value || null} size={18} />
      </button>
      {open && (
        <div className="icon-picker-menu">
          <input
            className="input"
            autoFocus
            value={query}
            aria-label={uiText("cardIcon")}
            onChange={(event) => setQuery(event.target.value)}
          />
          <ul role="listbox" aria-label={uiText("cardIcon")}>
            {choices.map((name) => (
              <li
                key={name || "default"}
                role="option"
                aria-selected={name === value}
                tabIndex={0}
                onClick={() => choose(name)}
                onKeyDown={(event) => event.key === "Enter" && choose(name)}
              >
                <LayerIcon name={name || null} />
                <span>{label(name)}</span>
                {name === value && <Check size={14} aria-hidden="true" />}
              </li>
            ))}
          </ul>
        </div>
      )}
    </span>
  );
}

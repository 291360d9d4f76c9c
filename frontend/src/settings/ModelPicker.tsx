import { ChevronDown } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { BackendClient } from "../backend/client";
import type { SettingsView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";
import {
  PROVIDERS,
  effectiveEffort,
  effortLabel,
  matchesModel,
  providerName,
  reasoningProfile,
  type ModelEntry,
} from "./aiRules";

type Group = { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; models: ModelEntry[] };

export interface ModelPickerProps {
  backend: BackendClient;
  settings: SettingsView;
  applySettings: (view: SettingsView) => void;
  // Changes when the account changes, so that the lists load again.
  accountId: string | null;
}

export function ModelPicker({ backend, settings, applySettings, accountId }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const [groups, setGroups] = useState<Record<string, Group>>({});
  const [query, setQuery] = useState("");
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const { provider, model } = settings.preferences;
  const connected = useMemo(
    () => PROVIDERS.map((p) => p.id).filter((id) => settings.connectedProviders.includes(id)),
    [settings.connectedProviders],
  );
  const connectedKey = connected.join(",");

  const load = useCallback(
    (ids: readonly string[]) => {
      for (const id of ids) {
        setGroups((all) => ({ ...all, [id]: { state: "loading" } }));
        backend
          .aiModels(id)
          .then((answer) => setGroups((all) => ({ ...all, [id]: { state: "ready", models: answer } })))
          .catch((failure) =>
            setGroups((all) => ({ ...all, [id]: { state: "failed", error: describeError(failure) } })),
          );
      }
    },
    [backend],
  );
  // The lists load again when the connections or the account change.
  useEffect(() => {
    setGroups({});
  }, [connectedKey, accountId]);
  // Opening, or a change of them while open, loads the lists not yet there as this render
  // knows them.
  const loadMissing = useRef<() => void>(() => undefined);
  loadMissing.current = () => load(connected.filter((id) => groups[id] === undefined));
  useEffect(() => {
    if (open) loadMissing.current();
  }, [open, connectedKey, accountId]);

  const chosenGroup = groups[provider];
  const chosenEntry =
    chosenGroup?.state === "ready" ? (chosenGroup.models.find((m) => m.slug === model) ?? null) : null;
  const usable = settings.aiConnected && provider !== "offline";
  const triggerText = usable ? (chosenEntry?.displayName ?? model) : uiText("modelSelection");

  const choose = async (id: string, slug: string) => {
    if (id === provider && slug === model) {
      setOpen(false);
      return;
    }
    setSwitching(true);
    setError(null);
    try {
      applySettings(await backend.setModel(id, slug));
      setOpen(false);
    } catch (failure) {
      setError(describeError(failure));
    } finally {
      setSwitching(false);
    }
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      setOpen(false);
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>(".model-option") ?? [])];
    if (buttons.length === 0) return;
    event.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : buttons.length - 1) : (at + step + buttons.length) % buttons.length;
    buttons[next]!.focus();
  };

  const shown = connected.filter((id) => {
    const group = groups[id];
    if (!group || group.state !== "ready") return true;
    return group.models.some((m) => matchesModel(query, providerName(id), m));
  });

  return (
    <div className="model-picker" onKeyDown={onKeyDown}>
      <div className="model-picker-row">
        <button
          type="button"
          className="button sidebar-button model-trigger"
          aria-label={uiText("aiModelLabel", triggerText)}
          aria-expanded={open}
          onClick={() => setOpen((was) => !was)}
        >
          <span
            className="provider-dot"
            style={{ background: PROVIDERS.find((p) => p.id === provider)?.colour }}
            aria-hidden="true"
          />
          <span className="model-trigger-name" title={model}>
            {triggerText}
          </span>
          <ChevronDown size={14} aria-hidden="true" />
        </button>
        {usable && (
          <EffortControl backend={backend} settings={settings} entry={chosenEntry} applySettings={applySettings} />
        )}
      </div>
      {open && (
        <div className="model-popover" role="dialog" aria-label={uiText("modelSelection")}>
          <input
            type="search"
            className="input model-search"
            placeholder={uiText("searchModels")}
            aria-label={uiText("searchModels")}
            value={query}
            autoFocus
            onChange={(event) => setQuery(event.target.value)}
          />
          {switching && (
            <p className="muted small" role="status">
              <Spinner />
              {uiText("switchingModel")}
            </p>
          )}
          {error !== null && (
            <p className="dialog-error" role="alert">
              {error}
            </p>
          )}
          <div className="model-groups" ref={list}>
            {shown.length === 0 && <p className="muted small">{uiText("noMatchingModels")}</p>}
            {shown.map((id) => {
              const group = groups[id] ?? { state: "loading" };
              return (
                <section key={id} className="model-group" aria-label={providerName(id)}>
                  <h4 className="model-group-name">{providerName(id)}</h4>
                  {group.state === "loading" && (
                    <p className="muted small" role="status">
                      <Spinner />
                      {uiText("loadingModels")}
                    </p>
                  )}
                  {group.state === "failed" && (
                    <p className="dialog-error">
                      {group.error}{" "}
                      <button type="button" className="link-button" onClick={() => load([id])}>
                        {uiText("retry")}
                      </button>
                    </p>
                  )}
                  {group.state === "ready" && group.models.length === 0 && (
                    <p className="muted small">{uiText("noModels")}</p>
                  )}
                  {group.state === "ready" &&
                    group.models
                      .filter((m) => matchesModel(query, providerName(id), m))
                      .map((m) => {
                        const chosen = id === provider && m.slug === model;
                        return (
                          <button
                            key={m.slug}
                            type="button"
                            className={chosen ? "model-option model-option-on" : "model-option"}
                            aria-pressed={chosen}
                            title={m.slug}
                            disabled={switching}
                            onClick={() => void choose(id, m.slug)}
                          >
                            {m.displayName ?? m.slug}
                          </button>
                        );
                      })}
                </section>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

function EffortControl({
  backend,
  settings,
  entry,
  applySettings,
}: {
  backend: BackendClient;
  settings: SettingsView;
  entry: ModelEntry | null;
  applySettings: (view: SettingsView) => void;
}) {
  const { provider, model } = settings.preferences;
  const profile = reasoningProfile(provider, model, entry);
  const [open, setOpen] = useState(false);
  const [committing, setCommitting] = useState(false);
  const effort = effectiveEffort(settings.preferences.effort, profile);
  // The slider's position while it is moved; the effective effort's otherwise.
  const [moved, setMoved] = useState<number | null>(null);
  if (effort === null) return null;
  const index = moved ?? Math.max(0, profile.levels.indexOf(effort));
  const label = (level: string) => {
    const key = effortLabel(level);
    return key ? uiText(key) : level;
  };
  if (profile.levels.length === 1) return <span className="effort-label">{label(effort)}</span>;

  const commit = async (at: number) => {
    const level = profile.levels[at];
    if (committing) return;
    if (level === undefined || level === effort) {
      setMoved(null);
      return;
    }
    setCommitting(true);
    try {
      applySettings(await backend.setEffort(level));
    } catch {
      // The effort stays as it was.
    } finally {
      setMoved(null);
      setCommitting(false);
    }
  };
  return (
    <div
      className="effort"
      onKeyDown={(event) => {
        if (event.key === "Escape" && open) {
          event.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        className="button effort-trigger"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="effort-trigger-text">
          {uiText("reasoningEffort")} · {label(effort)}
        </span>
      </button>
      {open && (
        <div className="effort-popover">
          <input
            type="range"
            className="effort-slider"
            aria-label={uiText("reasoningEffort")}
            aria-valuetext={label(profile.levels[index] ?? effort)}
            min={0}
            max={profile.levels.length - 1}
            step={1}
            value={index}
            list="effort-marks"
            disabled={committing}
            onChange={(event) => {
              if (!committing) setMoved(Number(event.target.value));
            }}
            onPointerUp={() => void commit(index)}
            onKeyUp={() => void commit(index)}
          />
          <datalist id="effort-marks">
            {profile.levels.map((level, at) => (
              <option key={level} value={at} />
            ))}
          </datalist>
          <span className="effort-current">{label(profile.levels[index] ?? effort)}</span>
        </div>
      )}
    </div>
  );
}

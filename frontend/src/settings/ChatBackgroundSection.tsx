import { useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/client";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";
import {
  BACKGROUND_MAX_BYTES,
  PRESETS,
  PRESET_LABELS,
  backgroundError,
  effectiveBackground,
  localBackground,
  readBackground,
  storeLocalBackground,
  type Background,
  type Preset,
} from "./chatBackground";

export interface ChatBackgroundSectionProps {
  backend: BackendClient;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  signedIn: boolean;
  // The account profile's chatBackground, when signed in.
  profileBackground: unknown;
}

export function ChatBackgroundSection({ backend, storage, signedIn, profileBackground }: ChatBackgroundSectionProps) {
  const [device, setDevice] = useState<Background | null>(null);
  const [localPreset, setLocalPreset] = useState<Preset>(() => localBackground(storage));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const current = signedIn ? effectiveBackground(readBackground(profileBackground), device) : { preset: localPreset };
  const imageId = signedIn ? (current.imageId ?? null) : null;

  const save = async (work: () => Promise<unknown>) => {
    setSaving(true);
    setError(null);
    try {
      const saved = readBackground(await work());
      if (saved) setDevice(saved);
    } catch (failure) {
      setError(uiText(backgroundError(failure instanceof Error ? failure.message : String(failure))));
    } finally {
      setSaving(false);
    }
  };
  const choose = (preset: Preset) => {
    if (saving || preset === current.preset) return;
    if (!signedIn) {
      storeLocalBackground(storage, preset);
      setLocalPreset(preset);
      return;
    }
    void save(() => backend.setChatBackground(preset));
  };
  const upload = async (picked: File) => {
    if (picked.size > BACKGROUND_MAX_BYTES) {
      setError(uiText("bgTooLarge"));
      return;
    }
    const bytes = new Uint8Array(await picked.arrayBuffer());
    await save(() => backend.uploadChatBackground(bytes));
  };

  const choices: Preset[] = imageId ? [...PRESETS, "custom"] : [...PRESETS];
  return (
    <section className="settings-section">
      <h3 className="settings-heading" id="settings-background">
        {uiText("chatBackground")}
      </h3>
      <div className="theme-grid" role="radiogroup" aria-labelledby="settings-background">
        {choices.map((preset) => (
          <button
            key={preset}
            type="button"
            role="radio"
            aria-checked={current.preset === preset}
            disabled={saving}
            className={current.preset === preset ? "theme-choice theme-choice-on" : "theme-choice"}
            onClick={() => choose(preset)}
          >
            {preset === "custom" && imageId ? (
              <CustomPreview backend={backend} imageId={imageId} />
            ) : (
              <span className={`background-preview background-${preset}`} aria-hidden="true" />
            )}
            {uiText(PRESET_LABELS[preset])}
          </button>
        ))}
      </div>
      <div className="background-upload">
        <button type="button" className="button" disabled={!signedIn || saving} onClick={() => file.current?.click()}>
          {uiText(imageId ? "bgReplace" : "bgUpload")}
        </button>
        <span className="muted small">{uiText(signedIn ? "bgUploadHint" : "bgSignInToUpload")}</span>
        <input
          ref={file}
          type="file"
          accept="image/jpeg,image/png,image/webp"
          hidden
          onChange={(event) => {
            const picked = event.target.files?.[0];
            event.target.value = "";
            if (picked) void upload(picked);
          }}
        />
      </div>
      {saving && (
        <p className="muted small" role="status">
          <Spinner />
          {uiText("bgSaving")}
        </p>
      )}
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function CustomPreview({ backend, imageId }: { backend: BackendClient; imageId: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    setFailed(false);
    backend
      .loadChatBackground(imageId)
      .then((bytes) => {
        if (!live) return;
        made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/jpeg" }));
        setUrl(made);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [backend, imageId, attempt]);
  if (failed)
    return (
      <span className="background-preview background-failed">
        {uiText("bgLoadFailed")}{" "}
        <span
          role="button"
          tabIndex={0}
          className="link-button"
          onClick={(event) => {
            event.stopPropagation();
            setAttempt((n) => n + 1);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter") setAttempt((n) => n + 1);
          }}
        >
          {uiText("retry")}
        </span>
      </span>
    );
  return url ? (
    <img className="background-preview" src={url} alt="" />
  ) : (
    <span className="background-preview" aria-busy="true" />
  );
}

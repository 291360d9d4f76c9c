import { ArrowLeft } from "lucide-react";
import { useState, useSyncExternalStore } from "react";
import type { BackendClient } from "../backend/client";
import type { SettingsView, ToolAccess } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { languageState, type LanguagePreference } from "../i18n/language";
import { uiText, uiTextIn, type TextKey } from "../i18n/uiText";
import { themeState, THEMES, type ThemeChoice } from "../theme/theme";
import { Modal, Spinner } from "../ui/Modal";
import { AiIntegrations } from "./AiIntegrations";
import { ChatBackgroundSection } from "./ChatBackgroundSection";
import { McpSection } from "./McpSection";

const THEME_LABELS: Record<Exclude<ThemeChoice, "system">, TextKey> = {
  dark: "themeDark",
  light: "themeLight",
  purple: "themePurple",
  ocean: "themeOcean",
  forest: "themeForest",
  amber: "themeAmber",
};

const TOOL_ACCESS: ReadonlyArray<{ value: ToolAccess; label: TextKey; hint: TextKey }> = [
  { value: "ask", label: "toolAccessAsk", hint: "toolAccessAskHint" },
  { value: "sensitive", label: "toolAccessSensitive", hint: "toolAccessSensitiveHint" },
  { value: "full", label: "toolAccessFull", hint: "toolAccessFullHint" },
];

export interface SettingsDialogProps {
  // Connect mode shows only the AI integrations.
  connect: boolean;
  settings: SettingsView | null;
  setToolAccess: (access: ToolAccess) => Promise<ToolAccess>;
  backend: BackendClient;
  // A settings view a command returned.
  applySettings: (view: SettingsView) => void;
  reloadSettings: () => Promise<void>;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  signedIn: boolean;
  // The account profile's chat background, when signed in.
  profileBackground: unknown;
  onClose: () => void;
  // The button back to the dialog the user came from, first in the dialog.
  back?: { label: string; onBack: () => void } | null;
  onBrowseMcp?: () => void;
  onOpenMcpChat?: (serverId: string | null) => void;
}

export function SettingsDialog({
  connect,
  settings,
  setToolAccess,
  backend,
  applySettings,
  reloadSettings,
  storage,
  signedIn,
  profileBackground,
  onClose,
  back,
  onBrowseMcp,
  onOpenMcpChat,
}: SettingsDialogProps) {
  // A connection action in flight keeps the dialog open.
  const [busy, setBusy] = useState(false);
  const [mcpBusy, setMcpBusy] = useState(false);
  return (
    <Modal
      title={connect ? uiText("connectAi") : uiText("settings")}
      onClose={onClose}
      closable={!busy && !mcpBusy}
      wide
    >
      {back && (
        <button type="button" className="button settings-back" onClick={back.onBack} disabled={busy || mcpBusy}>
          <ArrowLeft size={15} aria-hidden="true" />
          {back.label}
        </button>
      )}
      {!connect && <LanguageSection />}
      {!connect && <ThemeSection />}
      {!connect && (
        <ChatBackgroundSection
          backend={backend}
          storage={storage}
          signedIn={signedIn}
          profileBackground={profileBackground}
        />
      )}
      {!connect &&
        (settings ? (
          <ToolAccessSection initial={settings.toolAccess ?? "ask"} setToolAccess={setToolAccess} />
        ) : (
          <LoadingSettings />
        ))}
      <section className="settings-section">
        <h3 className="settings-heading">{uiText("aiIntegrations")}</h3>
        {settings ? (
          <AiIntegrations
            backend={backend}
            settings={settings}
            apply={applySettings}
            reload={reloadSettings}
            onBusy={setBusy}
          />
        ) : (
          <LoadingSettings />
        )}
      </section>
      {!connect && (
        <McpSection
          backend={backend}
          mobile={settings?.mobile ?? false}
          onBusy={setMcpBusy}
          onBrowse={onBrowseMcp}
          onOpenChat={onOpenMcpChat}
        />
      )}
    </Modal>
  );
}

function LoadingSettings() {
  return (
    <p className="module-loading" role="status">
      <Spinner />
      {uiText("loadingSettings")}
    </p>
  );
}

function LanguageSection() {
  const preference = useSyncExternalStore(
    (listener) => languageState.subscribe(listener),
    () => languageState.languagePreference(),
  );
  const system = languageState.systemLanguage();
  const systemName = system === "ru" ? uiTextIn("ru", "languageRussian") : uiTextIn("en", "languageEnglish");
  const options: Array<{ value: LanguagePreference; label: string; lang?: string }> = [
    { value: "auto", label: uiText("languageAuto", systemName) },
    { value: "ru", label: uiTextIn("ru", "languageRussian"), lang: "ru" },
    { value: "en", label: uiTextIn("en", "languageEnglish"), lang: "en" },
  ];
  return (
    <section className="settings-section">
      <h3 className="settings-heading" id="settings-language">
        {uiText("interfaceLanguage")}
      </h3>
      <div className="segmented" role="radiogroup" aria-labelledby="settings-language">
        {options.map((option) => (
          <button
            key={option.value}
            type="button"
            role="radio"
            lang={option.lang}
            aria-checked={preference === option.value}
            className={preference === option.value ? "segment segment-on" : "segment"}
            onClick={() => languageState.setPreference(option.value)}
          >
            {option.label}
          </button>
        ))}
      </div>
    </section>
  );
}

function ThemeSection() {
  const choice = useSyncExternalStore(
    (listener) => themeState.subscribe(listener),
    () => themeState.current,
  );
  const systemTone = choice === "system" ? themeState.resolved() : null;
  return (
    <section className="settings-section">
      <h3 className="settings-heading" id="settings-theme">
        {uiText("appearanceTheme")}
      </h3>
      <div className="theme-grid" role="radiogroup" aria-labelledby="settings-theme">
        {THEMES.map((theme) => {
          const resolved =
            theme === "system"
              ? (systemTone ?? (matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark"))
              : theme;
          const label =
            theme === "system"
              ? uiText("themeAuto", uiText(resolved === "light" ? "themeLight" : "themeDark"))
              : uiText(THEME_LABELS[theme]);
          return (
            <button
              key={theme}
              type="button"
              role="radio"
              aria-checked={choice === theme}
              className={choice === theme ? "theme-choice theme-choice-on" : "theme-choice"}
              onClick={() => themeState.setChoice(theme)}
            >
              <span className="theme-preview" data-theme={resolved} aria-hidden="true">
                <span />
                <span />
              </span>
              {label}
            </button>
          );
        })}
      </div>
    </section>
  );
}

function ToolAccessSection({
  initial,
  setToolAccess,
}: {
  initial: ToolAccess;
  setToolAccess: (access: ToolAccess) => Promise<ToolAccess>;
}) {
  const [access, setAccess] = useState<ToolAccess>(initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async (value: ToolAccess) => {
    if (value === access || saving) return;
    setSaving(true);
    setError(null);
    try {
      setAccess(await setToolAccess(value));
    } catch (failure) {
      setError(describeError(failure));
    } finally {
      setSaving(false);
    }
  };
  return (
    <section className="settings-section">
      <h3 className="settings-heading" id="settings-tools">
        {uiText("toolAccess")}
      </h3>
      <div className="option-list" role="radiogroup" aria-labelledby="settings-tools">
        {TOOL_ACCESS.map((option) => (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={access === option.value}
            disabled={saving}
            className={access === option.value ? "option option-on" : "option"}
            onClick={() => void choose(option.value)}
          >
            <span className="option-label">{uiText(option.label)}</span>
            <span className="option-hint">{uiText(option.hint)}</span>
          </button>
        ))}
      </div>
      <p className="muted small">{uiText("toolAccessNote")}</p>
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

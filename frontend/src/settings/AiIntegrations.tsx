import { useCallback, useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/client";
import type {
  ChatGptAccounts,
  ChatGptWindow,
  ProviderAccountUsage,
  ProviderRateLimits,
  SettingsView,
} from "../backend/types";
import { describeError } from "../i18n/describeError";
import { currentLanguage } from "../i18n/language";
import { formatDateTime, formatNumber, uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";
import {
  GOOGLE_CLOUD_HELP,
  PROVIDERS,
  budgetLabel,
  dollars,
  geminiNeedsClient,
  geminiViaOpenRouter,
  noUsageHint,
  rateLines,
  rowSubtitle,
  usageLines,
  type ProviderRow,
} from "./aiRules";

const POLL_MS = 5000;

export interface AiIntegrationsProps {
  backend: BackendClient;
  settings: SettingsView;
  // A settings view a command returned.
  apply: (view: SettingsView) => void;
  // Reads the settings again (and the model lists with them).
  reload: () => Promise<void>;
  // While true the dialog cannot be dismissed.
  onBusy: (busy: boolean) => void;
}

type Form = { row: string; kind: "key" | "google" } | null;

function isSettingsView(value: unknown): value is SettingsView {
  return typeof value === "object" && value !== null && "connectedProviders" in value && "preferences" in value;
}

export function AiIntegrations({ backend, settings, apply, reload, onBusy }: AiIntegrationsProps) {
  // One action at a time across rows: the row it runs for, and whether it waits on the browser.
  const [working, setWorking] = useState<{ row: string; browser: boolean } | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [form, setForm] = useState<Form>(null);
  // Keys typed but not yet sent, per provider, so opening another provider's form loses none.
  // They live in this component only, never in page storage.
  const typedKeys = useRef(new Map<string, string>());
  const [chatGpt, setChatGpt] = useState<ChatGptAccounts | null>(null);

  const loadChatGpt = useCallback(async () => {
    try {
      setChatGpt(await backend.chatGptStatus());
    } catch {
      setChatGpt({ active: null, accounts: [] });
    }
  }, [backend]);
  useEffect(() => {
    void loadChatGpt();
  }, [loadChatGpt]);

  const run = async (row: string, action: () => Promise<unknown>, { browser = false, reloadAfter = false } = {}) => {
    if (working) return;
    setWorking({ row, browser });
    setErrors((all) => ({ ...all, [row]: "" }));
    onBusy(true);
    try {
      const answer = await action();
      if (isSettingsView(answer)) {
        apply(answer);
        setForm(null);
      } else {
        setForm(null);
        await reload();
      }
      if (reloadAfter) await Promise.all([reload(), loadChatGpt()]);
    } catch (failure) {
      setErrors((all) => ({ ...all, [row]: describeError(failure) }));
    } finally {
      setWorking(null);
      onBusy(false);
    }
  };

  const signIn = (row: ProviderRow, options: { selectGemini?: boolean } = {}) => {
    if (row.oauth === "gemini" && !settings.googleOAuthReady && !settings.connectedProviders.includes("gemini")) {
      setForm({ row: row.id, kind: "google" });
      return;
    }
    const provider = row.oauth ?? row.id;
    // Choosing Gemini through an OpenRouter connection that exists opens no browser.
    const browser = !(options.selectGemini && settings.connectedProviders.includes("openrouter"));
    void run(row.id, () => backend.aiConnectOAuth(provider, options), { browser });
  };

  return (
    <div className="provider-list">
      {PROVIDERS.map((row) => {
        const connected = settings.connectedProviders.includes(row.id);
        const busyHere = working?.row === row.id;
        const loading = row.id === "chatgpt" && chatGpt === null;
        // A browser sign-in needs a browser on this device; small touch screens use keys.
        const oauthOffered = row.oauth !== undefined && !settings.mobile;
        const error = errors[row.id];
        return (
          <div key={row.id} className="provider-row" data-provider={row.id}>
            <div className="provider-head">
              <span className="provider-dot" style={{ background: row.colour }} aria-hidden="true" />
              <span className="provider-text">
                <span className="provider-name">{row.name}</span>
                <span className="provider-subtitle muted small">{uiText(rowSubtitle(row, settings))}</span>
              </span>
              {busyHere || loading ? (
                <span className="provider-placeholder" aria-busy="true">
                  <Spinner />
                </span>
              ) : (
                <span className="provider-actions">
                  {connected && <span className="provider-connected">{uiText("providerConnected")}</span>}
                  {connected && row.apiKey && (
                    <button
                      type="button"
                      className="button"
                      disabled={working !== null}
                      onClick={() => setForm({ row: row.id, kind: "key" })}
                    >
                      {uiText("replaceKey")}
                    </button>
                  )}
                  {connected && (
                    <button
                      type="button"
                      className="button"
                      disabled={working !== null}
                      onClick={() =>
                        row.id === "chatgpt"
                          ? void run(row.id, () => backend.chatGptLogout(), { reloadAfter: true })
                          : void run(row.id, () => backend.aiDisconnect(row.id))
                      }
                    >
                      {uiText("disconnect")}
                    </button>
                  )}
                  {!connected && row.apiKey && (
                    <button
                      type="button"
                      className="button"
                      disabled={working !== null}
                      onClick={() => setForm({ row: row.id, kind: "key" })}
                    >
                      {uiText(row.oauth ? "apiKey" : "connect")}
                    </button>
                  )}
                  {!connected && row.id === "chatgpt" && (
                    <button
                      type="button"
                      className="button button-accent"
                      disabled={working !== null}
                      onClick={() =>
                        void run(row.id, () => backend.chatGptLogin(chatGpt?.active ?? null), {
                          browser: true,
                          reloadAfter: true,
                        })
                      }
                    >
                      {uiText("connect")}
                    </button>
                  )}
                  {!connected && row.oauth && oauthOffered && (
                    <button
                      type="button"
                      className="button button-accent"
                      disabled={working !== null}
                      onClick={() => signIn(row)}
                    >
                      {uiText(row.oauth === "gemini" ? "signInGoogle" : "signInOpenRouter")}
                    </button>
                  )}
                </span>
              )}
            </div>
            {busyHere && working.browser && (
              <p className="provider-browser" role="status">
                {uiText("approveInBrowser")}
                <button type="button" className="button" onClick={() => void backend.aiCancelOAuth().catch(() => {})}>
                  {uiText("cancel")}
                </button>
              </p>
            )}
            {row.id === "gemini" && geminiNeedsClient(settings) && !settings.mobile && (
              <button
                type="button"
                className="link-button provider-alt"
                disabled={working !== null || geminiViaOpenRouter(settings)}
                onClick={() =>
                  signIn(
                    PROVIDERS.find((p) => p.id === "openrouter")!,
                    { selectGemini: true },
                  )
                }
              >
                {uiText("geminiViaOpenRouter")}
              </button>
            )}
            {form?.row === row.id && form.kind === "key" && (
              <KeyForm
                row={row}
                connected={connected}
                disabled={working !== null}
                backend={backend}
                initialKey={typedKeys.current.get(row.id) ?? ""}
                onKeyChange={(key) => typedKeys.current.set(row.id, key)}
                onSubmit={(key) =>
                  void run(row.id, async () => {
                    const answer = await backend.aiConnect(row.id, key);
                    typedKeys.current.delete(row.id);
                    return answer;
                  })
                }
                onCancel={() => {
                  typedKeys.current.delete(row.id);
                  setForm(null);
                }}
              />
            )}
            {form?.row === row.id && form.kind === "google" && (
              <GoogleClientForm
                disabled={working !== null}
                backend={backend}
                onClient={(googleClient) =>
                  void run(row.id, () => backend.aiConnectOAuth("gemini", { googleClient }), { browser: true })
                }
                onFile={(googleClientFile) =>
                  void run(row.id, () => backend.aiConnectOAuth("gemini", { googleClientFile }), { browser: true })
                }
                onCancel={() => setForm(null)}
              />
            )}
            {connected && <ProviderUsage backend={backend} provider={row} />}
            {error && (
              <p className="dialog-error" role="alert">
                {error}
              </p>
            )}
          </div>
        );
      })}
    </div>
  );
}

function KeyForm({
  row,
  connected,
  disabled,
  backend,
  initialKey,
  onKeyChange,
  onSubmit,
  onCancel,
}: {
  row: ProviderRow;
  connected: boolean;
  disabled: boolean;
  backend: BackendClient;
  initialKey: string;
  onKeyChange: (key: string) => void;
  onSubmit: (key: string) => void;
  onCancel: () => void;
}) {
  // The key lives in memory only: never in page storage, never shown back once saved.
  const [key, setKey] = useState(initialKey);
  const [shown, setShown] = useState(false);
  return (
    <form
      className="provider-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit(key.trim());
      }}
    >
      <label className="field">
        <span className="field-label">{uiText("keyFormTitle", row.name)}</span>
        <input
          className="input"
          type={shown ? "text" : "password"}
          autoComplete="off"
          spellCheck={false}
          maxLength={2048}
          placeholder={uiText("keyPlaceholder")}
          value={key}
          disabled={disabled}
          data-autofocus
          onChange={(event) => {
            setKey(event.target.value);
            onKeyChange(event.target.value);
          }}
        />
      </label>
      <label className="checkbox-line">
        <input type="checkbox" checked={shown} onChange={(event) => setShown(event.target.checked)} />
        {uiText("showKey")}
      </label>
      <div className="provider-form-actions">
        {row.keyPage && (
          <button type="button" className="link-button" onClick={() => void backend.openWebSource(row.keyPage!)}>
            {uiText("getApiKey")}
          </button>
        )}
        <button type="button" className="button" onClick={onCancel} disabled={disabled}>
          {uiText("cancel")}
        </button>
        <button type="submit" className="button button-accent" disabled={disabled || key.trim() === ""}>
          {uiText(connected ? "saveKey" : "connect")}
        </button>
      </div>
    </form>
  );
}

function GoogleClientForm({
  disabled,
  backend,
  onClient,
  onFile,
  onCancel,
}: {
  disabled: boolean;
  backend: BackendClient;
  onClient: (client: { clientId: string; projectId: string; clientSecret: string }) => void;
  onFile: (path: string) => void;
  onCancel: () => void;
}) {
  const [clientId, setClientId] = useState("");
  const [projectId, setProjectId] = useState("");
  const [clientSecret, setClientSecret] = useState("");
  const ready = clientId.trim() !== "" && projectId.trim() !== "";
  return (
    <form
      className="provider-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (ready)
          onClient({ clientId: clientId.trim(), projectId: projectId.trim(), clientSecret: clientSecret.trim() });
      }}
    >
      <p className="muted small">{uiText("googleClientHelp")}</p>
      <label className="field">
        <span className="field-label">{uiText("googleClientId")}</span>
        <input
          className="input"
          required
          maxLength={256}
          value={clientId}
          disabled={disabled}
          onChange={(e) => setClientId(e.target.value)}
        />
      </label>
      <label className="field">
        <span className="field-label">{uiText("googleProjectId")}</span>
        <input
          className="input"
          required
          maxLength={30}
          value={projectId}
          disabled={disabled}
          onChange={(e) => setProjectId(e.target.value)}
        />
      </label>
      <label className="field">
        <span className="field-label">{uiText("googleClientSecret")}</span>
        <input
          className="input"
          type="password"
          autoComplete="off"
          maxLength={256}
          value={clientSecret}
          disabled={disabled}
          onChange={(e) => setClientSecret(e.target.value)}
        />
      </label>
      <div className="provider-form-actions">
        <button type="button" className="link-button" onClick={() => void backend.openWebSource(GOOGLE_CLOUD_HELP)}>
          {uiText("googleCloudHelp")}
        </button>
        <button
          type="button"
          className="button"
          disabled={disabled}
          onClick={() =>
            void backend.pickGoogleOAuthClient().then((path) => {
              if (path) onFile(path);
            })
          }
        >
          {uiText("pickOAuthClientTitle")}
        </button>
        <button type="button" className="button" onClick={onCancel} disabled={disabled}>
          {uiText("cancel")}
        </button>
        <button type="submit" className="button button-accent" disabled={disabled || !ready}>
          {uiText("continueInBrowser")}
        </button>
      </div>
    </form>
  );
}

// Limits and usage of one connected provider, polled every 5 s; failures are silent.
function ProviderUsage({ backend, provider }: { backend: BackendClient; provider: ProviderRow }) {
  // ChatGPT reports its usage windows; the other providers the rate limits of their last reply.
  const [chatGptWindows, setChatGptWindows] = useState<ChatGptWindow[]>([]);
  const [rateLimits, setRateLimits] = useState<ProviderRateLimits | null>(null);
  const [usage, setUsage] = useState<ProviderAccountUsage | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const chatGpt = provider.id === "chatgpt";
  const accountUsage = provider.id === "kimi" || provider.id === "openrouter";

  useEffect(() => {
    let live = true;
    const poll = async () => {
      try {
        if (chatGpt) {
          const windows = await backend.chatGptLimits();
          if (live) setChatGptWindows(windows);
        } else {
          const limits = await backend.providerLimits(provider.id);
          if (live) setRateLimits(limits);
        }
      } catch {
        // Limits are a courtesy; a failed poll leaves the last ones.
      } finally {
        if (live) {
          setLoaded(true);
          setNow(Date.now());
        }
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [backend, provider.id, chatGpt]);

  useEffect(() => {
    if (!accountUsage) return;
    let live = true;
    const load = () => {
      backend
        .providerAccountUsage(provider.id)
        .then((answer) => live && setUsage(answer))
        .catch(() => {});
    };
    load();
    window.addEventListener("focus", load);
    return () => {
      live = false;
      window.removeEventListener("focus", load);
    };
  }, [backend, provider.id, accountUsage]);

  const language = currentLanguage();
  const windows = chatGpt ? usageLines(chatGptWindows, now) : [];
  const rates = !chatGpt && rateLimits ? rateLines(rateLimits, now) : [];
  const observedAt = !chatGpt && rateLimits ? rateLimits.observedAt * 1000 : null;
  const model = !chatGpt ? (rateLimits?.model ?? null) : null;
  const empty = loaded && windows.length === 0 && rates.length === 0 && usage === null;
  const open = () =>
    void (chatGpt ? backend.chatGptUsage() : provider.limitsPage ? backend.openWebSource(provider.limitsPage) : null);
  return (
    <div className="provider-usage">
      <button
        type="button"
        className="link-button"
        title={empty ? uiText(noUsageHint(provider.id)) : undefined}
        onClick={open}
      >
        {uiText("limitsAndUsage")}
      </button>
      {windows.map((line, index) => (
        <div key={index} className="usage-line">
          <span>{uiText(line.label.key, line.label.arg ?? "")}</span>
          <span>{uiText("usedPercent", line.percent)}</span>
          <meter min={0} max={100} value={line.percent} data-level={line.meter ?? undefined} />
          {line.resetsAt && (
            <span className="muted small">{uiText("resetsAt", formatDateTime(language, line.resetsAt))}</span>
          )}
        </div>
      ))}
      {usage?.type === "balance" && typeof usage.available === "number" && (
        <div className="usage-line">
          <span>{uiText("availableBalance")}</span>
          <span>{dollars(usage.available, language)}</span>
        </div>
      )}
      {usage?.type === "budget" && typeof usage.used === "number" && (
        <div className="usage-line">
          <span>{uiText(budgetLabel(usage.period))}</span>
          <span>
            {typeof usage.limit === "number"
              ? uiText("spendOfLimit", dollars(usage.used, language), dollars(usage.limit, language))
              : dollars(usage.used, language)}
          </span>
        </div>
      )}
      {rates.length > 0 && observedAt !== null && (
        <p className="muted small">
          {uiText("lastApiResponse", formatDateTime(language, observedAt))}
          {model !== null && model !== "" ? ` · ${model}` : ""}
        </p>
      )}
      {rates.map((line) => (
        <div
          key={line.label}
          className="usage-line"
          title={line.resetsAt ? uiText("resetsAt", formatDateTime(language, line.resetsAt)) : undefined}
        >
          <span>{uiText(line.label)}</span>
          <span>
            {uiText("remainingOf", formatNumber(language, line.remaining), formatNumber(language, line.limit))}
          </span>
        </div>
      ))}
    </div>
  );
}

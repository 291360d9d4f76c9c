import { useCallback, useEffect, useState } from "react";
import type { BackendClient } from "../backend/client";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { McpServerIcon } from "../mcp/McpServerIcon";
import { ServerListStatus, type ServersLoaded } from "../mcp/ServerListStatus";
import { Spinner } from "../ui/Modal";
import { mcpTransport, type McpFormFields, type McpServer } from "./mcpForm";

const FIGMA_TOKEN_HELP = "https://help.figma.com/hc/en-us/articles/8085703771159-Manage-personal-access-tokens";

export interface McpSectionProps {
  backend: BackendClient;
  mobile: boolean;
  // While true the dialog cannot be dismissed.
  onBusy: (busy: boolean) => void;
  onBrowse?: () => void;
  // Opens the MCP chat, with a server to prefer when one is given.
  onOpenChat?: (serverId: string | null) => void;
}

const EMPTY_FORM: McpFormFields = {
  kind: "stdio",
  command: "",
  args: "",
  cwd: "",
  environment: "",
  url: "",
  tokenEnvironment: "",
};

// The MCP servers of the settings: the list, the add form, a test per server, removal and the
// Figma token form.
export function McpSection({ backend, mobile, onBusy, onBrowse, onOpenChat }: McpSectionProps) {
  const [loaded, setLoaded] = useState<ServersLoaded>({ state: "loading" });
  const [adding, setAdding] = useState(false);
  const [fields, setFields] = useState<McpFormFields>(mobile ? { ...EMPTY_FORM, kind: "http" } : EMPTY_FORM);
  const [name, setName] = useState("");
  // One action at a time: the row (or "form") it runs for.
  const [working, setWorking] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [tokenFor, setTokenFor] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoaded({ state: "loading" });
    try {
      setLoaded({ state: "ready", servers: await backend.mcpServers() });
    } catch {
      setLoaded({ state: "failed" });
    }
  }, [backend]);
  useEffect(() => {
    void load();
  }, [load]);

  const run = async (key: string, action: () => Promise<void>) => {
    if (working) return;
    setWorking(key);
    setErrors((all) => ({ ...all, [key]: "" }));
    onBusy(true);
    try {
      await action();
    } catch (failure) {
      setErrors((all) => ({ ...all, [key]: describeError(failure) }));
    } finally {
      setWorking(null);
      onBusy(false);
    }
  };

  const set = (change: Partial<McpFormFields>) => setFields((was) => ({ ...was, ...change }));
  const servers = loaded.state === "ready" ? loaded.servers : [];
  const ready =
    name.trim() !== "" && (fields.kind === "http" ? fields.url.trim() !== "" : fields.command.trim() !== "");

  return (
    <section className="settings-section">
      <h3 className="settings-heading">{uiText("mcpServers")}</h3>
      <div className="mcp-actions">
        {onBrowse && (
          <button type="button" className="button" onClick={onBrowse} disabled={working !== null}>
            {uiText("mcpBrowse")}
          </button>
        )}
        {onOpenChat && servers.length > 0 && (
          <button type="button" className="button" onClick={() => onOpenChat(null)} disabled={working !== null}>
            {uiText("mcpChat")}
          </button>
        )}
        <button type="button" className="button" onClick={() => setAdding((was) => !was)} aria-expanded={adding}>
          {uiText("mcpAddServer")}
        </button>
      </div>
      {adding && (
        <form
          className="provider-form mcp-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (!ready) return;
            void run("form", async () => {
              setLoaded({
                state: "ready",
                servers: await backend.mcpAdd(name.trim(), mcpTransport(fields)),
              });
              setAdding(false);
              setName("");
              setFields(EMPTY_FORM);
            });
          }}
        >
          <label className="field">
            <span className="field-label">{uiText("mcpServerName")}</span>
            <input className="input" required maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="field">
            <span className="field-label">{uiText("mcpTransport")}</span>
            <select
              className="input"
              value={fields.kind}
              onChange={(e) => set({ kind: e.target.value === "http" ? "http" : "stdio" })}
            >
              {!mobile && <option value="stdio">{uiText("mcpStdio")}</option>}
              <option value="http">{uiText("mcpHttp")}</option>
            </select>
          </label>
          {fields.kind === "stdio" ? (
            <>
              <label className="field">
                <span className="field-label">{uiText("mcpCommand")}</span>
                <input
                  className="input"
                  required
                  placeholder="node"
                  value={fields.command}
                  onChange={(e) => set({ command: e.target.value })}
                />
              </label>
              <label className="field">
                <span className="field-label">{uiText("mcpArgs")}</span>
                <textarea
                  className="input"
                  rows={3}
                  value={fields.args}
                  onChange={(e) => set({ args: e.target.value })}
                />
              </label>
              <label className="field">
                <span className="field-label">{uiText("mcpCwd")}</span>
                <input className="input" value={fields.cwd} onChange={(e) => set({ cwd: e.target.value })} />
              </label>
              <label className="field">
                <span className="field-label">{uiText("mcpEnvNames")}</span>
                <textarea
                  className="input"
                  rows={2}
                  value={fields.environment}
                  onChange={(e) => set({ environment: e.target.value })}
                />
              </label>
            </>
          ) : (
            <>
              <label className="field">
                <span className="field-label">{uiText("mcpUrl")}</span>
                <input
                  className="input"
                  required
                  type="url"
                  placeholder="https://example.com/mcp"
                  value={fields.url}
                  onChange={(e) => set({ url: e.target.value })}
                />
              </label>
              <label className="field">
                <span className="field-label">{uiText("mcpTokenEnv")}</span>
                <input
                  className="input"
                  value={fields.tokenEnvironment}
                  onChange={(e) => set({ tokenEnvironment: e.target.value })}
                />
              </label>
            </>
          )}
          <div className="provider-form-actions">
            <button type="button" className="button" onClick={() => setAdding(false)} disabled={working !== null}>
              {uiText("cancel")}
            </button>
            <button type="submit" className="button button-accent" disabled={working !== null || !ready}>
              {uiText("mcpAddServer")}
            </button>
          </div>
          {errors["form"] && (
            <p className="dialog-error" role="alert">
              {errors["form"]}
            </p>
          )}
        </form>
      )}
      <ServerListStatus loaded={loaded} failedText="mcpLoadFailed" onRetry={() => void load()} />
      {loaded.state === "ready" && servers.length === 0 && <p className="muted small">{uiText("mcpNoServers")}</p>}
      {servers.length > 0 && (
        <div className="provider-list">
          {servers.map((server) => (
            <div key={server.id} className="provider-row" data-mcp-server={server.id}>
              <div className="provider-head">
                <McpServerIcon catalogId={server.catalogId} />
                <span className="provider-text">
                  <span className="provider-name">{server.name}</span>
                  <span className="provider-subtitle muted small">{server.address ?? ""}</span>
                </span>
                {working === server.id ? (
                  <span className="provider-placeholder" aria-busy="true">
                    <Spinner />
                  </span>
                ) : (
                  <span className="provider-actions">
                    {onOpenChat && (
                      <button
                        type="button"
                        className="button"
                        disabled={working !== null}
                        onClick={() => onOpenChat(server.id)}
                      >
                        {uiText("mcpOpenChat")}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button"
                      disabled={working !== null}
                      onClick={() =>
                        void run(server.id, async () => {
                          const tools = await backend.mcpProbe(server.id);
                          setNotes((all) => ({
                            ...all,
                            [server.id]: tools.length > 0 ? tools.join(", ") : uiText("mcpNoTools"),
                          }));
                        })
                      }
                    >
                      {uiText("mcpTest")}
                    </button>
                    {server.catalogId === "figma" && !mobile && (
                      <button
                        type="button"
                        className="button"
                        disabled={working !== null}
                        onClick={() => setTokenFor(server.id)}
                      >
                        {uiText("mcpReplaceToken")}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button"
                      disabled={working !== null}
                      onClick={() =>
                        void run(server.id, async () => {
                          setLoaded({ state: "ready", servers: await backend.mcpRemove(server.id) });
                        })
                      }
                    >
                      {uiText("mcpRemove")}
                    </button>
                  </span>
                )}
              </div>
              {notes[server.id] && <p className="muted small mcp-tools">{notes[server.id]}</p>}
              {tokenFor === server.id && (
                <FigmaTokenForm
                  working={working === "token"}
                  replace
                  backend={backend}
                  onCancel={() => setTokenFor(null)}
                  onSubmit={(token) =>
                    void run("token", async () => {
                      const result = await backend.mcpInstall("figma", token);
                      setLoaded({ state: "ready", servers: result.servers });
                      setNotes((all) => ({ ...all, [server.id]: uiText("mcpToolsConnected", result.tools.length) }));
                      setTokenFor(null);
                    })
                  }
                  error={errors["token"] ?? ""}
                />
              )}
              {errors[server.id] && (
                <p className="dialog-error" role="alert">
                  {errors[server.id]}
                </p>
              )}
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

export function FigmaTokenForm({
  working,
  replace,
  backend,
  onSubmit,
  onCancel,
  error,
}: {
  working: boolean;
  replace: boolean;
  backend: BackendClient;
  onSubmit: (token: string) => void;
  onCancel: () => void;
  error: string;
}) {
  // The token lives in this form only.
  const [token, setToken] = useState("");
  const trimmed = token.trim();
  return (
    <form
      className="provider-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (trimmed.length >= 10) onSubmit(trimmed);
      }}
    >
      <label className="field">
        <span className="field-label">{uiText("mcpFigmaToken")}</span>
        <input
          className="input"
          type="password"
          autoComplete="off"
          required
          minLength={10}
          maxLength={1024}
          value={token}
          disabled={working}
          onChange={(e) => setToken(e.target.value)}
        />
      </label>
      <p className="muted small">
        {uiText("mcpFigmaScope")}{" "}
        <button type="button" className="link-button" onClick={() => void backend.openWebSource(FIGMA_TOKEN_HELP)}>
          {uiText("mcpHowToToken")}
        </button>
      </p>
      <div className="provider-form-actions">
        <button type="button" className="button" onClick={onCancel} disabled={working}>
          {uiText("cancel")}
        </button>
        <button type="submit" className="button button-accent" disabled={working || trimmed.length < 10}>
          {working ? uiText("mcpConnecting") : uiText(replace ? "mcpReplaceToken" : "mcpInstall")}
        </button>
      </div>
      {error && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

// A server of the built-in catalog: what it is, and its install (with a token where it needs one)
// or the chat once it is connected.

import { FigmaTokenForm } from "../settings/McpSection";
import { uiText, type TextKey } from "../i18n/uiText";
import { ItemPicture, OpenChatButton, OriginBadge, type ItemContext } from "./McpItem";
import type { CatalogEntry, Result } from "./mcpDirectory";

const CATALOG_ABOUT: Record<string, TextKey> = {
  figma: "mcpAboutFigma",
  context7: "mcpAboutContext7",
  deepwiki: "mcpAboutDeepwiki",
};

export interface CatalogItemProps {
  item: Extract<Result, { kind: "catalog" }>;
  context: ItemContext;
  // The entry whose token form is open.
  tokenFor: string | null;
  onTokenFor: (entryId: string | null) => void;
  onInstall: (entry: CatalogEntry, token?: string) => void;
}

export function CatalogItem({ item, context, tokenFor, onTokenFor, onInstall }: CatalogItemProps) {
  const { backend, servers, working, notes, errors, onOpenChat: openChat } = context;
  const { entry } = item;
  const key = `catalog:${entry.id}`;
  const server = servers.find(
    (s) => s.catalogId === entry.id || (entry.endpoint !== null && s.endpoint === entry.endpoint),
  );
  return (
    <article key={key} className="mcp-item" data-mcp-item={key}>
      <ItemPicture item={item} context={context} />
      <div className="mcp-item-text">
        <h4 className="mcp-item-title">{entry.name}</h4>
        <p className="muted small">{entry.source}</p>
        {CATALOG_ABOUT[entry.id] && <p className="small">{uiText(CATALOG_ABOUT[entry.id]!)}</p>}
        <OriginBadge kind={item.origin} page={entry.sourceUrl} backend={backend} />
        {notes[key] && <p className="muted small mcp-tools">{notes[key]}</p>}
        {tokenFor === entry.id && (
          <FigmaTokenForm
            working={working === key}
            replace={false}
            backend={backend}
            onCancel={() => onTokenFor(null)}
            onSubmit={(token) => onInstall(entry, token)}
            error={errors[key] ?? ""}
          />
        )}
        {errors[key] && tokenFor !== entry.id && (
          <p className="dialog-error" role="alert">
            {errors[key]}
          </p>
        )}
      </div>
      <div className="mcp-item-action">
        {server ? (
          <OpenChatButton serverId={server.id} opener={key} onOpenChat={openChat} />
        ) : (
          tokenFor !== entry.id && (
            <button
              type="button"
              className="button button-accent"
              disabled={working !== null}
              aria-busy={working === key}
              onClick={() => (entry.requiresToken ? onTokenFor(entry.id) : onInstall(entry))}
            >
              {working === key ? uiText("mcpConnecting") : uiText("mcpInstall")}
            </button>
          )
        )}
      </div>
    </article>
  );
}

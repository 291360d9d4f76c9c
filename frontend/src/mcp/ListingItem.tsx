// A server listed by a public directory: its details and endpoints, and its connection at the
// chosen address, or its documentation when it has no address to connect to.

import { BookOpen } from "lucide-react";
import { uiText, type TextKey } from "../i18n/uiText";
import { ItemPicture, OpenChatButton, OriginBadge, sourceName, type ItemContext } from "./McpItem";
import { connectedAt, directAddresses, FIGMA_ENDPOINT, originPage, type Result } from "./mcpDirectory";

export interface ListingItemProps {
  item: Extract<Result, { kind: "listing" }>;
  context: ItemContext;
  // The address picked among the listing's direct ones, if any.
  chosenAddress: string | undefined;
  onAddress: (address: string) => void;
}

export function ListingItem({ item, context, chosenAddress, onAddress }: ListingItemProps) {
  const {
    backend,
    servers,
    working,
    notes,
    errors,
    onOpenChat: openChat,
    onRun: run,
    onInstalled: installed,
  } = context;
  const { listing } = item;
  const key = listing.id;
  const direct = directAddresses(listing);
  const address = chosenAddress && direct.includes(chosenAddress) ? chosenAddress : direct[0];
  const server = connectedAt(
    servers,
    listing.endpoints.map((e) => e.url),
  );
  const sameListing = servers.some((s) => s.catalogId === listing.id);
  const label: TextKey = listing.deprecated
    ? "mcpDeprecated"
    : listing.endpoints.some((e) => e.url === FIGMA_ENDPOINT)
      ? "mcpFigmaSignIn"
      : direct.length > 0
        ? "mcpDirectHttp"
        : listing.endpoints.length > 0
          ? "mcpSetupRequired"
          : "mcpLocalInstall";
  const page = listing.url || listing.repository || "";
  return (
    <article key={key} className="mcp-item" data-mcp-item={key}>
      <ItemPicture item={item} context={context} />
      <div className="mcp-item-text">
        <h4 className="mcp-item-title">
          {listing.title}
          {listing.version && <span className="muted small mcp-version"> {listing.version}</span>}
        </h4>
        <p className="muted small">{listing.name === listing.title ? sourceName(listing.source) : listing.name}</p>
        <p className="small mcp-description">{listing.description || listing.category || ""}</p>
        <OriginBadge kind={item.origin} page={originPage(listing, item.origin)} backend={backend} />
        <details className="mcp-details">
          <summary className="small">{uiText(label)}</summary>
          {listing.endpoints.length > 0 && (
            <ul className="mcp-endpoints small">
              {listing.endpoints.map((e, i) => (
                <li key={i}>
                  <code>{e.url}</code> · {e.transport}
                  {e.needsConfiguration && <> · {uiText("mcpSetupRequired")}</>}
                </li>
              ))}
            </ul>
          )}
          {listing.packages.length > 0 && <p className="small">{listing.packages.join(" · ")}</p>}
          {page !== "" && (
            <button type="button" className="link-button small" onClick={() => void backend.openWebSource(page)}>
              {uiText("mcpOpenSourceListing")}
            </button>
          )}
        </details>
        {direct.length > 1 ? (
          <label className="field mcp-address">
            <span className="field-label">{uiText("mcpConnectionAddress")}</span>
            <select className="input" value={address} onChange={(e) => onAddress(e.target.value)}>
              {direct.map((a) => (
                <option key={a} value={a}>
                  {a}
                </option>
              ))}
            </select>
          </label>
        ) : (
          address && <p className="muted small mcp-address">{address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "")}</p>
        )}
        {notes[key] && <p className="muted small mcp-tools">{notes[key]}</p>}
        {errors[key] && (
          <p className="dialog-error" role="alert">
            {errors[key]}
          </p>
        )}
      </div>
      <div className="mcp-item-action">
        {server ? (
          <OpenChatButton serverId={server.id} opener={key} onOpenChat={openChat} />
        ) : address ? (
          <button
            type="button"
            className="button button-accent"
            disabled={working !== null}
            aria-busy={working === key}
            onClick={() =>
              void run(key, async () => installed(key, await backend.mcpConnectListing(listing.id, address)))
            }
          >
            {working === key ? uiText("mcpConnecting") : uiText(sameListing ? "mcpUpdateEndpoint" : "mcpConnect")}
          </button>
        ) : (
          <button
            type="button"
            className="button"
            disabled={page === ""}
            onClick={() => void backend.openWebSource(page)}
          >
            <BookOpen size={14} aria-hidden="true" />
            {uiText("mcpDocumentation")}
          </button>
        )}
      </div>
    </article>
  );
}

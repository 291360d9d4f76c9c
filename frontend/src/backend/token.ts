// The headless bridge hands the page its token in the address's fragment
// ("http://127.0.0.1:N/#token=<hex>"). The token is taken once, kept in session storage so a
// reload still works, and removed from the address bar so it is not copied, bookmarked or shown.

export const TOKEN_STORAGE_KEY = "mirrowlane.bridge-token";

const TOKEN_PATTERN = /^[0-9a-fA-F]+$/;

export interface TokenEnvironment {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  sessionStorage: Pick<Storage, "getItem" | "setItem">;
}

// The token from the fragment, else the one kept from an earlier load of this tab, else null.
export function takeBridgeToken(env: TokenEnvironment): string | null {
  const params = new URLSearchParams(env.location.hash.replace(/^#/, ""));
  const fromFragment = params.get("token");
  if (fromFragment !== null) {
    params.delete("token");
    const rest = params.toString();
    env.history.replaceState(
      env.history.state,
      "",
      env.location.pathname + env.location.search + (rest ? `#${rest}` : ""),
    );
    if (TOKEN_PATTERN.test(fromFragment)) {
      try {
        env.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromFragment);
      } catch {
        // Storage may be off; the token still serves this load.
      }
      return fromFragment;
    }
  }
  try {
    const kept = env.sessionStorage.getItem(TOKEN_STORAGE_KEY);
    return kept !== null && TOKEN_PATTERN.test(kept) ? kept : null;
  } catch {
    return null;
  }
}

// The sidebar's width in pixels, kept in local storage.

export const SIDEBAR_WIDTH_KEY = "mirrowlane.sidebar-width";
export const SIDEBAR_DEFAULT = 237;
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_KEY_STEP = 12;

export function clampSidebarWidth(width: number): number {
  return Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)));
}

// A stored value that is not a positive number counts as absent.
export function readSidebarWidth(storage: Pick<Storage, "getItem"> | null): number {
  let text: string | null = null;
  try {
    text = storage?.getItem(SIDEBAR_WIDTH_KEY) ?? null;
  } catch {
    text = null;
  }
  const value = text === null || text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(value) && value > 0 ? clampSidebarWidth(value) : SIDEBAR_DEFAULT;
}

export function storeSidebarWidth(storage: Pick<Storage, "setItem"> | null, width: number): void {
  try {
    storage?.setItem(SIDEBAR_WIDTH_KEY, String(width));
  } catch {
    // The width then lasts for this page only.
  }
}

// The width after a key press, or null for keys that do not move the separator.
export function sidebarWidthForKey(width: number, key: string): number | null {
  switch (key) {
    case "ArrowLeft":
      return clampSidebarWidth(width - SIDEBAR_KEY_STEP);
    case "ArrowRight":
      return clampSidebarWidth(width + SIDEBAR_KEY_STEP);
    case "Home":
      return SIDEBAR_MIN;
    case "End":
      return SIDEBAR_MAX;
    default:
      return null;
  }
}

// The chat background: the presets, where a signed-out choice is kept, which of the profile's
// and this device's values wins, and how a failed save reads.

import type { TextKey } from "../i18n/uiText";

export const BACKGROUND_KEY = "mirrowlane.chat-background";
export const BACKGROUND_MAX_BYTES = 8 * 1024 * 1024;

export const PRESETS = ["default", "grid", "aurora", "orbits"] as const;
export type Preset = (typeof PRESETS)[number] | "custom";

export const PRESET_LABELS: Record<Preset, TextKey> = {
  default: "bgDefault",
  grid: "bgGrid",
  aurora: "bgAurora",
  orbits: "bgOrbits",
  custom: "bgCustom",
};

export interface Background {
  preset: Preset;
  imageId?: string | null;
  revision?: number;
}

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function isPreset(value: unknown): value is Preset {
  return value === "custom" || (PRESETS as readonly unknown[]).includes(value);
}

export function readBackground(value: unknown): Background | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (!isPreset(r["preset"])) return null;
  const background: Background = { preset: r["preset"] };
  if (typeof r["imageId"] === "string") background.imageId = r["imageId"];
  if (typeof r["revision"] === "number") background.revision = r["revision"];
  return background;
}

// Signed out, a preset (never "custom") is kept in the page's storage.
export function localBackground(storage: Store | null): Preset {
  try {
    const value = storage?.getItem(BACKGROUND_KEY);
    return value && value !== "custom" && isPreset(value) ? value : "default";
  } catch {
    return "default";
  }
}

export function storeLocalBackground(storage: Store | null, preset: Preset): void {
  if (preset === "custom") return;
  try {
    if (preset === "default") storage?.removeItem(BACKGROUND_KEY);
    else storage?.setItem(BACKGROUND_KEY, preset);
  } catch {
    // The choice then lasts for the page's life only.
  }
}

// A value set on this device with a higher revision wins until the profile catches up.
export function effectiveBackground(profile: Background | null, device: Background | null): Background {
  if (device && (!profile || (device.revision ?? 0) > (profile.revision ?? 0))) return device;
  return profile ?? { preset: "default" };
}

export function backgroundError(message: string): TextKey {
  if (message.includes("BACKGROUND_TOO_LARGE")) return "bgTooLarge";
  if (message.includes("BACKGROUND_INVALID_IMAGE")) return "bgInvalidImage";
  return "bgSaveFailed";
}

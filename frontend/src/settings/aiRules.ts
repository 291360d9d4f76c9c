// The rules of the AI connections screens that need no page: provider rows, reasoning profiles,
// and how limits and usage read.

import type { SettingsView } from "../backend/types";
import type { TextKey } from "../i18n/uiText";
// The back-end's own reasoning table, read as it is: the page keeps no copy of it.
import catalog from "../../../core/ai/reasoning/reasoning_catalog.json";

export type OAuthKind = "gemini" | "openrouter";

export interface ProviderRow {
  id: string;
  name: string;
  colour: string;
  apiKey: boolean;
  oauth?: OAuthKind;
  // Where keys are created and where the limits are shown, on the provider's web console.
  keyPage?: string;
  limitsPage?: string;
}

export const PROVIDERS: readonly ProviderRow[] = [
  { id: "chatgpt", name: "ChatGPT", colour: "#91d6bc", apiKey: false },
  {
    id: "openai",
    name: "OpenAI",
    colour: "#9ebded",
    apiKey: true,
    keyPage: "https://platform.openai.com/api-keys",
    limitsPage: "https://platform.openai.com/settings/organization/limits",
  },
  {
    id: "claude",
    name: "Claude",
    colour: "#efb191",
    apiKey: true,
    keyPage: "https://console.anthropic.com/settings/keys",
    limitsPage: "https://console.anthropic.com/settings/limits",
  },
  {
    id: "kimi",
    name: "Kimi",
    colour: "#b8abff",
    apiKey: true,
    keyPage: "https://platform.moonshot.ai/console/api-keys",
    limitsPage: "https://platform.moonshot.ai/console/limits",
  },
  {
    id: "grok",
    name: "Grok",
    colour: "#ddd7e8",
    apiKey: true,
    keyPage: "https://console.x.ai/team/default/api-keys",
    limitsPage: "https://console.x.ai/team/default/usage",
  },
  {
    id: "gemini",
    name: "Gemini",
    colour: "#a5baff",
    apiKey: true,
    oauth: "gemini",
    keyPage: "https://aistudio.google.com/app/apikey",
    limitsPage: "https://aistudio.google.com/usage",
  },
  {
    id: "openrouter",
    name: "OpenRouter",
    colour: "#b8c5ed",
    apiKey: true,
    oauth: "openrouter",
    keyPage: "https://openrouter.ai/settings/keys",
    limitsPage: "https://openrouter.ai/activity",
  },
];

export const GOOGLE_CLOUD_HELP = "https://ai.google.dev/gemini-api/docs/oauth";

export function providerName(id: string): string {
  return PROVIDERS.find((row) => row.id === id)?.name ?? id;
}

// A Gemini row needs a Google client of the user's own before Google sign-in can start.
export function geminiNeedsClient(settings: SettingsView): boolean {
  return !settings.connectedProviders.includes("gemini") && !settings.googleOAuthReady;
}

export function geminiViaOpenRouter(settings: SettingsView): boolean {
  return (
    settings.preferences.provider === "openrouter" && String(settings.preferences.model).startsWith("google/gemini-")
  );
}

export function rowSubtitle(row: ProviderRow, settings: SettingsView): TextKey {
  if (row.id === "gemini" && geminiNeedsClient(settings) && geminiViaOpenRouter(settings)) return "activeViaOpenRouter";
  if (row.oauth && settings.oauthProviders.includes(row.oauth) && !settings.mobile) return "oauthSignIn";
  if (row.apiKey) return "apiKey";
  return "chatGptSubscription";
}

export const EFFORTS = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "persistent"] as const;
export type Effort = (typeof EFFORTS)[number];

export const EFFORT_LABELS: Record<Effort, TextKey> = {
  none: "effortNone",
  minimal: "effortMinimal",
  low: "effortLow",
  medium: "effortMedium",
  high: "effortHigh",
  xhigh: "effortXhigh",
  max: "effortMax",
  ultra: "effortUltra",
  persistent: "effortPersistent",
};

export function effortLabel(effort: string): TextKey | null {
  return (EFFORT_LABELS as Record<string, TextKey>)[effort] ?? null;
}

export interface ReasoningProfile {
  levels: string[];
  defaultEffort: string | null;
}

export interface ModelEntry {
  slug: string;
  displayName?: string;
  reasoning?: { levels?: unknown; defaultEffort?: unknown } | null;
}

interface CatalogFamily {
  provider: string;
  models: string[];
  levels: string[];
  defaultEffort?: string;
}

const FAMILIES = catalog as CatalogFamily[];

// The model entry's own profile when it names levels; else the built-in table, where ChatGPT
// counts as OpenAI and a family matches a model named the same or followed by "-".
export function reasoningProfile(provider: string, model: string, entry?: ModelEntry | null): ReasoningProfile {
  const own = entry?.reasoning;
  if (own && Array.isArray(own.levels) && own.levels.length > 0) {
    const levels = own.levels.filter((level): level is string => typeof level === "string");
    return { levels, defaultEffort: typeof own.defaultEffort === "string" ? own.defaultEffort : null };
  }
  const family = provider === "chatgpt" ? "openai" : provider;
  const found = FAMILIES.find(
    (f) => f.provider === family && f.models.some((name) => model === name || model.startsWith(`${name}-`)),
  );
  return found
    ? { levels: found.levels, defaultEffort: found.defaultEffort ?? null }
    : { levels: [], defaultEffort: null };
}

export function effectiveEffort(preferred: string, profile: ReasoningProfile): string | null {
  const { levels, defaultEffort } = profile;
  if (levels.length === 0) return null;
  if (levels.includes(preferred)) return preferred;
  if (defaultEffort !== null && levels.includes(defaultEffort)) return defaultEffort;
  if (levels.includes("medium")) return "medium";
  return levels[0]!;
}

export function matchesModel(query: string, providerLabel: string, model: ModelEntry): boolean {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return true;
  return [providerLabel, model.displayName ?? "", model.slug].some((text) => text.toLowerCase().includes(wanted));
}

// ----- limits and usage -----

export interface UsageWindow {
  name?: string;
  usedPercent?: number;
  windowMinutes?: number | null;
  resetsAt?: number | null;
}

export type Meter = "limit" | "near" | null;

export interface UsageLine {
  label: { key: TextKey; arg?: number };
  percent: number;
  meter: Meter;
  resetsAt: Date | null;
}

// Usage windows with a finite percentage whose reset is absent or still ahead of `now`.
export function usageLines(windows: readonly UsageWindow[], now: number): UsageLine[] {
  const lines: UsageLine[] = [];
  for (const window of windows) {
    const used = window.usedPercent;
    if (typeof used !== "number" || !Number.isFinite(used)) continue;
    const resetsAt = typeof window.resetsAt === "number" ? window.resetsAt * 1000 : null;
    if (resetsAt !== null && resetsAt <= now) continue;
    const percent = Math.round(Math.min(100, Math.max(0, used)));
    lines.push({
      label: windowLabel(window),
      percent,
      meter: percent >= 100 ? "limit" : percent >= 85 ? "near" : null,
      resetsAt: resetsAt === null ? null : new Date(resetsAt),
    });
  }
  return lines;
}

function windowLabel(window: UsageWindow): { key: TextKey; arg?: number } {
  const minutes = window.windowMinutes;
  if (typeof minutes === "number" && minutes > 0) {
    if (minutes === 300) return { key: "usageFiveHours" };
    if (minutes === 10080) return { key: "usageWeek" };
    return { key: "usageMinutes", arg: minutes };
  }
  return { key: window.name === "primary" ? "usagePrimary" : "usageSecondary" };
}

const DURATION = /^(?:\d+(?:\.\d+)?(?:ms|s|m|h|d))+$/;
const DURATION_PART = /(\d+(?:\.\d+)?)(ms|s|m|h|d)/g;
const UNIT_MS: Record<string, number> = { ms: 1, s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000 };

// A window's reset: a date-time, or a duration ("1h2m3.5s") after the observation.
export function resetTime(reset: unknown, observedAtSeconds: number): Date | null {
  if (typeof reset !== "string") return null;
  if (/^\d{4}-\d{2}-\d{2}T/.test(reset)) {
    const at = Date.parse(reset);
    return Number.isNaN(at) ? null : new Date(at);
  }
  if (!DURATION.test(reset)) return null;
  let total = 0;
  for (const [, amount, unit] of reset.matchAll(DURATION_PART)) total += Number(amount) * UNIT_MS[unit!]!;
  return new Date(observedAtSeconds * 1000 + total);
}

export const RATE_WINDOW_LABELS: Record<string, TextKey> = {
  requests: "rateRequests",
  tokens: "rateTokens",
  inputTokens: "rateInputTokens",
  outputTokens: "rateOutputTokens",
  projectTokens: "rateProjectTokens",
};

export interface RateLine {
  label: TextKey;
  remaining: number;
  limit: number;
  resetsAt: Date | null;
}

export function rateLines(limits: unknown, now: number): RateLine[] {
  if (typeof limits !== "object" || limits === null) return [];
  const { windows, observedAt } = limits as { windows?: unknown; observedAt?: unknown };
  if (!Array.isArray(windows)) return [];
  const observed = typeof observedAt === "number" ? observedAt : now / 1000;
  const lines: RateLine[] = [];
  for (const window of windows as Array<Record<string, unknown>>) {
    const label = RATE_WINDOW_LABELS[String(window["name"])];
    const limit = window["limit"];
    const remaining = window["remaining"];
    if (!label || typeof limit !== "number" || typeof remaining !== "number") continue;
    const reset = resetTime(window["reset"], observed);
    lines.push({ label, limit, remaining, resetsAt: reset !== null && reset.getTime() > now ? reset : null });
  }
  return lines;
}

export function dollars(value: number, language: "ru" | "en"): string {
  return new Intl.NumberFormat(language === "ru" ? "ru-RU" : "en-US", {
    style: "currency",
    currency: "USD",
    maximumFractionDigits: 4,
  }).format(value);
}

export function budgetLabel(period: unknown): TextKey {
  if (period === "daily") return "keySpendDaily";
  if (period === "weekly") return "keySpendWeekly";
  if (period === "monthly") return "keySpendMonthly";
  return "keySpend";
}

// What the link's title says when loading ended without data.
export function noUsageHint(provider: string): TextKey {
  if (provider === "chatgpt" || provider === "gemini" || provider === "grok") return "limitsInDashboard";
  if (provider === "kimi" || provider === "openrouter") return "usageUnavailable";
  return "limitsAfterRequest";
}

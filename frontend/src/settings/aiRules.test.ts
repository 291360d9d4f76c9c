import { describe, expect, it } from "vitest";
import type { SettingsView } from "../backend/types";
import {
  PROVIDERS,
  effectiveEffort,
  noUsageHint,
  rateLines,
  reasoningProfile,
  resetTime,
  rowSubtitle,
  usageLines,
} from "./aiRules";

const T = 1_900_000_000; // an observation time, in seconds

function settings(change: Partial<SettingsView> = {}, preferences: Record<string, unknown> = {}): SettingsView {
  return {
    preferences: {
      provider: "chatgpt",
      model: "gpt-6.2-sol",
      effort: "medium",
      syncUrl: "",
      lastProject: null,
      ...preferences,
    },
    toolAccess: "ask",
    connectedProviders: [],
    oauthProviders: [],
    googleOAuthReady: false,
    aiConnected: false,
    mobile: false,
    ...change,
  };
}

describe("reasoning profiles", () => {
  it.each([
    // A model's own levels win over the table.
    ["openai", "gpt-5", { reasoning: { levels: ["low", "high"], defaultEffort: "high" } }, ["low", "high"], "high"],
    // Empty own levels fall back to the table.
    [
      "openai",
      "gpt-5",
      { reasoning: { levels: [], defaultEffort: null } },
      ["minimal", "low", "medium", "high"],
      "medium",
    ],
    // ChatGPT counts as OpenAI; a family matches its name followed by "-".
    ["chatgpt", "gpt-5-2025-08-07", null, ["minimal", "low", "medium", "high"], "medium"],
    // "gpt-5.5" is its own family, not "gpt-5" followed by something.
    ["openai", "gpt-5.5", null, ["none", "low", "medium", "high", "xhigh"], "medium"],
    ["openai", "gpt-5x", null, [], null],
    ["claude", "gpt-5", null, [], null],
  ])("%s %s", (provider, model, entry, levels, defaultEffort) => {
    expect(reasoningProfile(provider, model, entry ? { slug: model, ...entry } : null)).toEqual({
      levels,
      defaultEffort,
    });
  });

  it.each([
    ["high", ["low", "medium", "high"], "low", "high"],
    ["none", ["low", "medium", "high"], "low", "low"],
    ["none", ["low", "medium", "high"], null, "medium"],
    ["none", ["low", "high"], "max", "low"],
    ["high", ["max"], null, "max"],
    ["high", [], null, null],
  ])("preferred %s over %j (default %s) is %s", (preferred, levels, defaultEffort, effective) => {
    expect(effectiveEffort(preferred, { levels, defaultEffort })).toBe(effective);
  });
});

describe("provider rows", () => {
  it("come in their order with their colours", () => {
    expect(PROVIDERS.map((p) => `${p.id} ${p.name} ${p.colour}`)).toEqual([
      "chatgpt ChatGPT #91d6bc",
      "openai OpenAI #9ebded",
      "claude Claude #efb191",
      "kimi Kimi #b8abff",
      "grok Grok #ddd7e8",
      "gemini Gemini #a5baff",
      "openrouter OpenRouter #b8c5ed",
    ]);
  });

  const gemini = PROVIDERS.find((p) => p.id === "gemini")!;
  const openrouter = PROVIDERS.find((p) => p.id === "openrouter")!;
  it.each([
    [gemini, settings({}, { provider: "openrouter", model: "google/gemini-3-pro" }), "activeViaOpenRouter"],
    [gemini, settings({ oauthProviders: ["gemini"] }), "oauthSignIn"],
    [gemini, settings({ oauthProviders: ["gemini"], mobile: true }), "apiKey"],
    [openrouter, settings({ oauthProviders: ["openrouter"] }), "oauthSignIn"],
    [openrouter, settings(), "apiKey"],
    [PROVIDERS[0]!, settings(), "chatGptSubscription"],
  ])("%#: subtitle", (row, view, key) => {
    expect(rowSubtitle(row, view)).toBe(key);
  });
});

describe("limits and usage", () => {
  const now = T * 1000;
  it("shows usage windows still running, clamped, labelled and marked", () => {
    const lines = usageLines(
      [
        { name: "primary", usedPercent: 86.4, windowMinutes: 300, resetsAt: T + 60 },
        { name: "secondary", usedPercent: 130, windowMinutes: 10080 },
        { name: "primary", usedPercent: -3 },
        { name: "other", usedPercent: 40, windowMinutes: 90 },
        { name: "expired", usedPercent: 50, windowMinutes: 300, resetsAt: T - 1 },
        { name: "broken", usedPercent: Number.NaN },
      ],
      now,
    );
    expect(lines).toEqual([
      { label: { key: "usageFiveHours" }, percent: 86, meter: "near", resetsAt: new Date((T + 60) * 1000) },
      { label: { key: "usageWeek" }, percent: 100, meter: "limit", resetsAt: null },
      { label: { key: "usagePrimary" }, percent: 0, meter: null, resetsAt: null },
      { label: { key: "usageMinutes", arg: 90 }, percent: 40, meter: null, resetsAt: null },
    ]);
  });

  it.each([
    ["90s", T * 1000 + 90_000],
    ["1h2m3.5s", T * 1000 + 3_723_500],
    ["250ms", T * 1000 + 250],
    ["2d", T * 1000 + 172_800_000],
    ["2031-06-01T10:00:00Z", Date.parse("2031-06-01T10:00:00Z")],
    ["1h 2m", null],
    ["90", null],
    ["soon", null],
  ])("reset %s", (reset, at) => {
    expect(resetTime(reset, T)?.getTime() ?? null).toBe(at);
  });

  it("reads rate windows and keeps only resets ahead", () => {
    const lines = rateLines(
      {
        observedAt: T,
        model: "gpt-5",
        windows: [
          { name: "requests", limit: 500, remaining: 499, reset: "90s" },
          { name: "tokens", limit: 30000, remaining: 100, reset: "2001-01-01T00:00:00Z" },
          { name: "unknown", limit: 1, remaining: 1 },
          { name: "inputTokens", limit: "many", remaining: 1 },
        ],
      },
      now,
    );
    expect(lines).toEqual([
      { label: "rateRequests", limit: 500, remaining: 499, resetsAt: new Date(now + 90_000) },
      { label: "rateTokens", limit: 30000, remaining: 100, resetsAt: null },
    ]);
    expect(rateLines(null, now)).toEqual([]);
  });

  it.each([
    ["chatgpt", "limitsInDashboard"],
    ["gemini", "limitsInDashboard"],
    ["grok", "limitsInDashboard"],
    ["kimi", "usageUnavailable"],
    ["openrouter", "usageUnavailable"],
    ["openai", "limitsAfterRequest"],
    ["claude", "limitsAfterRequest"],
  ])("%s without data says %s", (provider, key) => {
    expect(noUsageHint(provider)).toBe(key);
  });
});

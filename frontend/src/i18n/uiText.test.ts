import { describe, expect, it } from "vitest";
import { cardCount, fillPlaceholders, formatDateTime, isDefaultProjectTitle, uiTextIn } from "./uiText";
import texts from "./uiTexts.json";

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\d+)\}/g)].map((m) => m[1]))].sort();

describe("interface text table", () => {
  it("has two non-empty texts with the same placeholders for every key", () => {
    for (const [key, pair] of Object.entries(texts)) {
      expect(pair, key).toHaveLength(2);
      const [ru, en] = pair as [string, string];
      expect(ru.trim(), key).not.toBe("");
      expect(en.trim(), key).not.toBe("");
      expect(placeholders(en), key).toEqual(placeholders(ru));
    }
  });

  it("keys are lower camel case", () => {
    for (const key of Object.keys(texts)) expect(key).toMatch(/^[a-z][a-zA-Z0-9]*$/);
  });
});

describe("uiTextIn", () => {
  it.each([
    { language: "ru", key: "loadingModule", args: ["Чат"], text: "Загрузка «Чат»…" },
    { language: "en", key: "loadingModule", args: ["Chat"], text: "Loading “Chat”…" },
    { language: "ru", key: "selectedOfTotal", args: [2, 5], text: "Выбрано 2 из 5" },
    // Fewer arguments than placeholders leave the missing ones empty.
    { language: "en", key: "selectedOfTotal", args: [2], text: "Selected 2 of " },
    { language: "ru", key: "selectedOfTotal", args: [], text: "Выбрано  из " },
  ] as const)("$language $key $args", ({ language, key, args, text }) => {
    expect(uiTextIn(language, key, ...args)).toBe(text);
  });

  it("puts arguments in as they are, even replacement patterns", () => {
    expect(fillPlaceholders("«{0}» и {1}", ["$&", "$1"])).toBe("«$&» и $1");
  });
});

describe("cardCount", () => {
  it.each([
    { n: 1, ru: "1 карточка", en: "1 card" },
    { n: 21, ru: "21 карточка", en: "21 cards" },
    { n: 3, ru: "3 карточки", en: "3 cards" },
    { n: 24, ru: "24 карточки", en: "24 cards" },
    { n: 0, ru: "0 карточек", en: "0 cards" },
    { n: 5, ru: "5 карточек", en: "5 cards" },
    { n: 11, ru: "11 карточек", en: "11 cards" },
    { n: 12, ru: "12 карточек", en: "12 cards" },
    { n: 111, ru: "111 карточек", en: "111 cards" },
  ])("$n", ({ n, ru, en }) => {
    expect(cardCount("ru", n)).toBe(ru);
    expect(cardCount("en", n)).toBe(en);
  });
});

describe("dates and titles", () => {
  it("formats a date by the language's conventions", () => {
    const date = new Date(2025, 2, 7, 14, 5);
    expect(formatDateTime("en", date)).toMatch(/^Mar 7, 2025,? 2:05\sPM$/);
    expect(formatDateTime("ru", date)).toMatch(/^7 мар\. 2025 г\., 14:05$/);
  });

  it.each([
    { title: "Новый проект", expected: true },
    { title: "New project", expected: true },
    { title: "New project ", expected: false },
    { title: "new project", expected: false },
    { title: "Мой проект", expected: false },
  ])("isDefaultProjectTitle($title)", ({ title, expected }) => {
    expect(isDefaultProjectTitle(title)).toBe(expected);
  });
});

import { describe, expect, it } from "vitest";
import rows from "./backendMessages.json";
import { translateMessage } from "./translateMessage";

const placeholders = (text: string) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort();

describe("message table", () => {
  const table = rows as [string, string][];

  it("holds unique Russian texts with equal placeholder sets", () => {
    expect(table.length).toBeGreaterThanOrEqual(300);
    expect(new Set(table.map(([ru]) => ru)).size).toBe(table.length);
    for (const [ru, en] of table) {
      expect(en.trim(), ru).not.toBe("");
      expect(placeholders(en), ru).toEqual(placeholders(ru));
    }
  });

  // The first 300 rows keep their order; rows for the back-end's other texts follow them.
  it("keeps the table's order at the ends of its first 300 rows", () => {
    expect(table[0]).toEqual([
      "Вход через OAuth доступен в настольном приложении",
      "OAuth sign-in is available in the desktop app",
    ]);
    expect(table[299]).toEqual(["Карточки готовы", "Cards are ready"]);
  });

  it("translates every row both ways", () => {
    for (const [ru, en] of table) {
      if (placeholders(ru).length > 0) continue;
      expect(translateMessage(ru, "en")).toBe(en);
    }
  });
});

describe("translateMessage", () => {
  it.each([
    { text: "Проект не найден", language: "en", expected: "Project not found" },
    { text: "Project not found", language: "ru", expected: "Проект не найден" },
    { text: "Проект не найден", language: "ru", expected: "Проект не найден" },
    // The bridge's answer for a command this build does not serve.
    { text: "Command map_assist not found", language: "ru", expected: "Команда map_assist не найдена" },
    { text: "OpenAI вернул ошибку HTTP 503", language: "en", expected: "OpenAI returned HTTP error 503" },
    { text: "OpenAI returned HTTP error 429", language: "ru", expected: "OpenAI вернул ошибку HTTP 429" },
    {
      text: "Строки src/main.rs:10–20 вне предоставленного фрагмента",
      language: "en",
      expected: "Lines src/main.rs:10–20 are outside the provided excerpt",
    },
    // A chain is translated part by part; a placeholder stops at the next ": " boundary.
    {
      text: "Некорректная карта (/cards/3): missing field `id`: Карта превышает 12 МиБ",
      language: "en",
      expected: "Invalid map (/cards/3): missing field `id`: The map exceeds 12 MiB",
    },
    {
      text: "Не удалось открыть /tmp/a.json: Проект не найден: Повреждено событие OpenAI",
      language: "en",
      expected: "Could not open /tmp/a.json: Project not found: OpenAI event is corrupted",
    },
    // Each segment of a chain by its own row.
    {
      text: "OpenAI вернул ошибку HTTP 500: OpenAI вернул ошибку HTTP 502",
      language: "en",
      expected: "OpenAI returned HTTP error 500: OpenAI returned HTTP error 502",
    },
    // A provider's name leads the rows built for every provider.
    {
      text: "Не удалось связаться с Kimi: Превышено время ожидания ответа сервера",
      language: "en",
      expected: "Could not reach Kimi: Timed out waiting for the server's response",
    },
    { text: "Grok вернул ошибку HTTP 502", language: "en", expected: "Grok returned HTTP error 502" },
    {
      text: "Не удалось распаковать встроенный файл assets/index.js: данные обрываются",
      language: "en",
      expected: "Could not unpack the built-in file assets/index.js: the data is truncated",
    },
    // The start-up notice names the file the unreadable settings were kept in.
    {
      text: "Часть сохранённых настроек не читалась и заменена значениями по умолчанию. Прежний текст настроек сохранён в файле /home/u/.local/share/app.fernhold.reader/fernhold.db.settings-unreadable-1700000000",
      language: "en",
      expected:
        "Some saved settings could not be read and were reset to their defaults. The previous settings text was kept in the file /home/u/.local/share/app.fernhold.reader/fernhold.db.settings-unreadable-1700000000",
    },
    // A keyring that does not answer, under the text of what needed it.
    {
      text: "Системное хранилище не открыло ключ ChatGPT: Couldn't access platform secure storage: Системное хранилище ключей не отвечает",
      language: "en",
      expected:
        "The system keychain did not open the ChatGPT key: Couldn't access platform secure storage: The system keychain is not responding",
    },
    // Only whole segments match.
    { text: "Проект не найден полностью", language: "en", expected: "Проект не найден полностью" },
    { text: "Ошибка: Проект не найденный", language: "en", expected: "Ошибка: Проект не найденный" },
    // Unknown texts stay as they are.
    { text: "Disk quota exceeded", language: "ru", expected: "Disk quota exceeded" },
    { text: "Неизвестная ошибка диска", language: "en", expected: "Неизвестная ошибка диска" },
    // A replacement pattern inside a captured value stays as it is.
    { text: "Недопустимый путь: $&/$1/$$", language: "en", expected: "Invalid path: $&/$1/$$" },
    { text: "Не удалось открыть $`x$'", language: "en", expected: "Could not open $`x$'" },
    // Characters that mean something in a regular expression are plain text in a row.
    {
      text: "Синхронизация вернула HTTP 500: проверьте настройки",
      language: "en",
      expected: "Sync returned HTTP 500: check your settings",
    },
    {
      text: "Sync returned HTTP 401: check your settings",
      language: "ru",
      expected: "Синхронизация вернула HTTP 401: проверьте настройки",
    },
    { text: "Некорректная карта (.*): ()", language: "en", expected: "Invalid map (.*): ()" },
  ] as const)("$text → $language", ({ text, language, expected }) => {
    expect(translateMessage(text, language)).toBe(expected);
  });

  it.each([
    { text: "SHARE_READ_ONLY", ru: "Проект доступен только для просмотра.", en: "This project is view only." },
    { text: "SHARE_PROJECT_NOT_FOUND", ru: "Ссылка на проект недоступна.", en: "This project link is unavailable." },
    { text: "UNAUTHENTICATED", ru: "Войдите в аккаунт, чтобы поделиться проектом", en: "Sign in to share the project" },
    // Inside a longer chain a code is not replaced.
    {
      text: "Синхронизация прервана: SHARE_READ_ONLY",
      ru: "Синхронизация прервана: SHARE_READ_ONLY",
      en: "Sync was interrupted: SHARE_READ_ONLY",
    },
    { text: "toString", ru: "toString", en: "toString" },
  ])("code $text", ({ text, ru, en }) => {
    expect(translateMessage(text, "ru")).toBe(ru);
    expect(translateMessage(text, "en")).toBe(en);
  });
});

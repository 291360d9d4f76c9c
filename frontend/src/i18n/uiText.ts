// Interface texts, looked up by key so that each text is written once. Russian only for now.

const texts = {
  library: "Библиотека",
  projects: "Проекты",
  openingLibrary: "Открываем библиотеку…",
  projectLibrary: "Библиотека проектов",
  emptyLibraryHint: "Создайте проект, чтобы начать изучение.",
  newProject: "Новый проект",
  openExample: "Открыть пример",
  dismissNotice: "Закрыть уведомление",
  cardCountOne: "{0} карточка",
  cardCountFew: "{0} карточки",
  cardCountMany: "{0} карточек",
  projectHasFolders: "Папки подключены",
  accessEdit: "Совместное редактирование",
  accessView: "Только просмотр",
  accessRevoked: "Доступ отозван",
  backendUnreachable: "Нет связи с программой",
  backendStatus: "Программа ответила кодом HTTP {0}",
  backendAnswerUnreadable: "Не удалось прочитать ответ программы",
} as const;

export type TextKey = keyof typeof texts;

// The text of `key` with "{n}" replaced by the n-th argument; a missing argument gives "".
export function uiText(key: TextKey, ...args: Array<string | number>): string {
  return texts[key].replace(/\{(\d+)\}/g, (_, n: string) => {
    const value = args[Number(n)];
    return value === undefined ? "" : String(value);
  });
}

const pluralRules = new Intl.PluralRules("ru");

// "1 карточка", "3 карточки", "5 карточек".
export function cardCount(n: number): string {
  switch (pluralRules.select(n)) {
    case "one":
      return uiText("cardCountOne", n);
    case "few":
      return uiText("cardCountFew", n);
    default:
      return uiText("cardCountMany", n);
  }
}

import "@fontsource-variable/inter/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainScreen } from "./app/MainScreen";
import { createPageBackend } from "./backend";
import { languageState } from "./i18n/language";
import { themeState } from "./theme/theme";
import "./styles.css";

const { backend } = createPageBackend();

// The language and the theme are settled before anything renders, so the first screen already
// speaks the right language. Only the desktop shell knows the system's locales; in a browser the
// browser's own language list stands in.
async function start(): Promise<void> {
  await languageState.start(backend.desktop ? () => backend.systemLocales() : null);
  themeState.apply();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <MainScreen backend={backend} />
    </StrictMode>,
  );
}

void start();

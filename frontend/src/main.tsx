import "@fontsource-variable/inter/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainScreen } from "./app/MainScreen";
import { NotConnected } from "./app/NotConnected";
import { createPageBackend } from "./backend";
import { languageState } from "./i18n/language";
import { themeState } from "./theme/theme";
import "./styles.css";

const { backend, connected, transport } = createPageBackend();

// The language and the theme are settled before anything renders, so the first screen already
// speaks the right language. Only the desktop shell knows the system's locales; in a browser the
// browser's own language list stands in.
async function start(): Promise<void> {
  await languageState.start(backend.desktop ? () => backend.systemLocales() : null);
  themeState.apply();
  const root = createRoot(document.getElementById("root")!);
  const notConnected = () => root.render(<NotConnected />);
  if (!connected) return notConnected();
  // A token the program no longer accepts (it was started again) leaves the page as cut off.
  transport.onRefused(notConnected);
  root.render(
    <StrictMode>
      <MainScreen backend={backend} />
    </StrictMode>,
  );
}

void start();

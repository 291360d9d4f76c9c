import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createPageBackend } from "./backend";
import { MainScreen } from "./MainScreen";
import "./styles.css";

const backend = createPageBackend();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainScreen backend={backend} />
  </StrictMode>,
);

import { uiText } from "../i18n/uiText";

// What a page of the headless bridge shows when it has no token the program accepts: it can
// reach nothing, and an empty library would look as if every project were gone.
export function NotConnected() {
  return (
    <main className="not-connected">
      <section className="empty-library" role="alert" aria-labelledby="not-connected-heading">
        <h2 id="not-connected-heading">{uiText("notConnectedTitle")}</h2>
        <p>{uiText("notConnectedHint")}</p>
      </section>
    </main>
  );
}

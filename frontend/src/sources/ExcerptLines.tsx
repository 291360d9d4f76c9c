// An excerpt with its line numbers, a caption and a copy button.

import { uiText } from "../i18n/uiText";
import { CopyButton } from "./CopyButton";

export function ExcerptLines({
  text,
  start,
  wrap,
  caption,
}: {
  text: string;
  start: number;
  wrap: boolean;
  caption: string;
}) {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  if (lines.at(-1) === "" && lines.length > 1) lines.pop();
  return (
    <figure className="sources-code">
      <figcaption className="muted small">
        {caption}
        <CopyButton text={text} label={uiText("copyCode")} />
      </figcaption>
      {text === "" ? (
        <p className="muted">{uiText("sourcesExcerptEmpty")}</p>
      ) : (
        <pre className={wrap ? "code-lines code-wrap" : "code-lines"}>
          {lines.map((line, k) => (
            <div key={k} className="code-line">
              <span className="diff-number" aria-hidden="true">
                {start + k}
              </span>
              <code>{line === "" ? " " : line}</code>
            </div>
          ))}
        </pre>
      )}
    </figure>
  );
}

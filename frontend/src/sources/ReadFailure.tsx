// A failed read of the current excerpt, with the way to try again.

import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";

export function ReadFailure(props: { error: unknown; hasSnapshot: boolean; changesTab: boolean; onRetry: () => void }) {
  const text = props.changesTab
    ? uiText("sourcesCurrentUnavailable")
    : props.hasSnapshot
      ? uiText("sourcesShowingSaved")
      : describeError(props.error);
  return (
    <div className="sources-failure" role="alert">
      <p>{text}</p>
      <button type="button" className="button" onClick={props.onRetry}>
        {uiText("retry")}
      </button>
    </div>
  );
}

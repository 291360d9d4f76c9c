import { useState, useSyncExternalStore } from "react";
import { parsePaths, pendingPrompt, subscribePrompt, type PendingPrompt } from "../backend/pathPrompt";
import { uiText } from "../i18n/uiText";
import { Modal } from "./Modal";

// The page's own form for the shell's open dialog: the user types the paths.
export function PathPromptHost() {
  const prompt = useSyncExternalStore(subscribePrompt, pendingPrompt);
  return prompt ? <PathPrompt key={prompt.id} prompt={prompt} /> : null;
}

function PathPrompt({ prompt }: { prompt: PendingPrompt }) {
  const [text, setText] = useState("");
  const { options } = prompt;
  const paths = parsePaths(text);
  const choose = () => paths.length > 0 && prompt.answer(options.multiple ? paths : paths.slice(0, 1));
  return (
    <div className="path-prompt-layer">
      <Modal
        title={options.title}
        onClose={() => prompt.answer(null)}
        footer={
          <>
            <button type="button" className="button" onClick={() => prompt.answer(null)}>
              {uiText("cancel")}
            </button>
            <button type="button" className="button button-primary" disabled={paths.length === 0} onClick={choose}>
              {uiText("pathPromptChoose")}
            </button>
          </>
        }
      >
        <label className="field">
          <span className="field-label">
            {options.directory && options.multiple ? uiText("pathPromptFolders") : uiText("pathPromptFile")}
          </span>
          {options.multiple ? (
            <textarea
              data-autofocus
              className="input mono"
              rows={4}
              value={text}
              onChange={(event) => setText(event.target.value)}
            />
          ) : (
            <input
              data-autofocus
              className="input mono"
              value={text}
              onChange={(event) => setText(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  choose();
                }
              }}
            />
          )}
        </label>
      </Modal>
    </div>
  );
}

// The dialogs of the long AI runs: research of a project, study of a card's topic, regeneration
// of a card or branch, and the progress view every run shows while it lasts (with the live
// answer for research and topic runs). A running dialog cannot be dismissed.

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Card, ProjectView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { currentLanguage } from "../i18n/language";
import { translateMessage } from "../i18n/translateMessage";
import { uiText } from "../i18n/uiText";
import { displayTitle } from "../map/cardText";
import { Markdown } from "../app/lazyParts";
import { Modal } from "../ui/Modal";
import {
  BAR_LABELS,
  branchDepth,
  cardsToUpdate,
  countsLine,
  depthHint,
  DEPTH_LIMIT,
  nearEnd,
  questionRequired,
  statusLine,
  topicDirection,
  wideningOffered,
  type ParameterMode,
  type RunKind,
  type RunPreview,
  type RunProgress,
  type TopicDirection,
} from "./runRules";
import "./runs.css";

// The record of the run under way, as the main screen keeps it.
export interface RunState {
  kind: RunKind;
  title: string;
  progress: RunProgress;
  preview: RunPreview | null;
}

export function ProgressView({ run }: { run: RunState }) {
  const language = currentLanguage();
  const counts = countsLine(run.kind, run.progress, language);
  const preview = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // The live answer keeps to its end while the reader is near it.
  useLayoutEffect(() => {
    const node = preview.current;
    if (node && following.current) node.scrollTop = node.scrollHeight;
  }, [run.preview]);
  return (
    <div className="run-progress">
      <p className="run-status" role="status">
        {statusLine(run.progress, language)}
      </p>
      <progress className="run-bar" max={100} value={run.progress.percent} aria-label={uiText(BAR_LABELS[run.kind])} />
      {counts !== "" && <p className="muted small">{counts}</p>}
      {run.preview && (
        <div
          ref={preview}
          className="run-preview"
          onScroll={(event) => {
            const node = event.currentTarget;
            following.current = nearEnd(node.scrollTop, node.clientHeight, node.scrollHeight);
          }}
        >
          {run.preview.title && <h3>{run.preview.title}</h3>}
          <Markdown text={run.preview.body} />
        </div>
      )}
    </div>
  );
}

// A refresh, or a regeneration started without its dialog, shows its progress here.
export function RunModal({ run }: { run: RunState }) {
  return (
    <Modal title={run.title} onClose={() => undefined} closable={false} wide>
      <ProgressView run={run} />
    </Modal>
  );
}

export interface Parameters {
  depth: number;
  deepResearch: boolean;
}

function RunParameters(props: {
  mode: ParameterMode;
  value: Parameters;
  max: number;
  disabled: boolean;
  onChange: (value: Parameters) => void;
}) {
  const id = useId();
  const { value, mode } = props;
  const min = mode === "regenerate" ? 0 : 1;
  return (
    <div className="run-parameters">
      <label className="field" htmlFor={id}>
        <span className="field-label">
          {uiText(mode === "regenerate" ? "runRegenerationDepth" : "runResearchDepth")}{" "}
          <output className="run-depth">{value.depth}</output>
        </span>
        <input
          id={id}
          type="range"
          min={min}
          max={props.max}
          step={1}
          value={value.depth}
          disabled={props.disabled || props.max <= min}
          onChange={(event) => props.onChange({ ...value, depth: Number(event.target.value) })}
        />
      </label>
      <p className="muted small">{uiText(depthHint(mode, value.depth))}</p>
      <label className="check">
        <input
          type="checkbox"
          checked={value.deepResearch}
          disabled={props.disabled}
          onChange={(event) => props.onChange({ ...value, deepResearch: event.target.checked })}
        />
        {uiText("runDeepResearch")}
      </label>
    </div>
  );
}

interface RunFormProps {
  title: string;
  run: RunState | null;
  error: string | null;
  submitLabel: string;
  canSubmit: boolean;
  onSubmit: () => void;
  onClose: () => void;
  children: ReactNode;
}

// The frame of a run dialog: its form, or the progress view while its run lasts.
function RunForm(props: RunFormProps) {
  const running = props.run !== null;
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      closable={!running}
      wide
      footer={
        running ? null : (
          <>
            <button type="button" className="button" onClick={props.onClose}>
              {uiText("cancel")}
            </button>
            <button type="submit" form="run-form" className="button button-accent" disabled={!props.canSubmit}>
              {props.submitLabel}
            </button>
          </>
        )
      }
    >
      {running ? (
        <ProgressView run={props.run!} />
      ) : (
        <form
          id="run-form"
          className="field-stack"
          onSubmit={(event) => {
            event.preventDefault();
            if (props.canSubmit) props.onSubmit();
          }}
        >
          {props.children}
          {props.error && (
            <p className="form-error" role="alert">
              {props.error}
            </p>
          )}
        </form>
      )}
    </Modal>
  );
}

export interface ResearchDialogProps {
  view: ProjectView;
  placeholderMap: boolean;
  run: RunState | null;
  onSubmit: (input: { question: string | null; folderId: string | null } & Parameters) => Promise<void>;
  onClose: () => void;
}

export function ResearchDialog(props: ResearchDialogProps) {
  const folders = props.view.folders;
  const required = questionRequired(props.placeholderMap, folders.length);
  const [question, setQuestion] = useState("");
  const [folderId, setFolderId] = useState<string | null>(folders[0]?.id ?? null);
  const [folderQuery, setFolderQuery] = useState("");
  const [parameters, setParameters] = useState<Parameters>({ depth: 1, deepResearch: false });
  const [error, setError] = useState<string | null>(null);
  const shownFolders = folders.filter((folder) => folder.name.toLowerCase().includes(folderQuery.toLowerCase()));
  return (
    <RunForm
      title={uiText("researchDialogTitle")}
      run={props.run}
      error={error}
      submitLabel={props.run ? uiText("researchBusy") : uiText("researchSubmit")}
      canSubmit={!required || question.trim() !== ""}
      onClose={props.onClose}
      onSubmit={() => {
        setError(null);
        props
          .onSubmit({ question: question.trim() === "" ? null : question, folderId, ...parameters })
          .catch((failure: unknown) => setError(describeError(failure)));
      }}
    >
      <label className="field">
        <span className="field-label">{uiText(required ? "researchQuestion" : "researchClarification")}</span>
        <textarea
          className="input"
          rows={3}
          value={question}
          required={required}
          placeholder={uiText(required ? "researchQuestionHint" : "researchClarificationHint")}
          onChange={(event) => setQuestion(event.target.value)}
        />
      </label>
      {folders.length > 1 && (
        <fieldset className="check-list">
          <legend className="field-label">{uiText("researchFolders")}</legend>
          {folders.length > 8 && (
            <input
              className="input"
              type="search"
              value={folderQuery}
              aria-label={uiText("researchFolders")}
              onChange={(event) => setFolderQuery(event.target.value)}
            />
          )}
          {shownFolders.map((folder) => (
            <label key={folder.id} className="check-row">
              <input
                type="radio"
                name="research-folder"
                checked={folderId === folder.id}
                onChange={() => setFolderId(folder.id)}
              />
              {folder.name}
            </label>
          ))}
        </fieldset>
      )}
      <RunParameters mode="research" value={parameters} max={DEPTH_LIMIT} disabled={false} onChange={setParameters} />
    </RunForm>
  );
}

export interface TopicDialogProps {
  view: ProjectView;
  card: Card;
  // A new topic map built from the root.
  newMap: boolean;
  passage: string | null;
  run: RunState | null;
  onSubmit: (input: {
    question: string | null;
    selection: string;
    direction: TopicDirection;
    depth: number;
    deepResearch: boolean;
  }) => Promise<void>;
  onClose: () => void;
}

export function TopicDialog(props: TopicDialogProps) {
  const { card, newMap, passage } = props;
  const [question, setQuestion] = useState("");
  const [placement, setPlacement] = useState<"deeper" | "wider">("deeper");
  const [parameters, setParameters] = useState<Parameters>({ depth: 1, deepResearch: false });
  const [error, setError] = useState<string | null>(null);
  const widen = !newMap && passage === null && wideningOffered(props.view.project, card);
  const direction = topicDirection(newMap, passage, widen ? placement : "deeper");
  const example = newMap
    ? "topicExampleNew"
    : passage !== null
      ? "topicExamplePassage"
      : direction === "wider"
        ? "topicExampleWider"
        : "topicExampleDeeper";
  return (
    <RunForm
      title={uiText(newMap ? "topicDialogNew" : "topicDialogCard")}
      run={props.run}
      error={error}
      submitLabel={uiText(newMap ? "topicBuildMap" : "topicAddCards")}
      canSubmit={!newMap || question.trim() !== ""}
      onClose={props.onClose}
      onSubmit={() => {
        setError(null);
        props
          .onSubmit({
            question: question.trim() === "" ? null : question,
            selection: passage ?? "",
            direction,
            ...parameters,
          })
          .catch((failure: unknown) => setError(describeError(failure)));
      }}
    >
      {!newMap && <p className="run-card-title">{displayTitle(card)}</p>}
      {passage !== null && <blockquote className="run-passage">{passage}</blockquote>}
      <label className="field">
        <span className="field-label">{uiText(newMap ? "researchQuestion" : "researchClarification")}</span>
        <textarea
          className="input"
          rows={3}
          value={question}
          required={newMap}
          placeholder={uiText(example)}
          onChange={(event) => setQuestion(event.target.value)}
        />
      </label>
      {widen && (
        <fieldset className="check-list">
          <legend className="field-label">{uiText("topicPlacement")}</legend>
          {(["deeper", "wider"] as const).map((choice) => (
            <label key={choice} className="check-row">
              <input
                type="radio"
                name="topic-placement"
                checked={placement === choice}
                onChange={() => setPlacement(choice)}
              />
              {uiText(choice === "deeper" ? "topicDeeper" : "topicWider")}
            </label>
          ))}
        </fieldset>
      )}
      <RunParameters mode="research" value={parameters} max={DEPTH_LIMIT} disabled={false} onChange={setParameters} />
    </RunForm>
  );
}

export interface RegenerateDialogProps {
  view: ProjectView;
  card: Card;
  run: RunState | null;
  onSubmit: (input: { note: string | null } & Parameters) => Promise<void>;
  onClose: () => void;
}

export function RegenerateDialog(props: RegenerateDialogProps) {
  const project = props.view.project;
  const deepest = branchDepth(project, props.card.id);
  const [note, setNote] = useState("");
  const [parameters, setParameters] = useState<Parameters>({ depth: 0, deepResearch: false });
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (parameters.depth > deepest) setParameters((was) => ({ ...was, depth: deepest }));
  }, [deepest, parameters.depth]);
  return (
    <RunForm
      title={uiText("regenerateDialogTitle")}
      run={props.run}
      error={error}
      submitLabel={props.run ? uiText("regenerateBusy") : uiText("regenerateSubmit")}
      canSubmit
      onClose={props.onClose}
      onSubmit={() => {
        setError(null);
        props
          .onSubmit({ note: note.trim() === "" ? null : note, ...parameters })
          .catch((failure: unknown) => setError(describeError(failure)));
      }}
    >
      <p className="run-card-title">{displayTitle(props.card)}</p>
      <label className="field">
        <span className="field-label">{uiText("regenerateNote")}</span>
        <textarea className="input" rows={3} value={note} onChange={(event) => setNote(event.target.value)} />
      </label>
      <RunParameters mode="regenerate" value={parameters} max={deepest} disabled={false} onChange={setParameters} />
      <p className="small">{uiText("regenerateCount", cardsToUpdate(project, props.card.id, parameters.depth))}</p>
    </RunForm>
  );
}

export interface RefreshReportProps {
  summary: string;
  staleTitles: string[];
  errors: string[];
  onClose: () => void;
}

// What a refresh left: the summary, the cards still stale and, collapsed, the errors.
export function RefreshReport(props: RefreshReportProps) {
  return (
    <Modal title={uiText("runTitleRefresh")} onClose={props.onClose}>
      <p>{props.summary}</p>
      {props.staleTitles.length > 0 && (
        <section>
          <h3 className="field-label">{uiText("refreshNeedsAttention")}</h3>
          <ul>
            {props.staleTitles.map((title, index) => (
              <li key={index}>{title}</li>
            ))}
          </ul>
        </section>
      )}
      {props.errors.length > 0 && (
        <details>
          <summary>{uiText("refreshDetails")}</summary>
          <ul>
            {props.errors.map((error, index) => (
              <li key={index}>{translateMessage(error)}</li>
            ))}
          </ul>
        </details>
      )}
    </Modal>
  );
}

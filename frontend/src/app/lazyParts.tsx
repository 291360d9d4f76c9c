// The main screen's heavier parts as modules of their own, so that the page's first frame waits
// only for what the library shows: the diagram, the Markdown renderer and the map chat load
// after it, in the background once the library is there (most maps open on the diagram, and a
// stored chat opens beside it).

import type { ComponentType, RefAttributes } from "react";
import type { AssistantPanelProps, ClarificationDialogProps } from "../assistant/AssistantPanel";
import type { ChatTabsProps } from "../chats/ChatTabs";
import { uiText } from "../i18n/uiText";
import type { MapCanvasHandle, MapCanvasProps } from "../map/canvas/MapCanvas";
import type { CardViewProps } from "../map/cards/CardView";
import type { MarkdownProps } from "../markdown/markdown";
import { lazyModule } from "./lazyModule";

const diagram = lazyModule<MapCanvasProps & RefAttributes<MapCanvasHandle>>(
  () => uiText("viewScheme"),
  () =>
    import("../map/canvas/MapCanvas").then((module) => ({
      default: module.MapCanvas as unknown as ComponentType<MapCanvasProps & RefAttributes<MapCanvasHandle>>,
    })),
);
export const MapCanvas = diagram.View;

const cardView = lazyModule<CardViewProps>(
  () => uiText("viewScheme"),
  () => import("../map/cards/CardView").then((module) => ({ default: module.CardView })),
  { quiet: true },
);
export const CardView: ComponentType<CardViewProps> = cardView.View;

const markdown = lazyModule<MarkdownProps>(
  () => uiText("viewScheme"),
  () => import("../markdown/markdown").then((module) => ({ default: module.Markdown })),
  { quiet: true },
);
export const Markdown: ComponentType<MarkdownProps> = markdown.View;

const assistant = () => import("../assistant/AssistantPanel");
const assistantPanel = lazyModule<AssistantPanelProps>(
  () => uiText("mapChat"),
  () => assistant().then((module) => ({ default: module.AssistantPanel })),
);
export const AssistantPanel: ComponentType<AssistantPanelProps> = assistantPanel.View;
export const ApprovalPrompt: ComponentType<{ session: import("../assistant/assistantSession").AssistantSession }> =
  lazyModule<{ session: import("../assistant/assistantSession").AssistantSession }>(
    () => uiText("mapChat"),
    () => assistant().then((module) => ({ default: module.ApprovalPrompt })),
    { quiet: true },
  ).View;
export const ClarificationDialog: ComponentType<ClarificationDialogProps> = lazyModule<ClarificationDialogProps>(
  () => uiText("mapChat"),
  () => assistant().then((module) => ({ default: module.ClarificationDialog })),
  { quiet: true },
).View;
type MapQuestionProps = Parameters<typeof import("../assistant/AssistantPanel").MapQuestionDialog>[0];
export const MapQuestionDialog: ComponentType<MapQuestionProps> = lazyModule<MapQuestionProps>(
  () => uiText("mapChat"),
  () => assistant().then((module) => ({ default: module.MapQuestionDialog })),
  { quiet: true },
).View;

export const ChatTabs: ComponentType<ChatTabsProps> = lazyModule<ChatTabsProps>(
  () => uiText("viewReading"),
  () => import("../chats/ChatTabs").then((module) => ({ default: module.ChatTabs })),
  { quiet: true },
).View;

export const SourcesPanel = lazyModule(
  () => uiText("moduleSources"),
  () => import("../sources/SourcesPanel"),
);
export const ReadingWorkspace = lazyModule(
  () => uiText("viewReading"),
  () => import("../reading/ReadingWorkspace"),
);

// Starts loading the diagram, the renderer and the map chat, once the library is shown.
export function preloadMainParts(): void {
  diagram.preload();
  markdown.preload();
  cardView.preload();
  assistantPanel.preload();
}

// Settles once those are loaded (or failed to), so that they draw at once from then on.
export function mainPartsReady(): Promise<void> {
  return Promise.all([diagram.ready(), markdown.ready(), cardView.ready()]).then(() => undefined);
}

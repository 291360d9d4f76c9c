// The tool bar under the map and its status line.

import { Expand, Info, MessageSquare, Plus, Search, Shrink, Maximize } from "lucide-react";
import type { ReactNode } from "react";
import { uiText } from "../../i18n/uiText";

export interface MapFooterProps {
  alwaysExpand: boolean;
  canCreate: boolean;
  status: string;
  selectionBar: ReactNode;
  onShowAll: () => void;
  onToggleExpand: () => void;
  onCreate: () => void;
  onSearch: () => void;
  onChat: () => void;
  onDetails: () => void;
}

export function MapFooter(props: MapFooterProps) {
  const expandTitle = uiText(props.alwaysExpand ? "restoreCardCollapsing" : "expandAllCards");
  return (
    <footer className="map-footer" onPointerDown={(event) => event.stopPropagation()}>
      {props.selectionBar}
      <div className="map-toolbar">
        <div className="map-tools">
          <button type="button" className="button button-quiet" onClick={props.onShowAll}>
            <Maximize size={15} aria-hidden="true" />
            {uiText("showEntireMap")}
          </button>
          <button type="button" className={props.alwaysExpand ? "button button-quiet button-on" : "button button-quiet"} aria-pressed={props.alwaysExpand} title={expandTitle} onClick={props.onToggleExpand}>
            {props.alwaysExpand ? <Shrink size={15} aria-hidden="true" /> : <Expand size={15} aria-hidden="true" />}
            {uiText("alwaysExpandCards")}
          </button>
          {props.canCreate && (
            <button type="button" className="button button-quiet" onClick={props.onCreate}>
              <Plus size={15} aria-hidden="true" />
              {uiText("createCard")}
            </button>
          )}
          <button type="button" className="button button-quiet" onClick={props.onSearch}>
            <Search size={15} aria-hidden="true" />
            {uiText("findCardShortcut")}
          </button>
          <button type="button" className="button button-quiet" onClick={props.onChat}>
            <MessageSquare size={15} aria-hidden="true" />
            {uiText("mapChat")}
          </button>
          <button type="button" className="button button-quiet" onClick={props.onDetails}>
            <Info size={15} aria-hidden="true" />
            {uiText("cardDetails")}
          </button>
        </div>
        <p className="map-status" role="status">
          {props.status}
        </p>
      </div>
    </footer>
  );
}

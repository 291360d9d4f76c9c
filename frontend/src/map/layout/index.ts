// The map's layout: where every card stands and how the hierarchy's connections run between them.
// Pure computation over the project; the canvas draws what these functions give.

export { cardWidth, defaultCardHeight, type Axis, type LayoutConnection, type MapLayout, type Point } from "./geometry";
export { buildHierarchy, type CardHierarchy } from "./hierarchy";
export { cardHeights, estimateCardHeight, estimateHeadingHeight } from "./height";
export { layoutMap } from "./layoutMap";
export { placeCards, placeConnections } from "./placement";
export { layoutBranch } from "./layoutBranch";
export { connectorPoints } from "./connector";
export { defaultPreset, layoutPresets, normalizePreset } from "./presets";

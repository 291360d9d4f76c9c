// The canvas view's listeners on the page: the wheel, the theme and the view's size. Each one
// hands what it hears to the controller or the view.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { themeState } from "../../theme/theme";
import { panBy, viewMetrics, wheelAction, zoomAround, type Camera, type ViewMetrics } from "./camera";
import type { CanvasController } from "./controller";
import { DEFAULT_COLOURS, readColours, type MapColours } from "./draw";
import { toolCards, type Tool } from "./tools";

const onWindows = () => /Win/i.test(navigator.platform || navigator.userAgent);

// The wheel needs a listener that may prevent scrolling the page.
export function useWheel(
  viewportRef: RefObject<HTMLElement | null>,
  controller: CanvasController,
  moveCamera: (next: Partial<Camera>, immediate?: boolean) => void,
  limits: () => { min: number; max: number },
) {
  useEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const onWheel = (event: WheelEvent) => {
      const target = event.target as Element;
      if (target.closest(".map-floating, .map-footer, .map-banner")) return;
      event.preventDefault();
      const action = wheelAction(event, onWindows(), controller.metrics);
      const box = viewport.getBoundingClientRect();
      if ("zoom" in action)
        moveCamera(
          zoomAround(
            controller.camera,
            action.zoom,
            { x: event.clientX - box.left, y: event.clientY - box.top },
            limits(),
          ),
          true,
        );
      else moveCamera(panBy(controller.camera, action.panX, action.panY), true);
    };
    viewport.addEventListener("wheel", onWheel, { passive: false });
    return () => viewport.removeEventListener("wheel", onWheel);
  }, [viewportRef, controller, moveCamera, limits]);
}

// The theme's map colours, read again (and the map redrawn) when the theme changes.
export function useThemeColours(rootRef: RefObject<HTMLElement | null>, redraw: () => void): RefObject<MapColours> {
  const colours = useRef<MapColours>(DEFAULT_COLOURS);
  // The view draws again with the colours too, not only the bitmap.
  const [, setTick] = useState(0);
  useEffect(() => {
    const read = () => {
      if (rootRef.current) colours.current = readColours(rootRef.current);
      setTick((n) => n + 1);
      redraw();
    };
    read();
    return themeState.subscribe(read);
  }, [rootRef, redraw]);
  return colours;
}

// Measures the view and the footer over it whenever either changes size, and hands the
// metrics to the controller and then to `onMeasured`.
export function useViewSize(
  viewportRef: RefObject<HTMLElement | null>,
  footerRef: RefObject<HTMLElement | null>,
  controller: CanvasController,
  onMeasured: (before: ViewMetrics, next: ViewMetrics) => void,
) {
  useLayoutEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const measure = () => {
      const box = viewport.getBoundingClientRect();
      const footer = footerRef.current?.getBoundingClientRect();
      // Notices stand above the footer and its selection bar while the map shows.
      document.documentElement.style.setProperty("--notice-offset", `${Math.round(footer?.height ?? 0)}px`);
      const next = viewMetrics(
        Math.max(1, box.width),
        Math.max(1, box.height),
        window.innerWidth,
        footer ? footer.top - box.top : null,
      );
      const before = controller.metrics;
      controller.metrics = next;
      onMeasured(before, next);
    };
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(viewport);
    if (footerRef.current) observer.observe(footerRef.current);
    return () => observer.disconnect();
  }, [viewportRef, footerRef, controller, onMeasured]);
}

// A tool that closes with the focus inside it (Escape in the card menu, a form that is done)
// gives the focus back to its card, or to the canvas.
export function useToolFocusReturn(
  tool: Tool | null,
  cardElements: RefObject<Map<string, HTMLElement>>,
  viewportRef: RefObject<HTMLElement | null>,
) {
  const previousTool = useRef<Tool | null>(null);
  useEffect(() => {
    const before = previousTool.current;
    previousTool.current = tool;
    if (!before || tool) return;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const cardId = toolCards(before)[0] ?? null;
    const card = cardId ? cardElements.current.get(cardId) : undefined;
    (card ?? viewportRef.current)?.focus({ preventScroll: true });
  }, [tool, cardElements, viewportRef]);
}

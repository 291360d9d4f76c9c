// Unit tests speak Russian unless they choose otherwise, whatever the machine's locale.
import { beforeEach } from "vitest";
import { languageState } from "../i18n/language";

beforeEach(() => languageState.setPreference("ru"));

// jsdom has no drawing; the canvas layer gets no context, as a browser without one would give.
if (typeof HTMLCanvasElement !== "undefined")
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

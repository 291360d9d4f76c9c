import { readFileSync } from "node:fs";
import { join } from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { LAYER_ICON_NAMES, LayerIcon, layerIconLabel } from "./layerIcons";

// The back-end keeps the same catalog with its Russian labels; both must name the same icons.
const backendCatalog = JSON.parse(
  readFileSync(join(__dirname, "../../../app/layer_icons/layer_icons.json"), "utf8"),
) as Record<string, string>;

describe("layer icon catalog", () => {
  it("has the back-end's 64 names in its order, with its Russian labels", () => {
    expect(LAYER_ICON_NAMES).toEqual(Object.keys(backendCatalog));
    expect(LAYER_ICON_NAMES).toHaveLength(64);
    for (const name of LAYER_ICON_NAMES) expect(layerIconLabel(name, "ru"), name).toBe(backendCatalog[name]);
  });

  it.each([
    ["layers", "Слои", "Layers"],
    ["auth", "Вход", "Sign-in"],
    ["source", "Код", "Code"],
    ["deploy", "Развёртывание", "Deployment"],
    ["deployment", "Инфраструктура", "Infrastructure"],
    ["mobile", "Мобильное приложение", "Mobile app"],
    ["migration", "Миграция", "Migration"],
  ])("%s reads %s / %s", (name, ru, en) => {
    expect([layerIconLabel(name, "ru"), layerIconLabel(name, "en")]).toEqual([ru, en]);
  });

  it("draws every catalog name with its own pictogram and anything else as layers", () => {
    const layers = renderToStaticMarkup(<LayerIcon name="layers" />);
    for (const name of LAYER_ICON_NAMES.filter((name) => name !== "layers"))
      expect(renderToStaticMarkup(<LayerIcon name={name} />), name).not.toBe(layers);
    for (const name of [null, undefined, "", "toString", "nosuch"])
      expect(renderToStaticMarkup(<LayerIcon name={name} />)).toBe(layers);
    expect(layerIconLabel("toString", "en")).toBeNull();
  });
});

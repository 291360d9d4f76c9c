// The ten ways the whole map or one branch can be laid out; the keys name their interface texts.

export const layoutPresets = [
  { preset: 1, key: "layoutAlternating" },
  { preset: 2, key: "layoutKeepBranches" },
  { preset: 3, key: "layoutDownward" },
  { preset: 4, key: "layoutRightward" },
  { preset: 5, key: "layoutCompact" },
  { preset: 6, key: "layoutDepthBands" },
  { preset: 7, key: "layoutTwoSided" },
  { preset: 8, key: "layoutCompactRoute" },
  { preset: 9, key: "layoutSectors" },
  { preset: 10, key: "layoutTiles" },
] as const satisfies readonly { preset: number; key: string }[];

export const defaultPreset = 4;

export function normalizePreset(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 10 ? value : defaultPreset;
}

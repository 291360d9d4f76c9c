import { translateMessage } from "./translateMessage";

// The text a screen shows for a caught error: its message (or its text form), translated into
// the interface language.
export function describeError(error: unknown): string {
  return translateMessage(error instanceof Error ? error.message : String(error));
}

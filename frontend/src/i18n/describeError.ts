// The text a screen shows for a caught error: its message, or its text form.
export function describeError(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

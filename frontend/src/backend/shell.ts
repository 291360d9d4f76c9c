// The shell's own facilities that the page uses beside commands: the open and save dialogs with
// the file writes behind them, and the main window's controls.
//
// Neither carrier has native dialogs yet, so the page stands in for them: the open dialog asks
// for paths in a small form of the page, and saving hands the file to the browser as a download.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  filters?: FileFilter[];
}

export interface SaveOptions {
  defaultPath: string;
  filters?: FileFilter[];
}

export type FileContents = string | Uint8Array;

export interface WindowControls {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(listener: () => void): () => void;
  setTheme(theme: "light" | "dark" | null): Promise<void>;
}

export interface ShellFacilities {
  // True inside the native window; false in a browser on the headless bridge.
  desktop: boolean;
  // The chosen paths; empty when cancelled.
  openDialog(options: OpenDialogOptions): Promise<string[]>;
  // Asks where to save, then writes what `produce` answers there (text as UTF-8, bytes as they
  // are). False when the user cancelled; `produce` is then not called.
  saveFile(options: SaveOptions, produce: () => Promise<FileContents>): Promise<boolean>;
  // The window's controls; null where the page draws no title bar of its own.
  window: WindowControls | null;
}

// Asks the page for paths (see pathPrompt.ts); answers null when cancelled.
export type PathPrompt = (options: OpenDialogOptions) => Promise<string[] | null>;

// Hands a file to the browser under `name`.
export type Download = (name: string, contents: FileContents) => void;

export function browserDownload(name: string, contents: FileContents): void {
  const part: BlobPart = typeof contents === "string" ? contents : new Uint8Array(contents);
  const url = URL.createObjectURL(new Blob([part], { type: typeof contents === "string" ? "application/json" : "application/octet-stream" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  document.body.append(link);
  link.click();
  link.remove();
  // The click starts the download synchronously; the address is no longer needed after it.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function createPageShell({ desktop, prompt, download = browserDownload }: { desktop: boolean; prompt: PathPrompt; download?: Download }): ShellFacilities {
  return {
    desktop,
    async openDialog(options) {
      const paths = await prompt(options);
      if (paths === null) return [];
      return options.multiple ? paths : paths.slice(0, 1);
    },
    async saveFile(options, produce) {
      const contents = await produce();
      download(baseName(options.defaultPath), contents);
      return true;
    },
    window: null,
  };
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

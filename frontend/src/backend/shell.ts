// The shell's own facilities that the page uses beside commands: the open and save dialogs with
// the file writes behind them, and the main window's controls.
//
// In the window they are the window's own: its file choosers and its writes to the path the
// save dialog answered. In a browser on the headless bridge there are none, so the page stands
// in for them: the open dialog asks for paths in a small form of the page, and saving hands the
// file to the browser as a download, whose place only the browser knows.

import { uiText } from "../i18n/uiText";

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

// How a save ended: written to the path the user chose, or handed to the browser as a download
// of that name. None when the user cancelled.
export type SavedFile = { written: string } | { downloaded: string };

// The notice after a save: `writtenText` ("Map saved") only when the file is where the user
// chose; a download says what it was called, since the browser decides where it goes.
export function savedNotice(saved: SavedFile, writtenText: string): string {
  return "written" in saved ? writtenText : uiText("downloadedAs", saved.downloaded);
}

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
  // are). Null when the user cancelled; `produce` is then not called. Rejects with the write's
  // error when the file could not be written.
  saveFile(options: SaveOptions, produce: () => Promise<FileContents>): Promise<SavedFile | null>;
  // The window's controls; null where the page draws no title bar of its own.
  window: WindowControls | null;
}

// Asks the page for paths (see pathPrompt.ts); answers null when cancelled.
export type PathPrompt = (options: OpenDialogOptions) => Promise<string[] | null>;

// Hands a file to the browser under `name`.
export type Download = (name: string, contents: FileContents) => void;

export function browserDownload(name: string, contents: FileContents): void {
  const part: BlobPart = typeof contents === "string" ? contents : new Uint8Array(contents);
  const url = URL.createObjectURL(
    new Blob([part], { type: typeof contents === "string" ? "application/json" : "application/octet-stream" }),
  );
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

export function createPageShell({
  desktop,
  prompt,
  download = browserDownload,
}: {
  desktop: boolean;
  prompt: PathPrompt;
  download?: Download;
}): ShellFacilities {
  return {
    desktop,
    async openDialog(options) {
      const paths = await prompt(options);
      if (paths === null) return [];
      return options.multiple ? paths : paths.slice(0, 1);
    },
    async saveFile(options, produce) {
      const contents = await produce();
      const name = baseName(options.defaultPath);
      download(name, contents);
      return { downloaded: name };
    },
    window: null,
  };
}

// What the window shell needs of the transport.
export type ShellInvoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

// The window's own dialogs and writes, reached through its shell commands. A write goes only to
// the path its save dialog answered, and replaces the file there whole or not at all.
export function createWindowShell(invoke: ShellInvoke): ShellFacilities {
  return {
    desktop: true,
    async openDialog({ title, directory, multiple, filters }) {
      const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
        options: { title, directory, multiple, filters: filters ?? [] },
      });
      if (chosen === null) return [];
      return Array.isArray(chosen) ? chosen : [chosen];
    },
    async saveFile({ defaultPath, filters }, produce) {
      const path = await invoke<string | null>("plugin:dialog|save", {
        options: { defaultPath, filters: filters ?? [] },
      });
      if (path === null) return null;
      const contents = await produce();
      if (typeof contents === "string") await invoke<null>("plugin:fs|write_text_file", { path, contents });
      else await invoke<null>("plugin:fs|write_file", { path, contents: Array.from(contents) });
      return { written: path };
    },
    // The window's title bar is the toolkit's own on this platform.
    window: null,
  };
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
